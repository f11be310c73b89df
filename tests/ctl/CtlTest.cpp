// kelvoractl as a user runs it: the real program, its exit codes and its two output streams.
#include "CtlSupport.h"
#include "common/CloudSim.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "common/ServiceProcess.h"
#include "platform/BuiltinServiceManager.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/Settings.h"
#include "symcon/PhpLibrary.h"
#include "symcon/SymconInstaller.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <unistd.h>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Every verb that reports the service state prints one installed line and then one running line,
// each ending in a newline.
const std::string Installed = "Kelvora is installed\n";
const std::string NotInstalled = "Kelvora is not installed\n";
const std::string Running = "Kelvora is running\n";
const std::string NotRunning = "Kelvora is not running\n";
// The single line on standard error when install, start or uninstall is refused.
const std::string Failed = "Operation failed...\n";
// A minimal raw request. The running service answers it with a 200 status line, which shows that
// it listens on the configured port.
const std::string AliveRequest = "GET / HTTP/1.1\r\nHost: kelvora\r\n\r\n";

// Each test gets its own sandbox, and a builtin service manager whose registrations live in the
// sandbox's services directory.
class CtlTest : public ::testing::Test {
protected:
    // FBox is declared before FManager, so it is constructed first and its Path is usable in this
    // initializer.
    CtlTest() : FManager(FBox.Path("services")) {}
    // Runs at the end of every test, including one that failed after starting the service.
    ~CtlTest() override { KillServiceProcess(FManager, "KelvoraService"); }

    // The sandbox directories are always passed to the real binary, so it never touches data
    // outside the sandbox.
    TCtlResult Ctl(std::vector<std::string> Args, const std::string& Input = {},
                   std::map<std::string, std::string> Env = {}) {
        // map::emplace leaves an existing key alone, so a caller's own value for these variables
        // wins over the sandbox's.
        Env.emplace("KELVORA_DATA_DIR", FBox.DataDir());
        Env.emplace("KELVORA_SERVICE_DIR", FBox.Path("services"));
        return RunCtl(std::move(Args), std::move(Env), Input);
    }

    // The test writes the settings text exactly as given; every test here uses CRLF line endings
    // in it.
    void WriteSettings(const std::string& Text) { FBox.WriteFile("data/Settings.cfg", Text); }
    std::string SettingsText() { return FBox.ReadFile("data/Settings.cfg"); }

    TSandbox FBox;
    TBuiltinServiceManager FManager;
};

TEST_F(CtlTest, UsageAndHelp) {
    const TCtlResult bare = Ctl({});
    EXPECT_EQ(bare.Exit, 2);
    EXPECT_EQ(bare.Out, "");
    EXPECT_EQ(bare.Err.rfind("Usage: kelvoractl VERB", 0), 0u);

    const TCtlResult help = Ctl({"--help"});
    EXPECT_EQ(help.Exit, 0);
    EXPECT_EQ(help.Out, bare.Err);

    const TCtlResult unknown = Ctl({"frobnicate"});
    EXPECT_EQ(unknown.Exit, 2);
    EXPECT_EQ(unknown.Err, "kelvoractl: unknown verb \"frobnicate\"\nTry 'kelvoractl --help'.\n");

    // Each verb must have its own help starting with "Usage: kelvoractl VERB", and the top-level
    // help must list each verb indented by two spaces.
    for (const char* verb : {"status", "install", "uninstall", "start", "stop", "settings", "clean-now",
                             "autoinclude", "test-port", "test-ssl", "log", "authorize"}) {
        SCOPED_TRACE(verb);
        const TCtlResult verbHelp = Ctl({verb, "--help"});
        EXPECT_EQ(verbHelp.Exit, 0);
        EXPECT_EQ(verbHelp.Out.rfind(std::string("Usage: kelvoractl ") + verb, 0), 0u) << verbHelp.Out;
        EXPECT_NE(help.Out.find(std::string("  ") + verb), std::string::npos);
    }

    const struct {
        std::vector<std::string> Args;
        std::string Err;
    } wrong[] = {
        {{"status", "now"}, "kelvoractl: status: takes no arguments\nTry 'kelvoractl status --help'.\n"},
        {{"start", "now"}, "kelvoractl: start: takes no arguments\nTry 'kelvoractl start --help'.\n"},
        {{"log", "--tail"}, "kelvoractl: log: unknown argument \"--tail\"\nTry 'kelvoractl log --help'.\n"},
        {{"autoinclude"},
         "kelvoractl: autoinclude: needs one of on, off, status\nTry 'kelvoractl autoinclude "
         "--help'.\n"},
        {{"settings", "show"},
         "kelvoractl: settings: unknown argument \"show\"\nTry 'kelvoractl settings --help'.\n"},
        {{"test-port", "1", "2"},
         "kelvoractl: test-port: takes at most one port\nTry 'kelvoractl test-port --help'.\n"},
    };
    // Each misuse exits 2 and prints the reason followed by a hint that names that verb's help.
    for (const auto& w : wrong) {
        const TCtlResult result = Ctl(w.Args);
        EXPECT_EQ(result.Exit, 2) << w.Args[0];
        EXPECT_EQ(result.Err, w.Err);
    }
}

