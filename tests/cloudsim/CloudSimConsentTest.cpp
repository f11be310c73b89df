// The authorization page and its Allow and Deny redirects.

#include "SimHttps.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelvora::test {
namespace {

const std::string CRedirect = "http%3A%2F%2Flocalhost%2Fredirect";

// The pieces are joined with no encoding, so callers must pass the redirect and state already
// percent-encoded.
std::string AuthorizeTarget(const std::string& ClientId, const std::string& Redirect,
                            const std::string& State) {
    return "/oauth/authorize?client_id=" + ClientId + "&redirect_uri=" + Redirect + "&state=" + State;
}

// Returns the href of the anchor with this exact id, or an empty string if there is none. The
// pattern requires id to come before href, and Id is pasted into the regex unescaped, so it must
// hold no regex metacharacters.
std::string LinkOf(const std::string& Page, const std::string& Id) {
    std::smatch match;
    if (!std::regex_search(Page, match, std::regex("<a id=\"" + Id + "\" href=\"([^\"]*)\">")))
        return {};
    return match[1];
}

TEST(CloudSimConsent, PageLeadsToTheCodeOrTheRefusal) {
    TCloudSim sim;
    THttpsClient client(sim);
    // The same state value must come back unchanged in both the Allow and the Deny redirect.
    const std::string page = AuthorizeTarget(SeedClientID, CRedirect, "Ab12Cd34Ef56");
    const THttpsAnswer answer = client.Call("GET", page);
    ASSERT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(answer.Body.find(">Allow</a>"), std::string::npos);
    EXPECT_NE(answer.Body.find(">Deny</a>"), std::string::npos);

    // Allow must lead to the state plus code=goodcode, and Deny to the state plus
    // error=access_denied, in that order.
    const struct {
        const char* ID;
        const char* Location;
    } cases[] = {
        {"allow", "http://localhost/redirect?state=Ab12Cd34Ef56&code=goodcode"},
        {"deny", "http://localhost/redirect?state=Ab12Cd34Ef56&error=access_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ID);
        const std::string link = LinkOf(answer.Body, c.ID);
        // An empty link means the anchor was not found; this ASSERT leaves the whole test, so the
        // remaining case is skipped.
        ASSERT_FALSE(link.empty()) << answer.Body;
        // The authorization window closes on an address with its state and "code=" or "error=":
        // only the final redirect may carry them.
        for (const std::string& address : {page, link}) {
            EXPECT_EQ(address.find("code="), std::string::npos) << address;
            EXPECT_EQ(address.find("error="), std::string::npos) << address;
        }
        const THttpsAnswer redirect = client.Call("GET", link);
        EXPECT_EQ(redirect.Status, 302);
        EXPECT_EQ(redirect.Header("Location"), c.Location);
    }
    // The code handed out is one the token exchange takes.
    EXPECT_EQ(
        client.Call("POST", "/oauth/access_token", TokenBody(SeedClientID, SeedClientSecret, "goodcode"))
            .Status,
        200);
}

// The state is the percent-encoded form of a quote, a closing bracket and a script element.
TEST(CloudSimConsent, RedirectKeepsAnExistingQueryAndEncodesTheState) {
    TCloudSim sim;
    THttpsClient client(sim);
    const std::string state = "%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    const THttpsAnswer page =
        client.Call("GET", AuthorizeTarget(SeedClientID, "http%3A%2F%2Flocalhost%2Fcb%3Fx%3D1", state));
    ASSERT_EQ(page.Status, 200);
    // The decoded state must not reach the page as live markup.
    EXPECT_EQ(page.Body.find("<script>"), std::string::npos) << page.Body;
    const THttpsAnswer redirect = client.Call("GET", LinkOf(page.Body, "allow"));
    EXPECT_EQ(redirect.Header("Location"),
              "http://localhost/cb?x=1&state=%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E&code=goodcode");
}

// Every bad case is sent to the page and to both link targets. Each must answer with a 400 HTML
// page and no Location header, so nothing can be redirected by skipping the page.
TEST(CloudSimConsent, RefusesUnknownClientsAndUnusableRedirects) {
    TCloudSim sim;
    THttpsClient client(sim);
    const struct {
        const char* Name;
        std::string ClientID;
        std::string Redirect;
    } cases[] = {
        {"wrong client id", "ffffffffffffffffffff", CRedirect},
        {"no client id", "", CRedirect},
        {"no redirect", SeedClientID, ""},
        {"script address", SeedClientID, "javascript%3Aalert(1)"},
        {"header injection", SeedClientID, "http%3A%2F%2Fx%2F%0D%0ASet-Cookie%3A%20a%3Db"},
        {"space in address", SeedClientID, "http%3A%2F%2Fx%2F%20y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* path : {"/oauth/authorize", "/oauth/authorize/allow", "/oauth/authorize/deny"}) {
            const THttpsAnswer answer = client.Call("GET", std::string(path) + "?client_id=" + c.ClientID +
                                                               "&redirect_uri=" + c.Redirect + "&state=s1");
            EXPECT_EQ(answer.Status, 400) << path;
            EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
            // Any Location header here would send the browser to an address that was refused.
            EXPECT_FALSE(answer.Header("Location")) << path;
        }
    }
}

} // namespace
} // namespace kelvora::test
