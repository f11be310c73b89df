/*
 * Tests reading and writing the settings file. It covers the TSettings and cloud records, the
 * table of setting rows that checks typed values, and the scrambling of the authorization code.
 * Each test works in a TSandbox whose data folder holds Settings.cfg, written with CRLF line ends
 * under sections such as [Wunderlist], [Purgelot], [Cloud] and [Service]. Loading fills missing or
 * invalid values with defaults, saving rewrites the file but keeps lines it does not know, and
 * read or write failures raise std::runtime_error. Waits for an unreadable file run against
 * TInstantWaits, so the 30-second limit passes at once.
 */
#include "shell/Settings.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Wait.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <atomic>
#include <cctype>
#include <csignal>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

TEST(Settings, EmptyFileGivesDefaults) {
    TSandbox box;
    TSettings s;
    // Set beforehand to show that an absent Mode key resets the mode to cmOff, unlike the unknown
    // mode number in the next test.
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
    TSandbox box;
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
    TSandbox box;
    TSettings s;
    s.Port = 4321;
    s.AuthCode = "0123456789abcdefghij";
    s.LogSize = 5;
    s.CleanerMode = cmCron;
    s.CleanerTime = "23:58:00";
    s.CleanerCron = "0 3,15 * * Mo";
    s.CleanerLists = "1,2";
    SaveSettings(s);
    const std::string text = box.ReadFile("data/Settings.cfg");
    const std::string head = "[Wunderlist]\r\nPort=4321\r\nAuthCode=";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The code is stored as 64 upper-case hexadecimal digits that differ on each save, so only
    // their form is checked here.
    const std::string code = text.substr(head.size(), 64);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.substr(head.size() + 64), "\r\nLogSize=5\r\n[Purgelot]\r\nMode=2\r\nTime=23:58:00\r\n"
                                             "Cron=0 3,15 * * Mo\r\nLists=1,2\r\n");
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.Port, 4321);
    EXPECT_EQ(back.AuthCode, s.AuthCode);
    EXPECT_EQ(back.LogSize, 5);
    EXPECT_EQ(back.CleanerMode, cmCron);
    EXPECT_EQ(back.CleanerTime, s.CleanerTime);
    EXPECT_EQ(back.CleanerCron, s.CleanerCron);
    EXPECT_EQ(back.CleanerLists, s.CleanerLists);
}

TEST(Settings, SaveKeepsTheCloudSectionAndForeignLines) {
    TSandbox box;
    box.WriteFile("data/Settings.cfg", "[Cloud]\r\nClientID=abc\r\nCAFile=/etc/ca.pem\r\n; note\r\n");
    TSettings s;
    LoadSettings(s);
    SaveSettings(s);
    const TCloudSettings cloud = LoadCloudSettings();
    EXPECT_EQ(cloud.ClientID, "abc");
    EXPECT_EQ(cloud.CAFile, "/etc/ca.pem");
    // A comment line the program does not know must survive the rewrite.
    EXPECT_NE(box.ReadFile("data/Settings.cfg").find("; note\r\n"), std::string::npos);
}

TEST(Settings, PlainAuthCodeIsUsedAsItStandsAndScrambledAfterTheNextSave) {
    TSandbox box;
    box.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nAuthCode=plaincode20charsxxxx\r\n");
    TSettings s;
    LoadSettings(s);
    EXPECT_EQ(s.AuthCode, "plaincode20charsxxxx");
    SaveSettings(s);
    // The 20-character plain code read from the file is used directly. The next save stores it
    // scrambled, and it still loads back unchanged.
    EXPECT_EQ(box.ReadFile("data/Settings.cfg").find("plaincode"), std::string::npos);
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.AuthCode, "plaincode20charsxxxx");
}

TEST(Settings, LongAuthCodesSurviveSaveAndLoad) {
    TSandbox box;
    TSettings s;
    // Longer than any code in the AuthCode tests, whose longest is 31 characters, yet it must
    // still round-trip through the file.
    s.AuthCode = std::string(45, 'k');
    SaveSettings(s);
    TSettings back;
    LoadSettings(back);
    EXPECT_EQ(back.AuthCode, s.AuthCode);
}

