/*
 * Tests the installer functions that find the IPS folder, install the built-in PHP library and add
 * or remove the autoinclude block. The folder comes from the Dir setting in data/Settings.cfg or
 * from the IPSServer service's binary path, and only counts when administrator rights are present.
 * The fixture writes every file into a TSandbox and clears the global service manager before and
 * after each test, because fake managers are locals that die with the test. Further tests check
 * encodings and line ends, refused symbolic links and folders, and kept owner and mode.
 */
#include "symcon/SymconInstaller.h"

#include "common/ChildProcess.h"
#include "common/FakeServiceManager.h"
#include "common/Sandbox.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "shell/TextUtils.h"
#include "symcon/PhpLibrary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvora {
namespace {

// Kept as a std::string so cases can concatenate it and pass it through LowerAscii and UpperAscii.
const std::string Block(AutoincludeText);

// Builds a UTF-16 file image: the byte order mark first, then each UTF-16 unit as two bytes in the
// chosen order; for example 'A' (0x0041) becomes 41 00 little endian and 00 41 big endian. Callers
// drop the mark with substr(2) when they need the bare units.
std::string Utf16Bytes(std::string_view Utf8, bool BigEndian) {
    std::string bytes = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : Utf8ToUtf16(Utf8)) {
        const char lo = static_cast<char>(unit & 0xFF);
        const char hi = static_cast<char>(unit >> 8);
        bytes += BigEndian ? hi : lo;
        bytes += BigEndian ? lo : hi;
    }
    return bytes;
}

// Keeps the permission, setuid, setgid and sticky bits (07777); the stat result is unchecked, so a
// missing path yields 0 from the zero-initialised struct, and stat follows links.
mode_t ModeOf(const std::string& Path) {
    struct stat st {};
    ::stat(Path.c_str(), &st);
    return st.st_mode & 07777;
}

class SymconInstallerTest : public ::testing::Test {
protected:
    // Clearing in the constructor and destructor keeps a fake manager from one test, already
    // destroyed, from being reached by the next.
    SymconInstallerTest() { SetServiceManager(nullptr); }
    ~SymconInstallerTest() override { SetServiceManager(nullptr); }

    void SetSymconDir(const std::string& Dir) {
        // An empty Dir still writes "Dir=", which the lookup cases treat as no setting.
        FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + Dir + "\r\n");
    }
    // IP-Symcon's folder in the sandbox, named by the setting, with its scripts folder.
    void InstallIps() {
        SetSymconDir(FBox.Path("ips"));
        ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    }
    std::string AutoincludePath() const { return FBox.Path("ips/" + std::string(AutoincludeFile)); }
    std::string LibraryPath() const { return FBox.Path("ips/" + std::string(PhpLibraryFile)); }
    void WriteAutoinclude(const std::string& Bytes) const {
        FBox.WriteFile("ips/" + std::string(AutoincludeFile), Bytes);
    }
    // Raw bytes, so byte order marks and line ends are compared exactly.
    std::string ReadAutoinclude() const { return ReadFileBytes(AutoincludePath()); }

    test::TSandbox FBox;
};

// Cases cover the lookup order: a setting wins over the service, and without one the folder of the
// IPSServer program is used with a trailing separator. A quoted program drops the arguments after
// its closing quote, an unquoted one with a blank keeps the whole path, and relative settings or
// programs give nothing.
TEST_F(SymconInstallerTest, FindsIpsThroughTheSettingOrTheService) {
    struct TCase {
        const char* Name;
        std::string Setting;
        std::map<std::string, std::string> Services;
        std::optional<std::string> Expected;
    };
    const std::vector<TCase> cases = {
        {"nothing", "", {}, std::nullopt},
        {"other services only", "", {{"Apache", "/usr/sbin/apache2"}}, std::nullopt},
        {"service binary folder", "", {{"IPSServer", "/opt/symcon/bin/symcon"}}, "/opt/symcon/bin/"},
        {"quoted program with arguments",
         "",
         {{"IPSServer", "\"/opt/ips dir/symcon\" -d /etc/x"}},
         "/opt/ips dir/"},
        {"unquoted program with a blank", "", {{"IPSServer", "/opt/ips dir/symcon"}}, "/opt/ips dir/"},
        {"relative program", "", {{"IPSServer", "symcon"}}, std::nullopt},
        {"relative setting", "ips", {}, std::nullopt},
        {"setting wins", "/srv/ips", {{"IPSServer", "/opt/symcon/bin/symcon"}}, "/srv/ips/"},
        {"setting with separator", "/srv/ips/", {}, "/srv/ips/"},
    };
    test::TFakeServiceManager manager;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetSymconDir(c.Setting);
        // Assigning replaces the previous case's services completely, so one fake manager serves
        // all cases.
        manager.BinaryPaths = c.Services;
        SetServiceManager(&manager);
        EXPECT_EQ(FindSymconDir(), c.Expected);
        // IsIpsInstalled must agree with FindSymconDir in every case.
        EXPECT_EQ(IsIpsInstalled(), c.Expected.has_value());
    }
    SetSymconDir("");
    SetServiceManager(nullptr);
    EXPECT_FALSE(IsIpsInstalled());
}

