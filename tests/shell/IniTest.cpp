/*
 * Checks TIniFile against files written byte for byte into a fresh sandbox for each case. Reads
 * trim blanks, ignore case in section and key names, drop one matching pair of quotes, take the
 * first match and otherwise return the given default. Integers are read in decimal or hexadecimal
 * within 32 bits, and any other text gives the default. Writes are held until UpdateFile, which
 * rewrites the file and keeps every line it did not change. Names or values that would add lines
 * or sections are refused before anything is stored.
 */
#include "shell/Ini.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace kelvora::test {
namespace {

// One read case. Expected is "default" where no entry matches, because that is the fallback every
// read passes.
struct TReadCase {
    const char* File;
    const char* Section;
    const char* Key;
    const char* Expected;
};

TEST(IniFile, ReadsByThePrivateProfileRules) {
    const TReadCase cases[] = {
        {"[Wunderlist]\r\nPort=1219\r\n", "wunderlist", "PORT", "1219"},      // names ignore case
        {"[Wunderlist]\r\nPort =  1219  \r\n", "Wunderlist", "Port", "1219"}, // blanks trimmed
        {"[A]\r\nK=\"quoted value\"\r\n", "A", "K", "quoted value"},          // one pair of quotes
        {"[A]\r\nK='single'\r\n", "A", "K", "single"},                        //
        {"[A]\r\nK=\"mismatched'\r\n", "A", "K", "\"mismatched'"},            // not a pair
        {"[A]\r\nK=a=b=c\r\n", "A", "K", "a=b=c"},                            // after the first "="
        {"[A]\nK=lf\n", "A", "K", "lf"},                                      // LF line ends
        {"[A]\rK=cr\r", "A", "K", "cr"},                                      // CR line ends
        {"[A]\r\nX=1\r\n[B]\r\nK=b\r\n", "A", "K", "default"},                // other section
        {"[A]\r\nK=first\r\n[A]\r\nK=second\r\n", "A", "K", "first"},         // first occurrence
        {"", "A", "K", "default"},                                            // empty file
        {"[A]\r\nK=\xE4\r\n", "A", "K", "\xC3\xA4"},                          // ANSI to UTF-8
    };
    // A new sandbox for each case, so no case reads a file left by an earlier one.
    for (const auto& c : cases) {
        TSandbox box;
        box.WriteFile("x.ini", c.File);
        TIniFile ini(box.Path("x.ini"));
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "default"), c.Expected) << c.File;
    }
}

// A 3000-character value is not refused but cut to its first 2047 characters.
TEST(IniFile, CutsValuesAt2047Characters) {
    TSandbox box;
    box.WriteFile("x.ini", "[A]\r\nK=" + std::string(3000, 'v') + "\r\n");
    TIniFile ini(box.Path("x.ini"));
    EXPECT_EQ(ini.ReadString("A", "K", ""), std::string(2047, 'v'));
}

// 99 is the fallback, so it marks a rejected text: trailing letters or inner blanks, an empty
// value, a bare prefix, or a value beyond 32 bits. Hexadecimal reads as a 32-bit pattern, so
// $FFFFFFFF gives -1, while decimal 2147483648 is out of range.
TEST(IniFile, ReadsIntegersInDecimalAndHexadecimal) {
    const struct {
        const char* Text;
        std::int32_t Expected;
    } cases[] = {
        {"1218", 1218},
        {"-5", -5},
        {"+7", 7},
        {"0x4C2", 1218},
        {"0X4c2", 1218},
        {"$4C2", 1218},
        {"1219a", 99},
        {"", 99},
        {"2147483647", 2147483647},
        {"2147483648", 99},
        {"-2147483648", -2147483647 - 1},
        {"$FFFFFFFF", -1},
        {"$1FFFFFFFF", 99},
        {"12 34", 99},
        {"0x", 99},
    };
    for (const auto& c : cases) {
        TSandbox box;
        box.WriteFile("x.ini", std::string("[A]\r\nN=") + c.Text + "\r\n");
        TIniFile ini(box.Path("x.ini"));
        EXPECT_EQ(ini.ReadInteger("A", "N", 99), c.Expected) << c.Text;
    }
}

TEST(IniFile, WritesInPlaceAndKeepsEveryOtherLine) {
    TSandbox box;
    box.WriteFile("x.ini",
                  "; comment\r\n[Wunderlist]\r\nport=1\r\nOther=keep\r\n\r\n[Purgelot]\r\nMode=0\r\n");
    TIniFile ini(box.Path("x.ini"));
    ini.WriteString("WUNDERLIST", "Port", "2");     // replaced in place, key written as given
    ini.WriteString("Wunderlist", "LogSize", "14"); // added at the end of its section
    ini.WriteString("Cloud", "APIHost", "h:1");     // new section at the end
    // Nothing reaches the disk before UpdateFile. The expected text keeps the comment and blank
    // lines and puts LogSize after the section's last entry, ahead of the blank line that follows
    // it. It also appends the new section with no blank line before it.
    ini.UpdateFile();
    EXPECT_EQ(box.ReadFile("x.ini"), "; comment\r\n[Wunderlist]\r\nPort=2\r\nOther=keep\r\nLogSize=14\r\n\r\n"
                                     "[Purgelot]\r\nMode=0\r\n[Cloud]\r\nAPIHost=h:1\r\n");
}

TEST(IniFile, RefusesNamesAndValuesThatWouldChangeTheFileStructure) {
    const struct {
        const char* Section;
        const char* Key;
        const char* Value;
        const char* Why;
    } cases[] = {
        {"Purgelot", "Lists", "1\r\n[Wunderlist]\r\nAuthCodeKey=0", "the value holds a line break"},
        {"Purgelot", "Lists", "1\n[Wunderlist]", "the value holds a line break"},
        {"Purgelot", "Lists", "1\r2", "the value holds a line break"},
        {"Purgelot", "Li\nsts", "1", "the name holds a line break"},
        {"Purge\rlot", "Lists", "1", "the name holds a line break"},
        {"Purgelot]x", "Lists", "1", "the section name holds \"]\""},
        {"Purgelot", "Lists=2", "1", "the key name holds \"=\" or starts with \"[\""},
        {"Purgelot", "[Cloud", "1", "the key name holds \"=\" or starts with \"[\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Why);
        TSandbox box;
        box.WriteFile("x.ini", "[Purgelot]\r\nLists=0\r\n");
        TIniFile ini(box.Path("x.ini"));
        // The refused write must throw before storing anything; the message names the file and
        // ends with the reason.
        try {
            ini.WriteString(c.Section, c.Key, c.Value);
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string(e.what()).ends_with(c.Why)) << e.what();
            EXPECT_NE(std::string(e.what()).find(box.Path("x.ini")), std::string::npos) << e.what();
        }
        // Flushing after a refused write must leave the file byte for byte as it was, so no part
        // of the refused entry was kept.
        ini.UpdateFile();
        EXPECT_EQ(box.ReadFile("x.ini"), "[Purgelot]\r\nLists=0\r\n");
    }
}

// A missing file opens as empty, while a file that exists but fails to read raises
// std::runtime_error instead of passing for empty.
TEST(IniFile, OnlyAMissingFileReadsAsEmpty) {
    TSandbox box;
    EXPECT_NO_THROW(TIniFile(box.Path("missing.ini")));
    // A file that opens but cannot be read.
    ASSERT_EQ(::symlink("/proc/self/mem", box.Path("unreadable.ini").c_str()), 0);
    EXPECT_THROW(TIniFile(box.Path("unreadable.ini")), std::runtime_error);
}

} // namespace
} // namespace kelvora::test