TEST_F(CtlTest, TheServiceFromInstallToUninstall) {
    const std::uint16_t port = FreePort();
    // Only the port is set; a free port keeps the service's listener from clashing with other
    // processes.
    WriteSettings("[Wunderlist]\r\nPort=" + std::to_string(port) + "\r\n");

    const TCtlResult missing = Ctl({"status"});
    // A service that was never installed gives exit code 4 and both negative lines.
    EXPECT_EQ(missing.Exit, 4);
    EXPECT_EQ(missing.Out, NotInstalled + NotRunning);

    const TCtlResult install = Ctl({"install"});
    EXPECT_EQ(install.Exit, 0) << install.Err;
    EXPECT_EQ(install.Out, Installed + NotRunning);
    EXPECT_EQ(install.Err, "");
    const auto registration = FManager.ReadRegistration("KelvoraService");
    ASSERT_TRUE(registration);
    // The registered binary path is the service executable in double quotes.
    EXPECT_EQ(registration->BinaryPath, "\"" + std::string(KELVORA_EXE) + "\"");
    EXPECT_EQ(registration->Description, "Wunderlist data provider");
    EXPECT_EQ(registration->DataDir, FBox.DataDir());

    const TCtlResult again = Ctl({"install"});
    // A second install is refused with exit 1, yet it still prints the current state. Status of an
    // installed but stopped service then exits 3.
    EXPECT_EQ(again.Exit, 1);
    EXPECT_EQ(again.Err, Failed);
    EXPECT_EQ(again.Out, Installed + NotRunning);
    EXPECT_EQ(Ctl({"status"}).Exit, 3);

    const TCtlResult start = Ctl({"start"});
    EXPECT_EQ(start.Exit, 0) << start.Err;
    EXPECT_EQ(start.Out, Installed + Running);
    // After start, the service must answer the raw request on the configured port.
    EXPECT_NE(Exchange("127.0.0.1", port, AliveRequest).find("200 Kelvora: 200 OK"), std::string::npos);
    const TCtlResult startAgain = Ctl({"start"});
    EXPECT_EQ(startAgain.Exit, 1);
    EXPECT_EQ(startAgain.Err, Failed);
    EXPECT_EQ(startAgain.Out, Installed + Running);
    const TCtlResult status = Ctl({"status"});
    EXPECT_EQ(status.Exit, 0);
    EXPECT_EQ(status.Out, Installed + Running);

    const TCtlResult portCheck = Ctl({"test-port"});
    // test-port refuses while the service runs and prints nothing on standard output.
    EXPECT_EQ(portCheck.Exit, 1);
    EXPECT_EQ(portCheck.Err, "Please stop service for port check\n");
    EXPECT_EQ(portCheck.Out, "");

    const TCtlResult stop = Ctl({"stop"});
    EXPECT_EQ(stop.Exit, 0) << stop.Err;
    EXPECT_EQ(stop.Out, Installed + NotRunning);
    // "(connection refused)" is what Exchange returns when nothing listens on the port.
    EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
    const TCtlResult stopAgain = Ctl({"stop"});
    EXPECT_EQ(stopAgain.Exit, 0);
    EXPECT_EQ(stopAgain.Err, "");

    ASSERT_EQ(Ctl({"start"}).Exit, 0);
    const TCtlResult uninstall = Ctl({"uninstall"});
    EXPECT_EQ(uninstall.Exit, 0) << uninstall.Err;
    EXPECT_EQ(uninstall.Out, NotInstalled + NotRunning);
    EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
    const TCtlResult uninstallAgain = Ctl({"uninstall"});
    EXPECT_EQ(uninstallAgain.Exit, 1);
    EXPECT_EQ(uninstallAgain.Err, Failed);
}