// The folder and file exist but neither a setting nor a service manager names them, so all three
// operations must do nothing and not throw.
TEST_F(SymconInstallerTest, WithoutIpsNothingIsTouched) {
    ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    WriteAutoinclude("<?php\r\n?>\r\n");
    EXPECT_NO_THROW(InstallPhpLibrary());
    EXPECT_NO_THROW(AddAutoinclude());
    EXPECT_NO_THROW(RemoveAutoinclude());
    // When IPS is not found the block counts as present, which keeps callers from trying to add
    // it.
    EXPECT_TRUE(IsAutoincludePresent());
    EXPECT_FALSE(FileExists(LibraryPath()));
    EXPECT_EQ(ReadAutoinclude(), "<?php\r\n?>\r\n");
}

TEST_F(SymconInstallerTest, WithoutAdministratorRightsIpsCountsAsNotInstalled) {
    // Resets the rights check even when an ASSERT below leaves the test early.
    struct TRestoreRights {
        ~TRestoreRights() { SetAdministratorRightsCheck(nullptr); }
    } restore;
    InstallIps();
    const std::string original = "<?php\r\n?>\r\n";
    WriteAutoinclude(original);
    test::TFakeServiceManager manager;
    manager.BinaryPaths["IPSServer"] = FBox.Path("ips/symcon");
    SetServiceManager(&manager);
    // Runs once with the setting naming the folder and once with an empty setting, so the fake
    // IPSServer path is used instead.
    for (const std::string& setting : {FBox.Path("ips"), std::string()}) {
        SCOPED_TRACE(setting.empty() ? "found through the service" : "named by the setting");
        SetSymconDir(setting);
        // With rights IPS is found and the file lacks the block, which shows the later results
        // come from the missing rights and not from the file.
        SetAdministratorRightsCheck([] { return true; });
        ASSERT_TRUE(IsIpsInstalled());
        ASSERT_FALSE(IsAutoincludePresent());

        // Without rights the folder is not found from either source, and every operation leaves
        // the file and the library untouched.
        SetAdministratorRightsCheck([] { return false; });
        EXPECT_FALSE(HasAdministratorRights());
        EXPECT_EQ(FindSymconDir(), std::nullopt);
        EXPECT_FALSE(IsIpsInstalled());
        EXPECT_TRUE(IsAutoincludePresent());
        EXPECT_NO_THROW(AddAutoinclude());
        EXPECT_NO_THROW(RemoveAutoinclude());
        EXPECT_NO_THROW(InstallPhpLibrary());
        EXPECT_EQ(ReadAutoinclude(), original);
        EXPECT_FALSE(FileExists(LibraryPath()));
    }
    // Without the scripts folder the library could not be written either: nothing is tried.
    std::filesystem::remove_all(FBox.Path("ips/scripts"));
    // The rights check still answers false here, so no throw shows it is applied before the
    // scripts folder is looked at; compare MissingScriptsFolderRaises.
    EXPECT_NO_THROW(InstallPhpLibrary());
}