TEST(Settings, AStoredCodeOf64CharactersThatDoesNotUnscrambleReadsAsEmpty) {
    // Neither 64 non-hexadecimal letters nor 64 zeros unscramble. Either one replaces the caller's
    // code with empty text rather than being used as a plain code.
    for (const std::string& stored : {std::string(64, 'Z'), std::string(64, '0')}) {
        TSandbox box;
        box.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nAuthCode=" + stored + "\r\n");
        TSettings s;
        s.AuthCode = "before";
        LoadSettings(s);
        EXPECT_EQ(s.AuthCode, "") << stored;
    }
}

// A file that opens but whose reading fails (with EIO) stands for a disk error.
TEST(Settings, AnUnreadableFileFailsTheSaveAndChangesNothing) {
    TSandbox box;
    ASSERT_EQ(::symlink("/proc/self/mem", SettingsFile().c_str()), 0);
    TSettings s{};
    // Saving reads the file first, so both saves fail just as the load does.
    EXPECT_THROW(SaveSettings(s), std::runtime_error);
    EXPECT_THROW(SaveCloudSettings(TCloudSettings{}), std::runtime_error);
    EXPECT_THROW(LoadSettings(s), std::runtime_error);
    char target[64] = {};
    // A save that wrote a new file in place of the link would have replaced it.
    ASSERT_GT(::readlink(SettingsFile().c_str(), target, sizeof target - 1), 0) << "the link was replaced";
    EXPECT_STREQ(target, "/proc/self/mem");
}

TEST(Settings, AFailingWriteRaisesAnErrorNamingTheFileAndKeepsTheOldFile) {
    TSandbox box;
    const std::string old = "[Wunderlist]\r\nPort=1300\r\n[Cloud]\r\nClientSecret=s\r\n";
    box.WriteFile("data/Settings.cfg", old);
    TSettings s{};
    LoadSettings(s);
    // Writes beyond 16 bytes fail (EFBIG), as on a full disk.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{16, limit.rlim_max};
    // Only the soft limit drops to 16 bytes; the hard limit stays, so the old limit can be
    // restored below.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        SaveSettings(s);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(error.find("\"" + SettingsFile() + "\""), std::string::npos) << error;
    // The failed save leaves the earlier file untouched, including its [Cloud] section.
    EXPECT_EQ(box.ReadFile("data/Settings.cfg"), old);
}

// Lets the waits of the settings code pass at once on this thread and adds up their time.
class TInstantWaits : public TFixedClock {
public:
    // Each pause reported through the pump hook is counted, summed and added to the tick count.
    // Code that waits for a tick deadline therefore sees time pass without sleeping.
    TInstantWaits() : TFixedClock(MakeDateTime(2016, 3, 15)) {
        SetClock(this);
        SetPumpHook([this](int Ms) {
            ++Waits;
            Waited += Ms;
            FOffset += static_cast<std::uint64_t>(Ms);
        });
    }
    // Unhooks both, so no later code calls into a destroyed object.
    ~TInstantWaits() override {
        SetPumpHook(nullptr);
        SetClock(nullptr);
    }
    std::uint64_t Ticks() const override { return TClock::Ticks() + FOffset.load(); }
    int Waits = 0;
    int Waited = 0;

private:
    // Milliseconds paused so far, added to every tick reading.
    std::atomic<std::uint64_t> FOffset{0};
};

