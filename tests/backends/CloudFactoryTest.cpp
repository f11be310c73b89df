/*
 * Tests how the cloud factory picks a client from the "Backend" setting, what the Wunderlist-style
 * client sends to a simulated cloud, and how a connection-test result is turned into text. The
 * factory tests build real clients. The text test runs a table of hand-made TCloudTest values
 * through CloudTestText. The last test runs TestCloudConnection against TCloudSim, once with a
 * code the simulation accepts and once with one it refuses.
 */
#include "backends/CloudFactory.h"

#include "caldav/CalDAV.h"
#include "cloud/Wunderlist.h"
#include "common/CloudSim.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

// The settings' code goes to the Wunderlist-style API of the "Cloud" section, which the client
// synchronises with once while it is made; the caller's first Sync is the second on the wire.
TEST(CloudFactory, MakesTheWunderlistClientWithTheSettingsCode) {
    TCloudSim sim;
    TSettings settings;
    settings.AuthCode = "goodcode";
    const std::unique_ptr<TCloudBackend> client = MakeCloudBackend(settings, sim.CloudSettings());
    ASSERT_NE(dynamic_cast<TWunderlist*>(client.get()), nullptr);
    // The simulation records each request, so these are only the ones the constructor sent: the
    // token exchange must come first and carry the settings' code in its JSON body.
    std::vector<TSimRequest> requests = sim.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Method + " " + requests.front().Target, "POST /oauth/access_token");
    EXPECT_NE(requests.front().Body.find(R"("code":"goodcode")"), std::string::npos);
    // The lists are filled already, by the synchronisation done during construction.
    EXPECT_FALSE(client->Lists().empty());

    // Clearing the record leaves only the caller's Sync to check, and that Sync again begins with
    // the token exchange.
    sim.ClearRequests();
    EXPECT_EQ(client->Sync().Code, 200);
    requests = sim.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Method + " " + requests.front().Target, "POST /oauth/access_token");
}

// A CalDAV back-end makes no request until its first Sync; a Backend naming neither is refused.
TEST(CloudFactory, TheBackendSettingChoosesTheClient) {
    TSandbox box;
    TSettings settings;
    for (const char* backend : {"CalDAV", "caldav"}) {
        TCloudSettings cloud;
        cloud.Backend = backend;
        // Construction succeeds with this address because a CalDAV client sends nothing before
        // Sync.
        cloud.CalDAVURL = "https://127.0.0.1:1/dav/";
        EXPECT_NE(dynamic_cast<TCalDAV*>(MakeCloudBackend(settings, cloud).get()), nullptr) << backend;
    }
    TCloudSettings unknown;
    unknown.Backend = "WebDAV";
    // Any other name, such as "WebDAV", makes the factory throw.
    EXPECT_THROW(MakeCloudBackend(settings, unknown), std::invalid_argument);
}

// Each case is {Ok, {Process, Code, Text}, lists as {ID, Title}}. Success gives a count with
// "list" or "lists", then one "ID Title" line each, with an escape byte shown as %1B and a newline
// as %0A. Failure quotes the step, prints the code unless the text already begins with an HTTP
// status line, shows "(no answer)" for empty text, and drops the "at" part when there is no step.
TEST(CloudFactory, TheConnectionTestTellsTheListsOrTheFailingStep) {
    const struct {
        const char* Name;
        TCloudTest Test;
        const char* Text;
    } cases[] = {
        {"lists",
         {true, {"Sync", 200, "HTTP/1.1 200 OK"}, {{3, "Work"}, {7, "Home"}}},
         "2 lists found:\n3 Work\n7 Home"},
        {"one list", {true, {}, {{1, "Inbox"}}}, "1 list found:\n1 Inbox"},
        {"none", {true, {}, {}}, "0 lists found."},
        {"a title that would steer a terminal",
         {true, {}, {{1, "a\x1b[2Jb\nc"}}},
         "1 list found:\n1 a%1B[2Jb%0Ac"},
        {"a status line",
         {false, {"PROPFIND Lists", 401, "HTTP/1.1 401 Unauthorized"}, {}},
         "The connection failed at \"PROPFIND Lists\": HTTP/1.1 401 Unauthorized"},
        {"the transport's message",
         {false, {"REPORT Tasks: Home", -1, "Connection refused"}, {}},
         "The connection failed at \"REPORT Tasks: Home\": -1 Connection refused"},
        {"no answer at all",
         {false, {"Authentication", -1, ""}, {}},
         "The connection failed at \"Authentication\": -1 (no answer)"},
        {"the client's own step",
         {false, {"GET Lists", 900, "bad JSON"}, {}},
         "The connection failed at \"GET Lists\": 900 bad JSON"},
        {"no step", {false, {"", -1, "no back-end"}, {}}, "The connection failed: -1 no back-end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CloudTestText(c.Test), c.Text) << c.Name;
}

TEST(CloudFactory, TheConnectionTestOnTheSimulatedCloud) {
    TCloudSim sim;
    TSettings settings;
    settings.AuthCode = "goodcode";
    const TCloudTest good = TestCloudConnection(settings, sim.CloudSettings());
    EXPECT_TRUE(good.Ok);
    EXPECT_EQ(good.Lists.size(), 3u);
    settings.AuthCode = "badcode";
    const TCloudTest refused = TestCloudConnection(settings, sim.CloudSettings());
    EXPECT_FALSE(refused.Ok);
    // The simulated token exchange answers a refused code with 400.
    EXPECT_EQ(refused.Result.Code, 400);
    EXPECT_TRUE(refused.Lists.empty());
}

} // namespace
} // namespace kelvora::test