// The installed file's version mark is compared with the built-in 0.91 (91) after its dots are
// dropped, so "1.0" becomes 10 and is replaced, while "0.9.1" becomes 91 and is kept. A file
// without a readable mark on its first line is replaced; "-1" wraps to a large unsigned value and
// is kept, and a value beyond 32 bits fails the conversion and is replaced.
TEST_F(SymconInstallerTest, ReplacesTheLibraryOnlyWhenOlder) {
    struct TCase {
        const char* Name;
        std::optional<std::string> Installed; // nullopt: no file
        bool Replaced;
    };
    const std::vector<TCase> cases = {
        {"missing", std::nullopt, true},
        {"0.90", "<? //Version 0.90\r\nold", true},
        {"0.91", "<? //Version 0.91\r\nsame", false},
        {"0.91 with full open tag", "<?php //Version 0.91\r\nsame", false},
        {"0.92", "<? //Version 0.92\r\nnewer", false},
        {"1.0 counts as 10", "<? //Version 1.0\r\nolder by digits", true},
        {"dots ignored", "<? //Version 0.9.1\r\nsame digits", false},
        {"no version mark", "<?php // a library\r\n", true},
        {"mark on the second line", "<?php\r\n//Version 0.95\r\n", true},
        {"number from the ninth character", "<?php // 95\r\n", false},
        // Positions count characters, not the bytes of their UTF-8 form.
        {"ninth character after umlauts, UTF-8", "\xEF\xBB\xBF<?\xC3\xA4\xC3\xA4 // 95\r\n", false},
        {"ninth character after umlauts, ANSI", "<?\xE4\xE4 // 95\r\n", false},
        {"empty file", "", true},
        {"not a number", "<? //Version zero\r\n", true},
        {"negative is a large unsigned number", "<? //Version -1\r\n", false},
        {"beyond 32 bits fails the conversion", "<? //Version 4294967296\r\n", true},
        {"UTF-16 file", Utf16Bytes("<? //Version 0.91\r\nsame", false), false},
        {"LF line ends", "<? //Version 0.91\nsame", false},
    };
    InstallIps();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared before each case so the "missing" case really has no file and no case sees the
        // previous one's result.
        std::filesystem::remove(LibraryPath());
        if (c.Installed)
            FBox.WriteFile("ips/" + std::string(PhpLibraryFile), *c.Installed);
        InstallPhpLibrary();
        // A replaced file must equal the built-in resource byte for byte; a kept one keeps its
        // exact bytes.
        EXPECT_EQ(ReadFileBytes(LibraryPath()), c.Replaced ? std::string(NeskoIncResource()) : *c.Installed);
    }
}

// No setting is written, so the folder comes only from the service's binary path ips/symcon. A new
// library gets 0644, and replacing an older one keeps its existing 0640.
TEST_F(SymconInstallerTest, InstallsIntoTheServiceBinaryFolderKeepingTheMode) {
    ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    test::TFakeServiceManager manager;
    manager.BinaryPaths["IPSServer"] = FBox.Path("ips/symcon");
    SetServiceManager(&manager);
    InstallPhpLibrary();
    EXPECT_EQ(ReadFileBytes(LibraryPath()), NeskoIncResource());
    EXPECT_EQ(ModeOf(LibraryPath()), 0644u);

    FBox.WriteFile("ips/" + std::string(PhpLibraryFile), "<? //Version 0.10\r\n");
    ASSERT_EQ(::chmod(LibraryPath().c_str(), 0640), 0);
    InstallPhpLibrary();
    EXPECT_EQ(ReadFileBytes(LibraryPath()), NeskoIncResource());
    EXPECT_EQ(ModeOf(LibraryPath()), 0640u);
}

// The folder is named but has no scripts subfolder, so installing the library throws.
TEST_F(SymconInstallerTest, MissingScriptsFolderRaises) {
    SetSymconDir(FBox.Path("ips"));
    EXPECT_THROW(InstallPhpLibrary(), std::runtime_error);
}

// The stream reader drops dots and surrounding blanks, reads "$FF" as hexadecimal 255, gives
// 2147483647 for a word that is not a number, and gives 0 when the line has no line end or no
// mark.
TEST(PhpLibrary, VersionOfALibraryStream) {
    const std::unique_ptr<std::istream> builtIn = OpenNeskoIncStream();
    EXPECT_EQ(LibraryVersionOfStream(*builtIn), 91u);
    struct TCase {
        const char* Bytes;
        std::uint32_t Expected;
    };
    const std::vector<TCase> cases = {
        {"<? //Version 0.91\r\n?>", 91},
        {"<?php //Version 1.2.3\r\n", 123},
        {"<? //Version  0.91 \r\n", 91},
        {"<? //Version $FF\r\n", 255},
        {"<? //Version beta\r\n", 2147483647},
        {"<? //Version 0.91", 0},
        {"<? no mark\r\n", 0},
    };
    for (const TCase& c : cases) {
        std::istringstream stream(c.Bytes);
        EXPECT_EQ(LibraryVersionOfStream(stream), c.Expected) << c.Bytes;
    }
}