TEST_F(CtlTest, SettingsAreShownMaskedAndChangedOnlyWhenEveryValueIsGood) {
    WriteSettings("; kept comment\r\n[Wunderlist]\r\nPort=1218\r\nAuthCode=secretcode\r\n[Cloud]\r\n"
                  "ClientID=0123\r\nClientSecret=verysecret\r\n");
    const TCtlResult shown = Ctl({"settings"});
    EXPECT_EQ(shown.Exit, 0);
    // The display lists every section and key in a fixed order, fills in defaults for keys missing
    // from the file and uses LF endings. Each secret is replaced by eight asterisks, whatever its
    // length.
    EXPECT_EQ(shown.Out,
              "[Wunderlist]\nPort=1218\nAuthCode=********\nLogSize=14\n[Purgelot]\nMode=0\n"
              "Time=00:00\nCron=\nLists=\n[Cloud]\nBackend=\nClientID=0123\nClientSecret=********\nAPIHost=\n"
              "AuthHost=\nAuthorizeHost=\nRedirectURI=\nCAFile=\n[CalDAV]\nURL=\nUser=\nPassword=\nCAFile=\n"
              "[Symcon]\nDir=\n[Service]\nSyncSeconds=300\n");
    // No fragment of either secret value may appear in the display.
    EXPECT_EQ(shown.Out.find("secret"), std::string::npos);

    const std::string before = SettingsText();
    const struct {
        std::string Arg;
        std::string Reason;
    } bad[] = {
        {"port=2147483648", "Port must be a whole number from 1 to 65535, not \"2147483648\""},
        {"Port=12ab", "Port must be a whole number from 1 to 65535, not \"12ab\""},
        // A larger number would be cut to another port.
        {"Port=70000", "Port must be a whole number from 1 to 65535, not \"70000\""},
        {"Port=0", "Port must be a whole number from 1 to 65535, not \"0\""},
        {"LogSize=31", "LogSize must be a whole number of days from 1 to 30, not \"31\""},
        {"LogSize=0", "LogSize must be a whole number of days from 1 to 30, not \"0\""},
        {"Mode=3", "Mode must be 0, 1, 2, off, time or cron, not \"3\""},
        {"Time=24:00", "Time must be a time of day as HH:MM, not \"24:00\""},
        {"Time=7.30", "Time must be a time of day as HH:MM, not \"7.30\""},
        {"Time=07:3", "Time must be a time of day as HH:MM, not \"07:3\""},
        {"Cron=* * * *", "Cron \"* * * *\" is no cron expression: "},
        {"Cron=1-x * * * *", "Cron \"1-x * * * *\" is no cron expression: "},
        {"Cron=/0 * * * *", "Cron \"/0 * * * *\" is no cron expression: Division by zero"},
        {"Cron=61 * * * *",
         "Cron \"61 * * * *\" never runs as meant: the minutes field allows 0 to 59, not \"61\""},
        {"Cron=0 12 * * 0",
         "Cron \"0 12 * * 0\" never runs as meant: the weekdays field allows 1 (Monday) to 7 "
         "(Sunday) and the names Mo to Su, not \"0\""},
        {"AuthCode=two\nlines", "AuthCode must not contain control characters or line breaks"},
        {"Backend=WebDAV", "Backend must be empty, Wunderlist or CalDAV, not \"WebDAV\""},
        {"CalDAVURL=dav.example/", "CalDAVURL must be an http or https address, not \"dav.example/\""},
        {"CalDAVPassword=a\tb", "CalDAVPassword must not contain control characters or line breaks"},
        {"SyncSeconds=2", "SyncSeconds must be a whole number of seconds from 5 to 86400, not \"2\""},
        {"Color=blue", "unknown setting \"Color\""},
        {"Port", "\"Port\" is not KEY=VALUE"},
    };
    // Each bad value is paired with a valid Port=1300. The whole set is refused, and the file
    // stays byte for byte as it was.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Arg);
        const TCtlResult result = Ctl({"settings", "set", "Port=1300", b.Arg});
        EXPECT_EQ(result.Exit, 2);
        // Only the start of the message is fixed. Entries whose reason ends in ": " leave the
        // parser's own detail open, except the division-by-zero case.
        EXPECT_EQ(result.Err.rfind("kelvoractl: settings: " + b.Reason, 0), 0u) << result.Err;
        EXPECT_NE(result.Err.find("kelvoractl: settings: nothing was changed\n"), std::string::npos);
        EXPECT_EQ(SettingsText(), before);
    }

    // Key names match regardless of case (PORT, logsize, backend). Values are normalized:
    // Time=7:05 is stored as "07:05:00", "1, 2,\n3" as "1,2,3", and caldav as "CalDAV".
    const TCtlResult set =
        Ctl({"settings", "set", "PORT=1300", "logsize=30", "Mode=cron", "Time=7:05", "Cron=*/5 8-17 * * 1-5",
             "Lists=1, 2,\n3", "AuthCode=newcode", "ClientSecret=other", "APIHost=api.example:8443",
             "Dir=/opt/ips", "backend=caldav", "CalDAVURL=https://dav.example/anna/", "CalDAVUser=anna",
             "CalDAVPassword=davsecret", "CalDAVCAFile=/etc/dav.pem", "SyncSeconds=60"});
    EXPECT_EQ(set.Exit, 0) << set.Err;
    EXPECT_EQ(set.Err, "Settings saved.\n");
    TSettings settings{};
    LoadSettings(settings);
    EXPECT_EQ(settings.Port, 1300);
    EXPECT_EQ(settings.LogSize, 30);
    EXPECT_EQ(settings.CleanerMode, cmCron);
    EXPECT_EQ(settings.CleanerTime, "07:05:00");
    EXPECT_EQ(settings.CleanerCron, "*/5 8-17 * * 1-5");
    EXPECT_EQ(settings.CleanerLists, "1,2,3");
    EXPECT_EQ(settings.AuthCode, "newcode");
    const TCloudSettings cloud = LoadCloudSettings();
    // ClientID was not named in the set and keeps its earlier value. Only the keys given are
    // changed.
    EXPECT_EQ(cloud.ClientID, "0123");
    EXPECT_EQ(cloud.ClientSecret, "other");
    EXPECT_EQ(cloud.APIHost, "api.example:8443");
    EXPECT_EQ(cloud.Backend, "CalDAV");
    EXPECT_EQ(cloud.CalDAVURL, "https://dav.example/anna/");
    EXPECT_EQ(cloud.CalDAVUser, "anna");
    EXPECT_EQ(cloud.CalDAVPassword, "davsecret");
    EXPECT_EQ(cloud.CalDAVCAFile, "/etc/dav.pem");
    EXPECT_EQ(settings.SyncSeconds, 60);
    EXPECT_EQ(LoadSymconDir(), "/opt/ips");
    const TCtlResult shownAgain = Ctl({"settings"});
    EXPECT_EQ(shownAgain.Out.find("secret"), std::string::npos) << shownAgain.Out;
    // The CalDAV section shows the stored address and user while masking the password.
    EXPECT_NE(shownAgain.Out.find("[CalDAV]\nURL=https://dav.example/anna/\nUser=anna\nPassword=********\n"),
              std::string::npos);
    // The leading comment line survives the save.
    EXPECT_EQ(SettingsText().rfind("; kept comment\r\n", 0), 0u);
    // The authorization code is stored scrambled, never as typed.
    EXPECT_EQ(SettingsText().find("newcode"), std::string::npos);

    // Mode names also match regardless of case.
    EXPECT_EQ(Ctl({"settings", "set", "Mode=Off"}).Exit, 0);
    LoadSettings(settings);
    EXPECT_EQ(settings.CleanerMode, cmOff);
}