TEST(Settings, AFileThatStaysUnreadableEndsTheWaitAfter30SecondsWithAnError) {
    TSandbox box;
    // A link into a missing folder: the file can neither be made nor opened.
    ASSERT_EQ(::symlink((box.Root() + "missing/Settings.cfg").c_str(), SettingsFile().c_str()), 0);
    {
        // Scoped so that this instance is gone before the second one installs itself.
        TInstantWaits waits;
        // WaitForFileReadable gives up after 20 tries with a 100 ms pause after each, 2000 ms in
        // all.
        EXPECT_FALSE(WaitForFileReadable(SettingsFile()));
        EXPECT_EQ(waits.Waits, 20) << "20 tries, each followed by a pause";
        EXPECT_EQ(waits.Waited, 2000);
    }
    TInstantWaits waits;
    TSettings s{};
    try {
        LoadSettings(s);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The settings file \"" + SettingsFile() + "\" cannot be read.");
    }
    // Loading repeats such rounds until at least 30000 ms have passed; the upper bound allows one
    // further round of about 2000 ms.
    EXPECT_GE(waits.Waited, 30000);
    EXPECT_LT(waits.Waited, 30000 + 2100);
    // Once it can be read, the next round opens it.
    ASSERT_EQ(::unlink(SettingsFile().c_str()), 0);
    box.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nPort=1300\r\n");
    LoadSettings(s);
    EXPECT_EQ(s.Port, 1300);
}

// A value of the row's kind as somebody would type it, and what the file then holds.
struct TTypedValue {
    std::string Typed;
    std::string Stored;
};

// Rows without an upper bound get $10C2, hexadecimal for 4290, which also exercises hex input.
// Other rows get their upper bound, which must be accepted as typed.
TTypedValue SampleFor(const TSettingRow& Row) {
    switch (Row.Kind) {
    case skNumber:
        // A number only this row would hold, inside the row's range.
        return Row.High == std::numeric_limits<std::int32_t>::max()
                   ? TTypedValue{"$10C2", "4290"}
                   : TTypedValue{std::to_string(Row.High), std::to_string(Row.High)};
    case skMode:
        return {"Cron", "2"};
    case skTime:
        // Times are stored with a two-digit hour and seconds added.
        return {"7:05", "07:05:00"};
    case skCron:
        return {"0 3 * * Mo", "0 3 * * Mo"};
    case skLists:
        // Blanks and line breaks between list items are dropped.
        return {"1, 2,\n3", "1,2,3"};
    case skBackend:
        // Backend names are stored in their canonical spelling whatever case was typed.
        return {"caldav", "CalDAV"};
    case skURL:
        return {"https://dav.example:8443/" + std::string(Row.Name),
                "https://dav.example:8443/" + std::string(Row.Name)};
    case skCode:
    case skText:
        break;
    }
    // Code and text rows store what was typed.
    return {"value of " + std::string(Row.Name), "value of " + std::string(Row.Name)};
}