// The resource must be pure ASCII with CRLF line ends, start with the version line and end with
// "?>" without a final line end. Indexing i - 1 cannot underflow because the first byte is '<',
// never '\n'.
TEST(PhpLibrary, BuiltInLibraryIsStoredAsShipped) {
    const std::string_view library = NeskoIncResource();
    EXPECT_TRUE(library.starts_with("<?php //Version 0.91\r\n"));
    EXPECT_TRUE(library.ends_with("\r\n?>"));
    for (std::size_t i = 0; i < library.size(); ++i) {
        ASSERT_LT(static_cast<unsigned char>(library[i]), 0x80) << "byte " << i;
        if (library[i] == '\n') {
            ASSERT_EQ(library[i - 1], '\r') << "byte " << i;
        }
    }
    for (const char* function :
         {"function NeskoPortCheck(", "function GetNeskoString(", "function GetNeskoArray("})
        EXPECT_NE(library.find(function), std::string_view::npos) << function;
}

// The block goes just before a closing tag that stands on its own last line. When that tag follows
// code, the block goes after the opening line. Without a closing tag, or when PHP is opened again
// after it, the block is appended after a CRLF added if missing. LF and CR files come back with
// CRLF line ends, and a file that already has the block, in any letter case or with LF line ends,
// is left unchanged.
TEST_F(SymconInstallerTest, AddPutsTheBlockWherePhpRunsItOnce) {
    const std::string added = "<?php\r\necho 1;\r\n" + Block + "\r\n?>\r\n";
    struct TCase {
        const char* Name;
        std::string Original;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        {"CR LF", "<?php\r\necho 1;\r\n?>\r\n", added},
        {"no line end at the end", "<?php\r\necho 1;\r\n?>", added},
        {"LF", "<?php\necho 1;\n?>\n", added},
        {"CR", "<?php\recho 1;\r?>", added},
        {"empty line after the closing tag", "<?php\r\necho 1;\r\n?>\r\n\r\n",
         "<?php\r\necho 1;\r\n" + Block + "\r\n?>\r\n\r\n"},
        {"text after the closing tag", "<?php\r\necho 1;\r\n?>\r\nDone\r\n",
         "<?php\r\necho 1;\r\n" + Block + "\r\n?>\r\nDone\r\n"},
        {"closing tag behind code", "<?php\r\necho 1; ?>\r\n", "<?php\r\n" + Block + "\r\necho 1; ?>\r\n"},
        {"no closing tag", "<?php\r\necho 1;\r\n", "<?php\r\necho 1;\r\n" + Block},
        {"last line closes a function", "<?php\r\nfunction f() {\r\n}",
         "<?php\r\nfunction f() {\r\n}\r\n" + Block},
        {"PHP opened again after the last closing tag", "<?php echo 1; ?>\r\n<?php\r\necho 2;\r\n",
         "<?php echo 1; ?>\r\n<?php\r\necho 2;\r\n" + Block},
        {"block there in other case", "<?php\r\n" + LowerAscii(Block) + "?>\r\n",
         "<?php\r\n" + LowerAscii(Block) + "?>\r\n"},
        {"block with LF line ends",
         "<?php\nif(file_exists(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\"))\n"
         "  require_once(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\");\n?>\n",
         "<?php\nif(file_exists(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\"))\n"
         "  require_once(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\");\n?>\n"},
    };
    InstallIps();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAutoinclude(c.Original);
        AddAutoinclude();
        EXPECT_EQ(ReadAutoinclude(), c.Expected);
        EXPECT_TRUE(IsAutoincludePresent());
        // A second add must change nothing.
        AddAutoinclude();
        EXPECT_EQ(ReadAutoinclude(), c.Expected);
    }
}

