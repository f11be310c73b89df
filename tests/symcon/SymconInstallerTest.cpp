#include "symcon/SymconInstaller.h"

#include "common/Sandbox.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "shell/TextUtils.h"
#include "symcon/PhpLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace kelvora {
namespace {

const std::string Block(AutoincludeText);

class TFakeServiceManager : public TServiceManager {
public:
    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override {
        const auto it = Services.find(Name);
        if (it == Services.end())
            return false;
        Path = it->second;
        return true;
    }
    std::map<std::string, std::string> Services;
};

std::string Utf16Bytes(std::string_view utf8, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : Utf8ToUtf16(utf8)) {
        const char lo = static_cast<char>(unit & 0xFF);
        const char hi = static_cast<char>(unit >> 8);
        bytes += bigEndian ? hi : lo;
        bytes += bigEndian ? lo : hi;
    }
    return bytes;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class SymconInstallerTest : public ::testing::Test {
protected:
    SymconInstallerTest() { SetServiceManager(nullptr); }
    ~SymconInstallerTest() override { SetServiceManager(nullptr); }

    void SetSymconDir(const std::string& dir) {
        FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + dir + "\r\n");
    }
    // IP-Symcon's folder in the sandbox, named by the setting, with its scripts folder.
    void InstallIps() {
        SetSymconDir(FBox.Path("ips"));
        ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    }
    std::string AutoincludePath() const { return FBox.Path("ips/" + std::string(AutoincludeFile)); }
    std::string LibraryPath() const { return FBox.Path("ips/" + std::string(PhpLibraryFile)); }
    void WriteAutoinclude(const std::string& bytes) const {
        FBox.WriteFile("ips/" + std::string(AutoincludeFile), bytes);
    }
    std::string ReadAutoinclude() const { return ReadFileBytes(AutoincludePath()); }

    test::Sandbox FBox;
};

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
        {"quotes stay", "", {{"IPSServer", "\"/opt/ips/symcon\" -d"}}, "\"/opt/ips/"},
        {"setting wins", "/srv/ips", {{"IPSServer", "/opt/symcon/bin/symcon"}}, "/srv/ips/"},
        {"setting with separator", "/srv/ips/", {}, "/srv/ips/"},
    };
    TFakeServiceManager manager;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetSymconDir(c.Setting);
        manager.Services = c.Services;
        SetServiceManager(&manager);
        EXPECT_EQ(FindSymconDir(), c.Expected);
        EXPECT_EQ(IsIpsInstalled(), c.Expected.has_value());
    }
    SetSymconDir("");
    SetServiceManager(nullptr);
    EXPECT_FALSE(IsIpsInstalled());
}

TEST_F(SymconInstallerTest, WithoutIpsNothingIsTouched) {
    ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    WriteAutoinclude("<?php\r\n?>\r\n");
    EXPECT_NO_THROW(InstallPhpLibrary());
    EXPECT_NO_THROW(AddAutoinclude());
    EXPECT_NO_THROW(RemoveAutoinclude());
    EXPECT_TRUE(IsAutoincludePresent());
    EXPECT_FALSE(FileExists(LibraryPath()));
    EXPECT_EQ(ReadAutoinclude(), "<?php\r\n?>\r\n");
}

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
        std::filesystem::remove(LibraryPath());
        if (c.Installed)
            FBox.WriteFile("ips/" + std::string(PhpLibraryFile), *c.Installed);
        InstallPhpLibrary();
        EXPECT_EQ(ReadFileBytes(LibraryPath()), c.Replaced ? std::string(NeskoIncResource()) : *c.Installed);
    }
}

TEST_F(SymconInstallerTest, InstallsIntoTheServiceBinaryFolderKeepingTheMode) {
    ASSERT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    TFakeServiceManager manager;
    manager.Services["IPSServer"] = FBox.Path("ips/symcon");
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

TEST_F(SymconInstallerTest, MissingScriptsFolderRaises) {
    SetSymconDir(FBox.Path("ips"));
    EXPECT_THROW(InstallPhpLibrary(), std::runtime_error);
}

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

TEST_F(SymconInstallerTest, AddPutsTheBlockBeforeTheLastLineOnce) {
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
        {"no closing tag", "<?php\r\necho 1;\r\n", "<?php\r\n" + Block + "\r\necho 1;\r\n"},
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
        AddAutoinclude();
        EXPECT_EQ(ReadAutoinclude(), c.Expected);
    }
}

TEST_F(SymconInstallerTest, RemoveTakesOutTheBlockAndItsEmptyLine) {
    struct TCase {
        const char* Name;
        std::string Original;
        std::string AfterAddAndRemove;
    };
    const std::vector<TCase> cases = {
        {"no empty line before the tag", "<?php\r\necho 1;\r\n?>\r\n", "<?php\r\necho 1;\r\n\r\n?>\r\n"},
        {"empty line before the tag", "<?php\r\necho 1;\r\n\r\n?>\r\n", "<?php\r\necho 1;\r\n\r\n?>\r\n"},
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
    RemoveAutoinclude();
    EXPECT_EQ(ReadAutoinclude(), "<?php\necho 1;\n?>");
}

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

TEST_F(SymconInstallerTest, AutoincludeFileIsNeverCreated) {
    InstallIps();
    AddAutoinclude();
    RemoveAutoinclude();
    EXPECT_TRUE(IsAutoincludePresent());
    EXPECT_FALSE(std::filesystem::exists(AutoincludePath()));
}

TEST_F(SymconInstallerTest, RewriteFollowsLinksAndKeepsTheMode) {
    InstallIps();
    FBox.WriteFile("elsewhere/autoinclude.php", "<?php\r\n?>\r\n");
    ASSERT_EQ(::chmod(FBox.Path("elsewhere/autoinclude.php").c_str(), 0600), 0);
    std::filesystem::create_symlink(FBox.Path("elsewhere/autoinclude.php"), AutoincludePath());
    AddAutoinclude();
    EXPECT_TRUE(std::filesystem::is_symlink(AutoincludePath()));
    EXPECT_EQ(ReadFileBytes(FBox.Path("elsewhere/autoinclude.php")), "<?php\r\n" + Block + "\r\n?>\r\n");
    EXPECT_EQ(ModeOf(FBox.Path("elsewhere/autoinclude.php")), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FBox.Path("elsewhere")),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
} // namespace kelvora