// The help is made from the settings table: every key there is named, with the secrets that "-"
// reads from standard input.
TEST_F(CtlTest, SettingsHelpNamesEveryKeyOfTheTable) {
    const TCtlResult help = Ctl({"settings", "--help"});
    EXPECT_EQ(help.Exit, 0);
    for (const TSettingRow& row : SettingRows()) {
        // A key must follow "\n  " directly, or after other names each followed by ", ". It must
        // end with a comma, space or newline. A name such as CAFile therefore does not count when
        // it occurs only inside CalDAVCAFile.
        const std::regex named("\n  ([A-Za-z]+, )*" + std::string(row.Name) + "(,| |\n)");
        EXPECT_TRUE(std::regex_search(help.Out, named)) << row.Name;
        EXPECT_NE(help.Out.find(row.Help), std::string::npos) << row.Name;
    }
    EXPECT_NE(help.Out.find("AuthCode=-, ClientSecret=- and CalDAVPassword=- read"), std::string::npos)
        << help.Out;
}

// A secret typed as an argument shows in ps and in the shell's history.
TEST_F(CtlTest, SecretsCanComeFromStandardInput) {
    WriteSettings("[Wunderlist]\r\nPort=1218\r\nAuthCode=oldcode\r\n[Cloud]\r\nClientSecret=oldsecret\r\n");
    const std::string before = SettingsText();
    // Two keys ask for standard input but only one line is given. Lines are taken in argument
    // order, so AuthCode is the key left without a line, and nothing is changed.
    const TCtlResult missing = Ctl({"settings", "set", "ClientSecret=-", "AuthCode=-"}, "onlyone\n");
    EXPECT_EQ(missing.Exit, 2);
    EXPECT_EQ(missing.Err, "kelvoractl: settings: no line on standard input for AuthCode\n"
                           "kelvoractl: settings: nothing was changed\n");
    EXPECT_EQ(SettingsText(), before);

    const TCtlResult set =
        Ctl({"settings", "set", "ClientSecret=-", "Port=1300", "AuthCode=-", "CalDAVPassword=-"},
            "newsecret\r\nnewcode\ndav pass\n");
    EXPECT_EQ(set.Exit, 0) << set.Err;
    TSettings settings{};
    LoadSettings(settings);
    EXPECT_EQ(settings.AuthCode, "newcode");
    EXPECT_EQ(settings.Port, 1300);
    EXPECT_EQ(LoadCloudSettings().ClientSecret, "newsecret");
    EXPECT_EQ(LoadCloudSettings().CalDAVPassword, "dav pass");
}

