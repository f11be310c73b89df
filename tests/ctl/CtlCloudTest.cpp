// kelvoractl's cloud verbs against the real peers: the simulated Wunderlist-style cloud and Radicale.
#include "CtlSupport.h"
#include "common/CloudSim.h"
#include "common/DavServer.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Settings.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelvora::test {
namespace {

class CtlCloudTest : public ::testing::Test {
protected:
    // Runs kelvoractl with its data and service folders inside the sandbox, passing Input on
    // standard input.
    TCtlResult Ctl(std::vector<std::string> Args, const std::string& Input = {}) {
        return RunCtl(std::move(Args),
                      {{"KELVORA_DATA_DIR", FBox.DataDir()}, {"KELVORA_SERVICE_DIR", FBox.Path("services")}},
                      Input);
    }

    TSandbox FBox;
};

TEST_F(CtlCloudTest, TestCloudOnTheWunderlistStyleCloudPrintsTheListsOrTheFailingStep) {
    TCloudSim sim;
    const TCloudSettings cloud = sim.CloudSettings();
    // Sets each cloud value with a separate call and names the setting in the failure message.
    for (const auto& [name, value] :
         std::initializer_list<std::pair<std::string, std::string>>{{"ClientID", cloud.ClientID},
                                                                    {"ClientSecret", cloud.ClientSecret},
                                                                    {"APIHost", cloud.APIHost},
                                                                    {"AuthHost", cloud.AuthHost},
                                                                    {"CAFile", cloud.CAFile},
                                                                    {"AuthCode", "goodcode"}})
        ASSERT_EQ(Ctl({"settings", "set", name + "=" + value}).Exit, 0) << name;

    const TCtlResult good = Ctl({"test-cloud"});
    EXPECT_EQ(good.Exit, 0) << good.Err;
    // The lists the simulated cloud returns for the good code, one per line with its ID.
    EXPECT_EQ(good.Out, "3 lists found:\n1 Shopping\n2 Tom's list\n3 Work\n");
    EXPECT_EQ(good.Err, "");

    ASSERT_EQ(Ctl({"settings", "set", "AuthCode=badcode"}).Exit, 0);
    // A refused authentication prints nothing on standard output, exits with 1 and names the
    // failing step and its HTTP status line.
    const TCtlResult refused = Ctl({"test-cloud"});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(refused.Err, "The connection failed at \"Authentication\": HTTP/1.1 400 Bad Request\n");

    // A Backend somebody wrote into the file by hand that names no back-end.
    std::string file = FBox.ReadFile("data/Settings.cfg");
    // 9 is the length of "[Cloud]\r\n" (7 characters plus CR and LF), so the Backend line goes
    // right after the section header. The header exists because the settings set above wrote it;
    // without it, find would return npos and replace would throw std::out_of_range.
    file.replace(file.find("[Cloud]\r\n"), 9, "[Cloud]\r\nBackend=Wunderlst\r\n");
    FBox.WriteFile("data/Settings.cfg", file);
    const TCtlResult unknown = Ctl({"test-cloud"});
    EXPECT_EQ(unknown.Exit, 1);
    EXPECT_EQ(unknown.Err,
              "The connection failed: -1 The setting Backend (section \"Cloud\") is \"Wunderlst\"; "
              "it must be empty, Wunderlist or CalDAV.\n");
}

TEST_F(CtlCloudTest, CalDAVSettingsSetPrintAndTestCloudOnRadicale) {
    TRadicaleServer radicale;
    // The second calendar's name contains non-ASCII UTF-8 bytes. The third holds only events, and
    // since only two lists are expected, it is not listed.
    radicale.MakeCalendar("errands", "Errands");
    radicale.MakeCalendar("garden", "Garden \xF0\x9F\x8C\xB1");
    radicale.MakeCalendar("events", "Events", {"VEVENT"});

    // "-" for the password, with the real password given on standard input.
    const TCtlResult set =
        Ctl({"settings", "set", "Backend=caldav", "CalDAVURL=" + radicale.URL(radicale.HomePath()),
             "CalDAVUser=" + radicale.User(), "CalDAVPassword=-", "CalDAVCAFile=" + radicale.CAFile()},
            radicale.Password() + "\n");
    ASSERT_EQ(set.Exit, 0) << set.Err;
    const TCtlResult shown = Ctl({"settings"});
    // The printout uses plain LF line ends, writes the lower-case "caldav" as "CalDAV" and masks
    // the password.
    EXPECT_NE(shown.Out.find("[Cloud]\nBackend=CalDAV\n"), std::string::npos) << shown.Out;
    EXPECT_NE(shown.Out.find("[CalDAV]\nURL=" + radicale.URL(radicale.HomePath()) + "\nUser=" +
                             radicale.User() + "\nPassword=********\nCAFile=" + radicale.CAFile() + "\n"),
              std::string::npos)
        << shown.Out;
    EXPECT_EQ(shown.Out.find(radicale.Password()), std::string::npos);

    const TCtlResult good = Ctl({"test-cloud"});
    EXPECT_EQ(good.Exit, 0) << good.Err;
    // Each list with its ID, in ID order; the server decides which it names first.
    const std::regex lists("2 lists found:\n([12]) (.+)\n([12]) (.+)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_match(good.Out, found, lists)) << good.Out;
    EXPECT_EQ(found[1].str() + found[3].str(), "12");
    EXPECT_EQ(std::set<std::string>({found[2].str(), found[4].str()}),
              (std::set<std::string>{"Errands", "Garden \xF0\x9F\x8C\xB1"}));
    // The IDs it handed out are the ones the service will use.
    EXPECT_TRUE(FileExists(FBox.DataDir() + "CalDAV.ids"));
    // A second run prints the same output, so the IDs stored in CalDAV.ids stay the same.
    EXPECT_EQ(Ctl({"test-cloud"}).Out, good.Out);

    ASSERT_EQ(Ctl({"settings", "set", "CalDAVPassword=wrong"}).Exit, 0);
    const TCtlResult refused = Ctl({"test-cloud"});
    EXPECT_EQ(refused.Exit, 1);
    EXPECT_EQ(refused.Out, "");
    // rfind with position 0 checks that the error begins with this text.
    EXPECT_EQ(refused.Err.rfind("The connection failed at \"", 0), 0u) << refused.Err;
    EXPECT_NE(refused.Err.find(" 401 Unauthorized\n"), std::string::npos) << refused.Err;
    EXPECT_EQ(refused.Err.find("wrong"), std::string::npos) << "the password is never shown";

    // Nothing listens there any more: the transport's own message with -1.
    ASSERT_EQ(Ctl({"settings", "set", "CalDAVPassword=" + radicale.Password()}).Exit, 0);
    // With the server stopped, the error shows -1 after the step name.
    radicale.Stop();
    const TCtlResult down = Ctl({"test-cloud"});
    EXPECT_EQ(down.Exit, 1);
    EXPECT_NE(down.Err.find("\": -1 "), std::string::npos) << down.Err;
}

} // namespace
} // namespace kelvora::test