// Every script of IP-Symcon includes the file: with the block it must print exactly what it
// printed before and have the library's functions. Run by the real php.
TEST_F(SymconInstallerTest, TheAddedBlockRunsAsPhpAndPrintsNothing) {
    // Runs the real php interpreter: run.php defines IPS_GetKernelDir from its first argument,
    // buffers everything the autoinclude file prints, and outputs that text and whether
    // GetNeskoArray exists as JSON. The -n flag skips any php.ini and short_open_tag=0 turns off
    // the short "<?" tag.
    const std::optional<std::string> php = test::FindProgram("php");
    ASSERT_TRUE(php) << "php is not installed (scripts/setup installs php-cli)";
    const std::vector<std::string> files = {
        "<?php\r\n$a = 1;\r\n?>\r\n",
        "<?php\r\n$a = 1;\r\n?>\r\n\r\n",
        "<?php\r\n$a = 1;\r\n?>\r\nDone\r\n",
        "<?php\r\n$a = 1; ?>\r\n",
        "<?php\r\n$a = 1;\r\n",
        "<?php\r\nfunction f() {\r\n  return 1;\r\n}",
        "<?php $a = 1; ?>\r\nText\r\n<?php\r\n$b = 2;\r\n",
    };
    InstallIps();
    // The library must be in place so the block's require_once finds it.
    InstallPhpLibrary();
    FBox.WriteFile("run.php", R"(<?php
function IPS_GetKernelDir() { return $GLOBALS['argv'][1]; }
ob_start();
require IPS_GetKernelDir().'scripts/__autoinclude.inc.php';
echo json_encode(array('printed' => ob_get_clean(), 'library' => function_exists('GetNeskoArray')));
)");
    const auto run = [&] {
        const test::TRunResult result =
            test::RunProgram({*php, "-n", "-d", "short_open_tag=0", FBox.Path("run.php"), FBox.Path("ips/")});
        EXPECT_EQ(result.Exit, 0) << result.Out;
        // Parsing without exceptions yields a discarded value on bad output, so the comparisons
        // below fail instead of throwing.
        return nlohmann::json::parse(result.Out, nullptr, false);
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        WriteAutoinclude(file);
        const nlohmann::json before = run();
        // Shows the library's functions come only from the added block.
        ASSERT_EQ(before["library"], false);
        AddAutoinclude();
        const nlohmann::json after = run();
        EXPECT_EQ(after["printed"], before["printed"]) << ReadAutoinclude();
        EXPECT_EQ(after["library"], true) << ReadAutoinclude();
    }
}

// Add then remove takes out the block line but keeps one empty line before the closing tag,
// whether or not the original had one. The file keeps the CRLF line ends that adding gave it.
TEST_F(SymconInstallerTest, RemoveTakesOutTheBlockAndItsEmptyLine) {
    struct TCase {
        const char* Name;
        std::string Original;
        std::string AfterAddAndRemove;
    };
    const std::vector<TCase> cases = {
        {"no empty line before the tag", "<?php\r\necho 1;\r\n?>\r\n", "<?php\r\necho 1;\r\n\r\n?>\r\n"},
        {"empty line before the tag", "<?php\r\necho 1;\r\n\r\n?>\r\n", "<?php\r\necho 1;\r\n\r\n?>\r\n"},
        {"empty line after the tag", "<?php\r\necho 1;\r\n?>\r\n\r\n", "<?php\r\necho 1;\r\n\r\n?>\r\n\r\n"},
        {"no closing tag", "<?php\r\necho 1;\r\n", "<?php\r\necho 1;\r\n"},
    };
    InstallIps();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAutoinclude(c.Original);
        EXPECT_FALSE(IsAutoincludePresent());
        AddAutoinclude();
        ASSERT_TRUE(IsAutoincludePresent());
        RemoveAutoinclude();
        EXPECT_EQ(ReadAutoinclude(), c.AfterAddAndRemove);
        EXPECT_FALSE(IsAutoincludePresent());
    }

    // Without a block the file is left as it is, line ends and all.
    WriteAutoinclude("<?php\necho 1;\n?>");
    // Remove writes only when it finds a block, so LF line ends and the missing final line end
    // survive.
    RemoveAutoinclude();
    EXPECT_EQ(ReadAutoinclude(), "<?php\necho 1;\n?>");
}