TEST_F(CtlTest, ChangedSettingsWhileTheServiceRunsAskForARestart) {
    WriteSettings("[Wunderlist]\r\nPort=" + std::to_string(FreePort()) + "\r\n");
    ASSERT_EQ(Ctl({"install"}).Exit, 0);
    ASSERT_EQ(Ctl({"start"}).Exit, 0);
    const TCtlResult set = Ctl({"settings", "set", "LogSize=7"});
    EXPECT_EQ(set.Exit, 0);
    // Saving while the service runs adds a restart notice on standard error; the exit code is
    // still 0.
    EXPECT_EQ(set.Err, "Settings saved.\n* Service needs to be restarted to apply new settings\n");
}

TEST_F(CtlTest, CleanNowSyncsAndDeletesTheCompletedTasks) {
    TCloudSim sim;
    const TCloudSettings cloud = sim.CloudSettings();
    // The settings point the cloud client at the simulator's hosts and make it trust the
    // simulator's CA file.
    const std::string cloudSection = "[Cloud]\r\nClientID=" + cloud.ClientID +
                                     "\r\nClientSecret=" + cloud.ClientSecret +
                                     "\r\nAPIHost=" + cloud.APIHost + "\r\nAuthHost=" + cloud.AuthHost +
                                     "\r\nCAFile=" + cloud.CAFile + "\r\n";
    // The test expects the simulator to reject "badcode". Progress and the error both go to
    // standard error, and standard output stays empty.
    WriteSettings("[Wunderlist]\r\nAuthCode=badcode\r\n" + cloudSection);
    const TCtlResult refused = Ctl({"clean-now"});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(refused.Err,
              "Syncing with Wunderlist...\nWunderlist Error: Wunderlist returned a bad request. This "
              "could mean a bad login. Please check your uthentification code.\n");

    WriteSettings("[Wunderlist]\r\nAuthCode=goodcode\r\n[Purgelot]\r\nLists=2,1\r\n" + cloudSection);
    const TCtlResult cleaned = Ctl({"clean-now"});
    EXPECT_EQ(cleaned.Exit, 0) << cleaned.Err;
    // The only task reported deleted goes to standard output; the progress lines go to standard
    // error. Afterwards the simulator holds three tasks.
    EXPECT_EQ(cleaned.Out, "Deleted task 103 of list 1: Bread\n");
    EXPECT_EQ(cleaned.Err, "Syncing with Wunderlist...\nDone\n");
    EXPECT_EQ(sim.State()["tasks"].size(), 3u);

    // An injected 503 on the list request makes the sync fail. Only the start of the message is
    // fixed, and the status code must appear somewhere in it.
    sim.AddFault(R"({"method":"GET","path":"/api/v1/lists","status":503,"reason":"Busy","times":0})");
    const TCtlResult failing = Ctl({"clean-now"});
    EXPECT_EQ(failing.Exit, 1);
    EXPECT_EQ(failing.Err.rfind(
                  "Syncing with Wunderlist...\nWunderlist Error: Wunderlist returned an Error: \n", 0),
              0u)
        << failing.Err;
    EXPECT_NE(failing.Err.find("503"), std::string::npos) << failing.Err;
}

