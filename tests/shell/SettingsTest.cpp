#include "shell/Settings.h"
#include "common/Sandbox.h"
#include "shell/Paths.h"

#include <cctype>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelvora::test {
namespace {

TEST(Settings, EmptyFileGivesDefaults) {
    Sandbox box;
    TSettings s;
    s.CleanerMode = cmCron;
    LoadSettings(s);
    EXPECT_EQ(s.Port, 1218);
    EXPECT_EQ(s.AuthCode, "");
    EXPECT_EQ(s.LogSize, 14);
    EXPECT_EQ(s.CleanerMode, cmOff);
    EXPECT_EQ(s.CleanerTime, "00:00");
    EXPECT_EQ(s.CleanerCron, "");
    EXPECT_EQ(s.CleanerLists, "");
    // The missing file was created, readable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, MalformedNumbersAndUnknownModes) {
    Sandbox box;
    box.WriteFile("data/Settings.cfg",
                  "[Wunderlist]\r\nPort=1219a\r\nLogSize=$1E\r\n[Purgelot]\r\nMode=7\r\n");
    TSettings s;
    s.CleanerMode = cmTime;
    LoadSettings(s);
    EXPECT_EQ(s.Port, 1218);
    EXPECT_EQ(s.LogSize, 30);
    EXPECT_EQ(s.CleanerMode, cmTime) << "an unknown mode number keeps the caller's mode";
}

TEST(Settings, SaveWritesTheLayoutAndLoadReadsItBack) {
    Sandbox box;
    TSettings s;
    s.Port = 70000;
    s.AuthCode = "0123456789abcdefghij";
    s.LogSize = 5;
    s.CleanerMode = cmCron;
    s.CleanerTime = "23:58:00";
    s.CleanerCron = "0 3,15 * * Mo";
    s.CleanerLists = "1,2";
    SaveSettings(s);
    const std::string text = box.ReadFile("data/Settings.cfg");
    const std::string head = "[Wunderlist]\r\nPort=70000\r\nAuthCode=";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string code = text.substr(head.size(), 64);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.substr(head.size() + 64), "\r\nLogSize=5\r\n[Purgelot]\r\nMode=2\r\nTime=23:58:00\r\n"
                                             "Cron=0 3,15 * * Mo\r\nLists=1,2\r\n");
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.Port, 70000);
    EXPECT_EQ(back.AuthCode, s.AuthCode);
    EXPECT_EQ(back.CleanerMode, cmCron);
    EXPECT_EQ(back.CleanerTime, s.CleanerTime);
    EXPECT_EQ(back.CleanerCron, s.CleanerCron);
    EXPECT_EQ(back.CleanerLists, s.CleanerLists);
}

TEST(Settings, SaveKeepsTheCloudSectionAndForeignLines) {
    Sandbox box;
    box.WriteFile("data/Settings.cfg", "[Cloud]\r\nClientID=abc\r\nCAFile=/etc/ca.pem\r\n; note\r\n");
    TSettings s;
    LoadSettings(s);
    SaveSettings(s);
    const TCloudSettings cloud = LoadCloudSettings();
    EXPECT_EQ(cloud.ClientID, "abc");
    EXPECT_EQ(cloud.CAFile, "/etc/ca.pem");
    EXPECT_NE(box.ReadFile("data/Settings.cfg").find("; note\r\n"), std::string::npos);
}

TEST(Settings, PlainAuthCodeIsUsedAsItStandsAndScrambledAfterTheNextSave) {
    Sandbox box;
    box.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nAuthCode=plaincode20charsxxxx\r\n");
    TSettings s;
    LoadSettings(s);
    EXPECT_EQ(s.AuthCode, "plaincode20charsxxxx");
    SaveSettings(s);
    EXPECT_EQ(box.ReadFile("data/Settings.cfg").find("plaincode"), std::string::npos);
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.AuthCode, "plaincode20charsxxxx");
}

TEST(Settings, LongAuthCodesSurviveSaveAndLoad) {
    Sandbox box;
    TSettings s;
    s.AuthCode = std::string(45, 'k');
    SaveSettings(s);
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.AuthCode, s.AuthCode);
}

TEST(AuthCode, ScramblingIsRandomButRoundTrips) {
    const std::string codes[] = {"", "a", "0123456789abcdef0123", std::string(31, 'z')};
    for (const auto& code : codes) {
        const std::string a = EncodeAuthCode(code);
        const std::string b = EncodeAuthCode(code);
        EXPECT_EQ(a.size(), 64u);
        EXPECT_EQ(DecodeAuthCode(a), code);
        EXPECT_EQ(DecodeAuthCode(b), code);
        if (code.size() < 30) {
            EXPECT_NE(a, b) << "filler is random";
        }
        std::string lower = a;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(DecodeAuthCode(lower), code) << "either letter case decodes";
    }
}

TEST(AuthCode, UndecodableTextGivesEmptyCode) {
    std::string bad = EncodeAuthCode("abc");
    bad[10] = 'G';
    EXPECT_EQ(DecodeAuthCode(bad), "");
    EXPECT_EQ(DecodeAuthCode(std::string(64, '0')), "") << "no end marker";
    EXPECT_EQ(DecodeAuthCode("00"), "");
}

} // namespace
} // namespace kelvora::test