// Matching ignores letter case and removes only the first block; with two blocks the second
// remains and the block still counts as present.
TEST_F(SymconInstallerTest, RemoveTakesTheFirstBlockInAnyLetterCase) {
    InstallIps();
    WriteAutoinclude("<?php\r\n" + UpperAscii(Block) + "\r\n?>\r\n");
    ASSERT_TRUE(IsAutoincludePresent());
    RemoveAutoinclude();
    EXPECT_EQ(ReadAutoinclude(), "<?php\r\n\r\n?>\r\n");
    EXPECT_FALSE(IsAutoincludePresent());

    WriteAutoinclude("<?php\r\n" + Block + "echo 1;\r\n" + Block + "?>\r\n");
    RemoveAutoinclude();
    EXPECT_EQ(ReadAutoinclude(), "<?php\r\necho 1;\r\n" + Block + "?>\r\n");
    EXPECT_TRUE(IsAutoincludePresent());
}

// The original has LF line ends and a UTF-8 umlaut; after adding, the lines are CRLF and the whole
// text is written back in the file's own encoding. The last case shows an ANSI file keeps every
// byte outside the block, including ones Windows-1252 leaves undefined.
TEST_F(SymconInstallerTest, FilesAreWrittenBackInTheirEncoding) {
    const std::string original = "<?php\n$a = 'K\xC3\xA4se';\n?>";
    const std::string added = "<?php\r\n$a = 'K\xC3\xA4se';\r\n" + Block + "\r\n?>\r\n";
    struct TCase {
        const char* Name;
        std::string Original;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        {"UTF-16 little endian", Utf16Bytes(original, false), Utf16Bytes(added, false)},
        {"UTF-16 big endian", Utf16Bytes(original, true), Utf16Bytes(added, true)},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + original, "\xEF\xBB\xBF" + added},
        {"ANSI", Utf8ToAnsi(original), Utf8ToAnsi(added)},
        // Bytes Windows-1252 leaves undefined and UTF-8 read as ANSI come back unchanged.
        {"ANSI, every byte kept", "<?php\n$b = '\x81\x8D\x8F\x90\x9D \xC3\x81';\n?>",
         "<?php\r\n$b = '\x81\x8D\x8F\x90\x9D \xC3\x81';\r\n" + Block + "\r\n?>\r\n"},
    };
    InstallIps();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteAutoinclude(c.Original);
        AddAutoinclude();
        EXPECT_EQ(ReadAutoinclude(), c.Expected);
        RemoveAutoinclude();
        EXPECT_FALSE(IsAutoincludePresent());
    }
}

TEST_F(SymconInstallerTest, UTF16FilesKeepEveryByteOutsideTheBlock) {
    // A lone high and a lone low surrogate, a pair, and an odd last byte that forms no character.
    const auto units = [](std::u16string_view Text, bool BigEndian) {
        std::string bytes;
        for (const char16_t unit : Text) {
            const char lo = static_cast<char>(unit & 0xFF);
            const char hi = static_cast<char>(unit >> 8);
            bytes += BigEndian ? hi : lo;
            bytes += BigEndian ? lo : hi;
        }
        return bytes;
    };
    const std::u16string head = u"<?php\r\n$a = '\xD800x\xDC01\xD83D\xDE00';\r\n";
    const std::u16string tail = u"?>\r\n";
    InstallIps();
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
        const std::string bom = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        // The trailing single byte makes the byte count odd, so it forms no UTF-16 unit and must
        // still come back as it was.
        const std::string original = bom + units(head + tail, bigEndian) + "\x41";
        WriteAutoinclude(original);
        AddAutoinclude();
        // Expected: the head's units unchanged, the block in the same byte order without its mark,
        // a CRLF, the tail, and the odd byte.
        EXPECT_EQ(ReadAutoinclude(), bom + units(head, bigEndian) + Utf16Bytes(Block, bigEndian).substr(2) +
                                         units(u"\r\n" + tail, bigEndian) + "\x41");
        RemoveAutoinclude();
        // Removal leaves the same empty line before the closing tag as in the CRLF tests.
        EXPECT_EQ(ReadAutoinclude(), bom + units(head + u"\r\n" + tail, bigEndian) + "\x41");
        EXPECT_FALSE(IsAutoincludePresent());
    }
}

// An empty file and a file holding only the UTF-8 byte order mark have no lines: adding throws
// std::out_of_range and writes nothing, and removing does nothing.
TEST_F(SymconInstallerTest, FileWithoutLinesRaisesAndStaysAsItIs) {
    InstallIps();
    for (const std::string& empty : {std::string(), std::string("\xEF\xBB\xBF")}) {
        WriteAutoinclude(empty);
        EXPECT_FALSE(IsAutoincludePresent());
        EXPECT_THROW(AddAutoinclude(), std::out_of_range);
        EXPECT_EQ(ReadAutoinclude(), empty);
        EXPECT_NO_THROW(RemoveAutoinclude());
        EXPECT_EQ(ReadAutoinclude(), empty);
    }
}

