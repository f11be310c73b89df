#include "control/Authorization.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace kelvora {

// How a failed comparison shows a result.
void PrintTo(const TAuthResult& Result, std::ostream* Out) {
    *Out << (Result.Refused ? "refused " : "code ") << '"' << Result.Value << '"';
}

namespace {

const std::optional<TAuthResult> NoResult;

TAuthResult Code(const char* Value) {
    return {Value, false};
}

TAuthResult Refused(const char* Value) {
    return {Value, true};
}

// The addresses as the authorization window sees them, and what kelvoractl authorize makes of the
// same text pasted by the user: it refuses on "error=", takes an empty code for none yet, tells an
// address of another request from a bare code.
struct TResultCase {
    const char* Address;
    const char* State;
    std::optional<TAuthResult> Window;
    TAuthorizationKind Ctl;
    const char* CtlValue;
};

class AuthResultTest : public ::testing::TestWithParam<TResultCase> {};

TEST_P(AuthResultTest, TakesTheValueOnlyWithTheState) {
    const TResultCase& c = GetParam();
    EXPECT_EQ(AuthResultOf(c.Address, c.State), c.Window) << c.Address;
    const TAuthorizationAnswer answer = ParseAuthorizationAnswer(c.Address, c.State);
    EXPECT_EQ(answer.Kind, c.Ctl) << c.Address;
    EXPECT_EQ(answer.Value, c.CtlValue) << c.Address;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AuthResultTest,
    ::testing::Values(
        // The code is cut at the next "&" and taken without percent-decoding.
        TResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&code=c0d%2Be&x=1", "Ab3x9Q1z0Z7k",
                    Code("c0d%2Be"), akCode, "c0d%2Be"},
        TResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&code=last", "Ab3x9Q1z0Z7k", Code("last"),
                    akCode, "last"},
        TResultCase{"http://localhost/redirect?code=abc&state=other", "Ab3x9Q1z0Z7k", NoResult, akForeign,
                    ""},
        TResultCase{"http://localhost/redirect?state=Ab3x9Q1z0Z7k&error=access_denied&more=1", "Ab3x9Q1z0Z7k",
                    Refused("access_denied"), akRefused, "access_denied"},
        // A code wins over an error; the state counts wherever it stands.
        TResultCase{"http://h/?error=e&code=c&s=Ab3x9Q1z0Z7k", "Ab3x9Q1z0Z7k", Code("c"), akCode, "c"},
        TResultCase{"http://h/Ab3x9Q1z0Z7k?code=", "Ab3x9Q1z0Z7k", Code(""), akNoCode, ""},
        // The authorization request itself carries the state but neither word.
        TResultCase{"https://a/oauth/authorize?client_id=1&redirect_uri=x&state=Ab3x9Q1z0Z7k", "Ab3x9Q1z0Z7k",
                    NoResult, akNoCode, ""},
        TResultCase{"http://h/?state=&code=x", "", NoResult, akForeign, ""},
        // Pasted by hand: blanks around are dropped, a bare code is taken as it is.
        TResultCase{"  http://h/?state=Ab3x9Q1z0Z7k&code=c1 \r", "Ab3x9Q1z0Z7k", Code("c1 \r"), akCode, "c1"},
        TResultCase{"c0de-only", "Ab3x9Q1z0Z7k", NoResult, akCode, "c0de-only"},
        TResultCase{"two words", "Ab3x9Q1z0Z7k", NoResult, akEmpty, ""}));

TEST(AuthorizeURLTest, JoinsHostClientRedirectAndState) {
    TCloudSettings cloud;
    cloud.AuthorizeHost = "auth.example.org:8443";
    cloud.RedirectURI = "http://www.example.org/cb?a=1 b";
    EXPECT_EQ(AuthorizeURL(cloud, "0123456789abcdef0123", "aB3"),
              "https://auth.example.org:8443/oauth/authorize?client_id=0123456789abcdef0123"
              "&redirect_uri=http%3A%2F%2Fwww.example.org%2Fcb%3Fa%3D1%20b&state=aB3");
}

TEST(AuthorizeURLTest, PercentEncodesEveryByteButTheUnreserved) {
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(PercentEncode("/:&=+ \xC3\xBC"), "%2F%3A%26%3D%2B%20%C3%BC");
}

TEST(AuthStateTest, DrawsTwelveCharactersWithDigitsFourTimesAsLikely) {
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
    for (const auto& [c, n] : counts) {
        const bool digit = c >= '0' && c <= '9';
        const int expected = digit ? 12000 : 3000;
        EXPECT_NEAR(n, expected, expected / 8) << c;
    }
    const std::string fresh = NewAuthState();
    EXPECT_EQ(fresh.size(), 12u);
    EXPECT_EQ(fresh.find_first_not_of(AuthStateAlphabet), std::string::npos) << fresh;
}

} // namespace
} // namespace kelvora