TEST_F(CtlTest, AutoincludeSwitchesTheIncludeBlock) {
    const TCtlResult noSymcon = Ctl({"autoinclude", "status"});
    // With neither the named service nor a Dir setting, autoinclude cannot find the script
    // directory and exits 1.
    EXPECT_EQ(noSymcon.Exit, 1);
    EXPECT_EQ(
        noSymcon.Err,
        "kelvoractl: autoinclude: IP-Symcon was not found (no service \"IPSServer\" and no setting Dir)\n");

    WriteSettings("[Symcon]\r\nDir=" + FBox.Path("ips") + "\r\n");
    // The empty .keep file creates the scripts directory without the include script. This makes
    // "on" fail for want of that script, not of the directory.
    FBox.WriteFile("ips/scripts/.keep", "");
    const TCtlResult noFile = Ctl({"autoinclude", "on"});
    EXPECT_EQ(noFile.Exit, 1);
    EXPECT_EQ(noFile.Err, "kelvoractl: autoinclude: IP-Symcon's script " +
                              FBox.Path("ips/scripts/__autoinclude.inc.php") + " does not exist\n");

    // A minimal script with CRLF endings to which the include block is added.
    FBox.WriteFile("ips/scripts/__autoinclude.inc.php", "<?\r\n?>\r\n");
    const struct {
        const char* Arg;
        const char* Out;
        bool Present;
    } steps[] = {
        {"status", "Autoinclude is off\n", false}, {"on", "Autoinclude is on\n", true},
        {"ON", "Autoinclude is on\n", true},       {"status", "Autoinclude is on\n", true},
        {"off", "Autoinclude is off\n", false},    {"status", "Autoinclude is off\n", false},
    };
    // Each step checks the printed state and whether the script refers to the library. "status"
    // never changes the file, and "ON" works like "on".
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Arg);
        const TCtlResult result = Ctl({"autoinclude", step.Arg});
        EXPECT_EQ(result.Exit, 0) << result.Err;
        EXPECT_EQ(result.Out, step.Out);
        EXPECT_EQ(FBox.ReadFile("ips/scripts/__autoinclude.inc.php").find("__Nesko.inc.php") !=
                      std::string::npos,
                  step.Present);
    }
    // An argument other than on, off or status is a usage error.
    EXPECT_EQ(Ctl({"autoinclude", "maybe"}).Exit, 2);
    // The include block reads the library only when it is there; "on" wrote it, "off" leaves it.
    EXPECT_EQ(FBox.ReadFile("ips/scripts/__Nesko.inc.php"), std::string(NeskoIncResource()));

    // An ordinary user gets a clear refusal, and the file stays as it is.
    if (::geteuid() != 0 || !FileExists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run kelvoractl as another user";
    const std::string before = FBox.ReadFile("ips/scripts/__autoinclude.inc.php");
    // TCtlProcess is used directly because setpriv, not kelvoractl, is the program run. Ctl's
    // sandbox variables are therefore passed by hand. setpriv switches to uid and gid 65534 and
    // clears the supplementary groups.
    TCtlProcess user({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KelvoractlExe(),
                      "autoinclude", "on"},
                     {{"KELVORA_DATA_DIR", FBox.DataDir()}, {"KELVORA_SERVICE_DIR", FBox.Path("services")}});
    const TCtlResult asUser = user.Finish();
    EXPECT_EQ(asUser.Exit, 1);
    EXPECT_EQ(asUser.Err,
              "kelvoractl: autoinclude: IP-Symcon's scripts can be changed only with administrator "
              "rights (run it as root)\n");
    // The refused run must leave the script exactly as it was.
    EXPECT_EQ(FBox.ReadFile("ips/scripts/__autoinclude.inc.php"), before);
}

TEST_F(CtlTest, TestPortTellsWhetherThePortIsTaken) {
    // TPortBlocker keeps a port occupied for as long as it lives.
    TPortBlocker blocker;
    const TCtlResult busy = Ctl({"test-port", std::to_string(blocker.Port())});
    EXPECT_EQ(busy.Exit, 1);
    EXPECT_EQ(busy.Err, "Port is in use.\n");
    EXPECT_EQ(busy.Out, "");

    const TCtlResult free = Ctl({"test-port", std::to_string(FreePort())});
    EXPECT_EQ(free.Exit, 0);
    EXPECT_EQ(free.Out, "Port seems okay to me.\n");
    EXPECT_EQ(free.Err, "");

    // Without a port: the saved one.
    WriteSettings("[Wunderlist]\r\nPort=" + std::to_string(blocker.Port()) + "\r\n");
    // With no argument, the port comes from the saved settings, here the blocked one.
    EXPECT_EQ(Ctl({"test-port"}).Err, "Port is in use.\n");

    const TCtlResult typo = Ctl({"test-port", "12a"});
    // A port that is not a whole number is a usage error, with exit 2.
    EXPECT_EQ(typo.Exit, 2);
    EXPECT_EQ(typo.Err,
              "kelvoractl: test-port: '12a' is not a valid integer value\nTry 'kelvoractl test-port "
              "--help'.\n");
}