TEST(SettingsTable, EveryRowHasItsDefaultAndSurvivesSetSaveAndLoad) {
    TSandbox box;
    TAllSettings all = LoadAllSettings();
    for (const TSettingRow& row : SettingRows()) {
        SCOPED_TRACE(row.Name);
        // A fresh sandbox has no file, so every row must show its default.
        EXPECT_EQ(SettingText(row, all), row.Default);
        EXPECT_EQ(FindSettingRow(LowerAscii(row.Name)), &row) << "names are found in any letter case";
        const TTypedValue sample = SampleFor(row);
        const TCheckedValue checked = CheckSettingValue(row, sample.Typed);
        ASSERT_EQ(checked.Error, "");
        EXPECT_EQ(checked.Value, sample.Stored);
        SetSettingText(row, all, checked.Value);
    }
    // Each group is saved on its own, and the three saves together must reproduce the whole
    // record.
    for (const TSettingGroup group : {sgSettings, sgCloud, sgSymcon})
        SaveSettingGroup(all, group);
    EXPECT_EQ(LoadAllSettings(), all);
    const std::string file = box.ReadFile("data/Settings.cfg");
    for (const TSettingRow& row : SettingRows()) {
        SCOPED_TRACE(row.Name);
        const std::string line = std::string(row.Key) + "=" + SampleFor(row).Stored + "\r\n";
        // The authorization code alone is stored scrambled; the other secrets as they are, in a
        // file only its owner reads.
        EXPECT_EQ(file.find(line) != std::string::npos, row.Kind != skCode) << file;
        // Every row's section header must be in the file as well.
        EXPECT_NE(file.find("[" + std::string(row.Section) + "]\r\n"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsTable, NamesAreUniqueAndSecretsAreMasked) {
    std::set<std::string> names;
    std::set<std::pair<std::string, std::string>> keys;
    std::set<std::string> masked;
    for (const TSettingRow& row : SettingRows()) {
        // Names and section/key pairs must be unique ignoring letter case, because lookups ignore
        // it.
        EXPECT_TRUE(names.insert(LowerAscii(row.Name)).second) << row.Name;
        EXPECT_TRUE(keys.insert({LowerAscii(row.Section), LowerAscii(row.Key)}).second) << row.Key;
        if (row.Masked)
            masked.insert(row.Name);
    }
    EXPECT_EQ(masked, (std::set<std::string>{"AuthCode", "ClientSecret", "CalDAVPassword"}));
}

// Keys that a file does not hold yet are written only once they are used, so an unchanged record
// leaves the file as it was.
TEST(SettingsTable, SavingWhatWasLoadedAddsNoNewKeys) {
    TSandbox box;
    box.WriteFile("data/Settings.cfg", "[Cloud]\r\nClientID=abc\r\n");
    SaveCloudSettings(LoadCloudSettings());
    // The existing [Cloud] section is filled out with every cloud key, empty where unset.
    EXPECT_EQ(box.ReadFile("data/Settings.cfg"),
              "[Cloud]\r\nClientID=abc\r\nClientSecret=\r\nAPIHost=\r\nAuthHost=\r\nAuthorizeHost=\r\n"
              "RedirectURI=\r\nCAFile=\r\n");
    TSettings s{};
    LoadSettings(s);
    SaveSettings(s);
    // A settings save that leaves SyncSeconds as loaded adds no [Service] section, but setting it
    // to 60 does.
    EXPECT_EQ(box.ReadFile("data/Settings.cfg").find("[Service]"), std::string::npos);
    s.SyncSeconds = 60;
    SaveSettings(s);
    EXPECT_NE(box.ReadFile("data/Settings.cfg").find("[Service]\r\nSyncSeconds=60\r\n"), std::string::npos);
}

TEST(SettingsTable, TypedValuesAreCheckedByTheirRowsRule) {
    const struct {
        const char* Name;
        const char* Typed;
        const char* Stored; // nullptr: refused
    } cases[] = {
        // A port the service can listen on: a larger number would be cut to another port.
        {"Port", "65535", "65535"},
        {"Port", "1", "1"},
        {"Port", "70000", nullptr},
        {"Port", "0", nullptr},
        {"Port", "0x4C2", "1218"},
        {"Port", "2147483648", nullptr},
        {"Port", "12ab", nullptr},
        {"LogSize", "1", "1"},
        {"LogSize", "31", nullptr},
        {"SyncSeconds", "5", "5"},
        {"SyncSeconds", "4", nullptr},
        {"SyncSeconds", "86401", nullptr},
        {"Mode", "TIME", "1"},
        {"Mode", "3", nullptr},
        {"Backend", "", ""},
        {"Backend", "WUNDERLIST", "Wunderlist"},
        {"Backend", "CalDAV ", nullptr},
        {"Backend", "webdav", nullptr},
        {"CalDAVURL", "", ""},
        {"CalDAVURL", "HTTP://127.0.0.1:5232/", "HTTP://127.0.0.1:5232/"},
        {"CalDAVURL", "https://", nullptr},
        {"CalDAVURL", "https:///path", nullptr},
        {"CalDAVURL", "ftp://host/", nullptr},
        {"CalDAVURL", "host/dav", nullptr},
        {"CalDAVPassword", "two\nlines", nullptr},
        {"CalDAVUser", "tab\there", nullptr},
    };
    // Port accepts 1 to 65535, including hex such as 0x4C2 for 1218, and SyncSeconds accepts 5 to
    // 86400. A backend must be a known name exactly, apart from letter case, and a URL needs an
    // http or https scheme and a host. Text rows refuse control characters. A refusal's error
    // begins with the row name followed by "must".
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + "=" + c.Typed);
        const TSettingRow* row = FindSettingRow(c.Name);
        ASSERT_NE(row, nullptr);
        const TCheckedValue checked = CheckSettingValue(*row, c.Typed);
        if (c.Stored != nullptr) {
            EXPECT_EQ(checked.Error, "");
            EXPECT_EQ(checked.Value, c.Stored);
        } else {
            EXPECT_EQ(checked.Error.rfind(std::string(c.Name) + " must ", 0), 0u) << checked.Error;
        }
    }
}

TEST(SettingsTable, TheBackendIsCalDAVOnlyWhenItSaysSo) {
    // Only CalDAV in some letter case counts; a longer name does not.
    for (const auto& [backend, calDAV] : std::initializer_list<std::pair<const char*, bool>>{
             {"", false}, {"Wunderlist", false}, {"caldav", true}, {"CALDAV", true}, {"CalDAV2", false}}) {
        TCloudSettings cloud;
        cloud.Backend = backend;
        EXPECT_EQ(IsCalDAVBackend(cloud), calDAV) << backend;
    }
}

// A stored number outside its row's range reads as the default: for the port, a larger number would
// be cut to another port.
TEST(SettingsTable, AStoredNumberOutsideItsRangeReadsAsTheDefault) {
    const struct {
        const char* Line;
        std::int32_t TSettings::*Field;
        std::int32_t Read;
    } cases[] = {
        {"[Service]\r\nSyncSeconds=60", &TSettings::SyncSeconds, 60},
        {"[Service]\r\nSyncSeconds=$3C", &TSettings::SyncSeconds, 60},
        {"[Service]\r\nSyncSeconds=4", &TSettings::SyncSeconds, 300},
        {"[Service]\r\nSyncSeconds=86401", &TSettings::SyncSeconds, 300},
        {"[Service]\r\nSyncSeconds=-1", &TSettings::SyncSeconds, 300},
        {"[Service]\r\nSyncSeconds=soon", &TSettings::SyncSeconds, 300},
        {"[Wunderlist]\r\nPort=65535", &TSettings::Port, 65535},
        {"[Wunderlist]\r\nPort=70000", &TSettings::Port, 1218},
        {"[Wunderlist]\r\nPort=0", &TSettings::Port, 1218},
        {"[Wunderlist]\r\nPort=-80", &TSettings::Port, 1218},
    };
    // Values out of range, negatives and non-numbers read as the default: 300 for SyncSeconds and
    // 1218 for Port. $3C is hexadecimal for 60 and is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        TSandbox box;
        box.WriteFile("data/Settings.cfg", std::string(c.Line) + "\r\n");
        TSettings s{};
        LoadSettings(s);
        EXPECT_EQ(s.*c.Field, c.Read);
    }
}

