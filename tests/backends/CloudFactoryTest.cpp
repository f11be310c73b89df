#include "backends/CloudFactory.h"

#include "cloud/Wunderlist.h"
#include "common/CloudSim.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

// The settings' code goes to the Wunderlist-style API of the "Cloud" section, which the client
// synchronises with once while it is made; the caller's first Sync is the second on the wire.
TEST(CloudFactory, MakesTheWunderlistClientWithTheSettingsCode) {
    CloudSim sim;
    TSettings settings;
    settings.AuthCode = "goodcode";
    const std::unique_ptr<TCloudBackend> client = MakeCloudBackend(settings, sim.CloudSettings());
    ASSERT_NE(dynamic_cast<TWunderlist*>(client.get()), nullptr);
    std::vector<SimRequest> requests = sim.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Method + " " + requests.front().Target, "POST /oauth/access_token");
    EXPECT_NE(requests.front().Body.find(R"("code":"goodcode")"), std::string::npos);
    EXPECT_FALSE(client->Lists().empty());

    sim.ClearRequests();
    EXPECT_EQ(client->Sync().Code, 200);
    requests = sim.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Method + " " + requests.front().Target, "POST /oauth/access_token");
}

} // namespace
} // namespace kelvora::test
