/*
 * Tests the console's sign-in helpers. AuthResultOf is checked against redirect addresses,
 * AuthorizeURL and PercentEncode against exact strings, and MakeAuthState's length and character
 * frequencies against a seeded generator.
 */
#include "console/AuthBrowser.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace kelvora {
namespace {

// One address, the state expected in it, and the code or error that should come out, or nullopt.
struct ResultCase {
    const char* Address;
    const char* State;
    std::optional<std::string> Expected;
};

class AuthResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(AuthResultTest, TakesTheValueOnlyWithTheState) {
    const ResultCase& c = GetParam();
    EXPECT_EQ(AuthResultOf(c.Address, c.State), c.Expected) << c.Address;
}

// The last case shows that an empty expected state yields nothing, even though the address holds
// "state=" and a code.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AuthResultTest,
    ::testing::Values(
        // The code is cut at the next "&" and taken without percent-decoding.
        ResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&code=c0d%2Be&x=1", "Ab3x9Q1z0Z7k",
                   std::string("c0d%2Be")},
        ResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&code=last", "Ab3x9Q1z0Z7k",
                   std::string("last")},
        ResultCase{"http://localhost/redirect?code=abc&state=other", "Ab3x9Q1z0Z7k", std::nullopt},
        ResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&error=access_denied&more=1", "Ab3x9Q1z0Z7k",
                   std::string("access_denied")},
        // A code wins over an error; the state counts wherever it stands.
        ResultCase{"http://h/?error=e&code=c&s=Ab3x9Q1z0Z7k", "Ab3x9Q1z0Z7k", std::string("c")},
        ResultCase{"http://h/Ab3x9Q1z0Z7k?code=", "Ab3x9Q1z0Z7k", std::string("")},
        // The authorization request itself carries the state but neither word.
        ResultCase{"https://a/oauth/authorize?client_id=1&redirect_uri=x&state=Ab3x9Q1z0Z7k", "Ab3x9Q1z0Z7k",
                   std::nullopt},
        ResultCase{"http://h/?state=&code=x", "", std::nullopt}));

TEST(AuthorizeURLTest, JoinsHostClientRedirectAndState) {
    TCloudSettings cloud;
    cloud.AuthorizeHost = "auth.example.org:8443";
    cloud.RedirectURI = "http://www.example.org/cb?a=1 b";
    // The redirect URI is percent-encoded whole, its space as %20, while the host, client id and
    // state go in unchanged.
    EXPECT_EQ(AuthorizeURL(cloud, "0123456789abcdef0123", "aB3"),
              "https://auth.example.org:8443/oauth/authorize?client_id=0123456789abcdef0123"
              "&redirect_uri=http%3A%2F%2Fwww.example.org%2Fcb%3Fa%3D1%20b&state=aB3");
}

TEST(AuthorizeURLTest, PercentEncodesEveryByteButTheUnreserved) {
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    // Bytes outside ASCII are encoded one at a time: the two UTF-8 bytes C3 and BC become %C3%BC.
    EXPECT_EQ(PercentEncode("/:&=+ \xC3\xBC"), "%2F%3A%26%3D%2B%20%C3%BC");
}

TEST(AuthStateTest, DrawsTwelveCharactersWithDigitsFourTimesAsLikely) {
    // A fixed seed makes the counts the same from run to run.
    std::mt19937 generator(20240601);
    std::map<char, int> counts;
    constexpr int States = 23000;
    for (int i = 0; i < States; ++i) {
        const std::string state = MakeAuthState(generator);
        ASSERT_EQ(state.size(), 12u);
        for (const char c : state)
            ++counts[c];
    }
    // 276000 draws: each letter about 3000 times, each digit about 12000.
    ASSERT_EQ(counts.size(), 62u);
    // With 10 digits at weight 4 and 52 letters at weight 1, a digit gets 4/92 of the draws:
    // 276000 × 4 / 92 = 12000, and a letter 276000 / 92 = 3000.
    for (const auto& [c, n] : counts) {
        const bool digit = c >= '0' && c <= '9';
        const int expected = digit ? 12000 : 3000;
        // The tolerance is one eighth: 1500 for a digit, 375 for a letter.
        EXPECT_NEAR(n, expected, expected / 8) << c;
    }
}

} // namespace
} // namespace kelvora