TEST_F(CtlTest, TestSslReportsTheLoadersOrTheLibrarysError) {
    const TCtlResult ok = Ctl({"test-ssl"});
    EXPECT_EQ(ok.Exit, 0);
    EXPECT_EQ(ok.Out, "SSL lib returned no errors.\n");

    // The libraries load, but the roots the cloud client is told to trust cannot be read.
    WriteSettings("[Cloud]\r\nCAFile=" + FBox.Path("missing.pem") + "\r\n");
    const TCtlResult roots = Ctl({"test-ssl"});
    // The libraries load, but reading the roots fails. Only the start of the message is fixed; the
    // library's own error text follows "error:".
    EXPECT_EQ(roots.Exit, 1);
    EXPECT_EQ(roots.Out, "");
    EXPECT_TRUE(roots.Err.starts_with("The CA file \"" + FBox.Path("missing.pem") +
                                      "\" (setting CAFile of section \"Cloud\") cannot be loaded: error:"))
        << roots.Err;
    // Empty settings ensure that the next case fails only on loading the libraries.
    WriteSettings("");

    ForceDirectories(FBox.Path("nossl"));
    // An empty library directory makes loading fail. The message is the loader's text for the path
    // inside that directory.
    const TCtlResult missing = Ctl({"test-ssl"}, {}, {{"KELVORA_SSL_LIB_DIR", FBox.Path("nossl")}});
    EXPECT_EQ(missing.Exit, 1);
    EXPECT_EQ(missing.Out, "");
    EXPECT_EQ(missing.Err, FBox.Path("nossl/") +
                               "libcrypto.so.3: cannot open shared object file: No such file or directory\n");
}

TEST_F(CtlTest, LogPrintsAndFollows) {
    // A missing log prints nothing and still exits 0.
    const TCtlResult empty = Ctl({"log"});
    EXPECT_EQ(empty.Exit, 0);
    EXPECT_EQ(empty.Out, "");

    // CRLF endings become LF on output. The test also expects the single non-ASCII byte to come
    // out as a two-byte sequence.
    FBox.WriteFile("data/Kelvora.log", "14.12.2026 10:00:00 ->   Service started\r\n"
                                       "14.12.2026 10:00:01 ->   Caf\xE9 list\r\n");
    const TCtlResult printed = Ctl({"log"});
    EXPECT_EQ(printed.Exit, 0);
    EXPECT_EQ(printed.Out,
              "14.12.2026 10:00:00 ->   Service started\n14.12.2026 10:00:01 ->   Caf\xC3\xA9 list\n");

    // --follow first prints the lines already in the log, then waits for more.
    TCtlProcess follow({KelvoractlExe(), "log", "--follow"}, {{"KELVORA_DATA_DIR", FBox.DataDir()}});
    EXPECT_EQ(follow.ReadOutLine(), "14.12.2026 10:00:00 ->   Service started");
    EXPECT_EQ(follow.ReadOutLine(), "14.12.2026 10:00:01 ->   Caf\xC3\xA9 list");
    WriteLog(LogFile(), "appended while following");
    // Ten seconds bound the wait for an appended line, instead of ReadOutLine's 30-second default.
    const auto appended = follow.ReadOutLine(10s);
    ASSERT_TRUE(appended);
    EXPECT_NE(appended->find("->   appended while following"), std::string::npos);
    // A cut rewrites the file without its oldest lines; what was printed is not printed again.
    const std::string text = FBox.ReadFile("data/Kelvora.log");
    // Dropping the first line, up to and including its CRLF, shortens the file. The next line read
    // must be the new one, not a repeat of older lines.
    FBox.WriteFile("data/Kelvora.log", text.substr(text.find("\r\n") + 2));
    WriteLog(LogFile(), "after the cut");
    const auto afterCut = follow.ReadOutLine(10s);
    ASSERT_TRUE(afterCut);
    EXPECT_NE(afterCut->find("->   after the cut"), std::string::npos);
    follow.Signal(SIGTERM);
    // Every printed line was already taken by ReadOutLine, so Finish finds nothing left in the
    // output buffer.
    EXPECT_EQ(follow.Finish(10s).Out, "");
}

// The page behind an address, and where it redirects to; the simulator's certificate is trusted.
struct TPage {
    // 0 when the transfer itself failed.
    long Status = 0;
    std::string Body;
    std::string Location;
};

// Returning the full byte count lets curl go on; returning less would make it abort the transfer.
std::size_t AppendTo(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    static_cast<std::string*>(Target)->append(Data, Size * Count);
    return Size * Count;
}

// Redirects are not followed, so a 302 response keeps its target in Location instead of being
// fetched.
TPage Fetch(const std::string& Url, const std::string& CaFile) {
    struct TCurlFree {
        void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
    };
    std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    TPage page;
    curl_easy_setopt(curl.get(), CURLOPT_URL, Url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, CaFile.c_str());
    // "*" makes curl ignore any proxy named in the environment, so requests reach the local
    // simulator directly.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &page.Body);
    // On a failed transfer, Status stays 0 and Location stays empty; the callers' status asserts
    // catch this.
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return page;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &page.Status);
    char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    page.Location = location != nullptr ? location : "";
    return page;
}