// Files that have lines but no PHP opening tag make adding throw std::runtime_error without
// writing.
TEST_F(SymconInstallerTest, FileWithoutPhpRaisesAndStaysAsItIs) {
    InstallIps();
    for (const std::string& text : {std::string("\r\n"), std::string("Hello\r\n")}) {
        WriteAutoinclude(text);
        EXPECT_THROW(AddAutoinclude(), std::runtime_error);
        EXPECT_EQ(ReadAutoinclude(), text);
    }
}

// With no autoinclude file the block counts as present, and neither call creates the file.
TEST_F(SymconInstallerTest, AutoincludeFileIsNeverCreated) {
    InstallIps();
    AddAutoinclude();
    RemoveAutoinclude();
    EXPECT_TRUE(IsAutoincludePresent());
    EXPECT_FALSE(std::filesystem::exists(AutoincludePath()));
}

// Anyone who may write IP-Symcon's scripts folder could plant a link there to a file of root's.
TEST_F(SymconInstallerTest, RewritesRefuseLinksAndOtherFilesAndLeaveThemAlone) {
    // For each target a link to a 0600 file outside the scripts folder is planted. The rewrite
    // must throw std::runtime_error naming the quoted path and "symbolic link", and leave the
    // link, the linked file's text and its mode alone. A folder of the same name is then skipped
    // by adding the block but makes the library install throw, and survives both.
    InstallIps();
    const std::string victim = FBox.Path("elsewhere/root-owned.conf");
    const std::string victimText = "<?php\r\n?>\r\n";
    struct TTarget {
        const char* Name;
        std::string Path;
        std::function<void()> Rewrite;
    };
    const std::vector<TTarget> targets = {
        {"autoinclude file", AutoincludePath(), [] { AddAutoinclude(); }},
        {"library", LibraryPath(), [] { InstallPhpLibrary(); }},
    };
    for (const TTarget& target : targets) {
        SCOPED_TRACE(target.Name);
        FBox.WriteFile("elsewhere/root-owned.conf", victimText);
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        std::filesystem::create_symlink(victim, target.Path);
        try {
            target.Rewrite();
            // Reached only when the rewrite returned instead of throwing.
            ADD_FAILURE() << "the link was written through";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + target.Path + "\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(std::filesystem::is_symlink(target.Path));
        EXPECT_EQ(ReadFileBytes(victim), victimText);
        EXPECT_EQ(ModeOf(victim), 0600u);
        std::filesystem::remove(target.Path);

        // A folder of that name is not a file to replace.
        ASSERT_TRUE(ForceDirectories(target.Path));
        if (target.Path == AutoincludePath())
            EXPECT_NO_THROW(target.Rewrite()) << "a folder is no autoinclude file";
        else
            EXPECT_THROW(target.Rewrite(), std::runtime_error);
        EXPECT_TRUE(std::filesystem::is_directory(target.Path));
        std::filesystem::remove(target.Path);
    }
    // Nothing is left behind in the scripts folder.
    EXPECT_TRUE(std::filesystem::is_empty(FBox.Path("ips/scripts")));
}

// Only root can give the files to owner 4242 and group 4343; both rewrites must keep that owner,
// group and mode 0640. lstat confirms each result is a regular file and not a link.
TEST_F(SymconInstallerTest, ARewrittenFileKeepsItsOwnerAndMode) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another owner";
    InstallIps();
    WriteAutoinclude("<?php\r\n?>\r\n");
    FBox.WriteFile("ips/" + std::string(PhpLibraryFile), "<? //Version 0.10\r\n");
    for (const std::string& path : {AutoincludePath(), LibraryPath()}) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    }
    AddAutoinclude();
    InstallPhpLibrary();
    ASSERT_TRUE(IsAutoincludePresent());
    ASSERT_EQ(ReadFileBytes(LibraryPath()), NeskoIncResource());
    for (const std::string& path : {AutoincludePath(), LibraryPath()}) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

} // namespace
} // namespace kelvora