TEST(AuthCode, ScramblingIsRandomButRoundTrips) {
    const std::string codes[] = {"", "a", "0123456789abcdef0123", std::string(31, 'z')};
    for (const auto& code : codes) {
        const std::string a = EncodeAuthCode(code);
        const std::string b = EncodeAuthCode(code);
        EXPECT_EQ(a.size(), 64u);
        EXPECT_EQ(DecodeAuthCode(a), code);
        EXPECT_EQ(DecodeAuthCode(b), code);
        // Below 30 characters enough random filler remains that two encodings must differ; a
        // longer code leaves so little that they could match by chance.
        if (code.size() < 30) {
            EXPECT_NE(a, b) << "filler is random";
        }
        // Stored digits are upper case, yet lower case must decode as well.
        std::string lower = a;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(DecodeAuthCode(lower), code) << "either letter case decodes";
    }
}

TEST(AuthCode, UndecodableTextGivesEmptyCode) {
    std::string bad = EncodeAuthCode("abc");
    // G is no hexadecimal digit, so the whole text is refused.
    bad[10] = 'G';
    EXPECT_EQ(DecodeAuthCode(bad), "");
    EXPECT_EQ(DecodeAuthCode(std::string(64, '0')), "") << "no end marker";
    // Text far shorter than 64 digits also gives an empty code.
    EXPECT_EQ(DecodeAuthCode("00"), "");
}

} // namespace
} // namespace kelvora::test