TEST_F(CtlTest, AuthorizeStoresTheCodeOfTheRedirect) {
    const TCtlResult unset = Ctl({"authorize"});
    EXPECT_EQ(unset.Exit, 1);
    // With no ClientID, authorize refuses before printing any address.
    EXPECT_EQ(unset.Err, "kelvoractl: authorize: the setting ClientID (section \"Cloud\") is empty\n");

    TCloudSim sim;
    const TCloudSettings cloud = sim.CloudSettings();
    WriteSettings("[Wunderlist]\r\nAuthCode=oldcode\r\n[Cloud]\r\nClientID=" + cloud.ClientID +
                  "\r\nAuthorizeHost=" + cloud.AuthorizeHost + "\r\nRedirectURI=" + cloud.RedirectURI +
                  "\r\n");

    // The user opens the address, allows the access and pastes where the browser was sent.
    TCtlProcess ctl({KelvoractlExe(), "authorize"}, {{"KELVORA_DATA_DIR", FBox.DataDir()}});
    // The first line authorize prints is the address to open.
    const auto address = ctl.ReadOutLine();
    ASSERT_TRUE(address);
    // The redirect address appears URL-encoded, and the state is 12 letters or digits at the very
    // end of the line.
    const std::regex form("https://" + cloud.AuthorizeHost +
                          "/oauth/authorize\\?client_id=" + cloud.ClientID +
                          "&redirect_uri=http%3A%2F%2Flocalhost%2Fredirect&state=([a-zA-Z0-9]{12})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*address, match, form)) << *address;
    const TPage consent = Fetch(*address, cloud.CAFile);
    ASSERT_EQ(consent.Status, 200) << consent.Body;
    std::smatch allow;
    ASSERT_TRUE(std::regex_search(consent.Body, allow, std::regex("<a id=\"allow\" href=\"([^\"]*)\">")));
    const TPage redirect = Fetch("https://" + cloud.AuthorizeHost + allow[1].str(), cloud.CAFile);
    ASSERT_EQ(redirect.Status, 302);
    // The redirect target is pasted as one line. Finish then closes input and collects the result.
    ctl.WriteIn(redirect.Location + "\n");
    const TCtlResult stored = ctl.Finish();
    EXPECT_EQ(stored.Exit, 0) << stored.Err;
    EXPECT_NE(stored.Err.find("The authorization code was stored.\n"), std::string::npos);
    TSettings settings{};
    LoadSettings(settings);
    // "goodcode" is the code the test expects from the simulator's redirect.
    EXPECT_EQ(settings.AuthCode, "goodcode");

    const struct {
        const char* Name;
        std::string Input; // "%s" stands for the state of the request
        int Exit;
        std::string Err;
        std::string Stored;
    } answers[] = {
        {"the bare code", "  barecode  ", 0, "The authorization code was stored.", "barecode"},
        {"a code followed by more", "http://localhost/redirect?state=%s&code=abc123&x=1", 0,
         "The authorization code was stored.", "abc123"},
        {"refused", "http://localhost/redirect?state=%s&error=access_denied&x=1", 1,
         "kelvoractl: authorize: the access was refused (access_denied); nothing was stored", "goodcode"},
        {"another request's answer", "http://localhost/redirect?state=AAAAAAAAAAAA&code=abc", 1,
         "kelvoractl: authorize: that address does not answer this request (its state is missing); nothing "
         "was "
         "stored",
         "goodcode"},
        {"the request itself", "https://x/oauth/authorize?state=%s", 1,
         "kelvoractl: authorize: that address carries no code yet; nothing was stored", "goodcode"},
        {"nothing", "", 1, "kelvoractl: authorize: no code was entered; nothing was stored", "goodcode"},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.Name);
        WriteSettings("[Wunderlist]\r\nAuthCode=goodcode\r\n[Cloud]\r\nClientID=" + cloud.ClientID +
                      "\r\nAuthorizeHost=" + cloud.AuthorizeHost + "\r\nRedirectURI=" + cloud.RedirectURI +
                      "\r\n");
        TCtlProcess answer({KelvoractlExe(), "authorize"}, {{"KELVORA_DATA_DIR", FBox.DataDir()}});
        const auto line = answer.ReadOutLine();
        ASSERT_TRUE(line);
        const std::string state = line->substr(line->size() - 12);
        std::string input = a.Input;
        // Only the first "%s" is replaced. Inputs without it, such as the foreign state, are sent
        // unchanged.
        if (const std::size_t at = input.find("%s"); at != std::string::npos)
            input.replace(at, 2, state);
        answer.WriteIn(input + "\n");
        const TCtlResult result = answer.Finish();
        EXPECT_EQ(result.Exit, a.Exit);
        EXPECT_NE(result.Err.find(a.Err + "\n"), std::string::npos) << result.Err;
        LoadSettings(settings);
        EXPECT_EQ(settings.AuthCode, a.Stored);
    }
}

} // namespace
} // namespace kelvora::test
