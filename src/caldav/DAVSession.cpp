/*
 * Checks the configured CalDAV address, then sends every request of one operation through one HTTP
 * client set up for WebDAV with the user's credentials. Redirects are followed here rather than by
 * the client, so that each hop can be checked against the origin of the address before it. Request
 * sends, looks for a 3xx with a Location, resolves it, and stops at another origin or after
 * MaxRedirects hops; XMLRequest only adds the DAV headers. All URL handling goes through libcurl's
 * URL parser, wrapped by ParseURL, Part and Origin.
 */
#include "caldav/DAVSession.h"

#include "shell/Settings.h"
#include "shell/TextUtils.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <memory>
#include <stdexcept>

namespace kelvora {

namespace {

// With hop counting from 0, the sixth answer is returned as it is even when it redirects again, so
// at most five redirects are followed.
constexpr int MaxRedirects = 5;

struct TURLDeleter {
    void operator()(CURLU* Handle) const { curl_url_cleanup(Handle); }
};
using TURL = std::unique_ptr<CURLU, TURLDeleter>;

// One part of a parsed URL; "" when it is missing.
std::string Part(CURLU* Handle, CURLUPart Which, unsigned Flags = 0) {
    char* text = nullptr;
    // A failed lookup and a null text both give "", so a missing part cannot be told from an empty
    // one.
    if (curl_url_get(Handle, Which, &text, Flags) != CURLUE_OK || !text)
        return {};
    std::string value(text);
    curl_free(text);
    return value;
}

TURL ParseURL(const std::string& URL) {
    TURL handle(curl_url());
    if (!handle)
        throw std::bad_alloc();
    // A URL libcurl cannot parse gives a null handle, which callers treat as no URL; only a failed
    // allocation throws.
    if (curl_url_set(handle.get(), CURLUPART_URL, URL.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return handle;
}

// Scheme, host and port: where credentials may go.
std::string Origin(const std::string& URL) {
    const TURL handle = ParseURL(URL);
    if (!handle)
        return {};
    std::string host = Part(handle.get(), CURLUPART_HOST);
    // The host is lowercased so that "Example.org" and "example.org" give the same origin.
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Part(handle.get(), CURLUPART_SCHEME) + "://" + host + ":" +
           Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool IsLoopback(std::string Host) {
    if (SameTextAscii(Host, "localhost"))
        return true;
    // A bracketed host is an IPv6 literal; the brackets are stripped before inet_pton reads it.
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
        in6_addr address{};
        return ::inet_pton(AF_INET6, Host.substr(1, Host.size() - 2).c_str(), &address) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    return ::inet_pton(AF_INET, Host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string SettingError(const std::string& URL, const std::string& Why) {
    return "The CalDAV address \"" + URL + "\" (setting URL of section \"CalDAV\") " + Why;
}

} // namespace

std::string FailureText(const THTTPAnswer& Answer) {
    return Answer.Complete ? Answer.StatusLine : Answer.TransportError;
}

TDAVSession::TDAVSession(const std::string& URL, const std::string& User, const std::string& Password,
                         const std::string& CAFile)
    : FClient(
          [&] {
              TCloudSettings settings;
              settings.CAFile = CAFile;
              return settings;
          }(),
          "") {
    if (URL.empty())
        throw std::runtime_error("No CalDAV server: the setting URL of section \"CalDAV\" is empty");
    const TURL handle = ParseURL(URL);
    // An unparsable URL gets an empty scheme and so the same error as an ftp address.
    const std::string scheme = handle ? Part(handle.get(), CURLUPART_SCHEME) : "";
    if (scheme != "https" && scheme != "http")
        throw std::runtime_error(SettingError(URL, "is no http or https address"));
    if (scheme == "http" && !IsLoopback(Part(handle.get(), CURLUPART_HOST)))
        throw std::runtime_error(SettingError(
            URL,
            "uses plain http to another machine, which would send the password and the tasks unencrypted; "
            "use https"));
    // Stores libcurl's rewritten form of the URL, not the configured text.
    FBaseURL = Part(handle.get(), CURLUPART_URL);
    FClient.UseForWebDAV("CalDAV", User, Password);
    FClient.InitSSL();
}

THTTPAnswer TDAVSession::Request(std::string_view Method, const std::string& URL,
                                 std::vector<std::string> Headers, std::string_view Body,
                                 std::string* FinalURL) {
    std::string current = URL;
    for (int hop = 0;; ++hop) {
        // Method, headers and body go unchanged to each hop, so a PROPFIND stays a PROPFIND after
        // any 3xx.
        THTTPAnswer answer = FClient.Send({Method, current, Headers, Body});
        // 304 is no redirect, and a 3xx without Location is returned as the answer.
        const bool redirect = answer.Complete && answer.StatusCode >= 300 && answer.StatusCode <= 399 &&
                              answer.StatusCode != 304 && !answer.Header("Location").empty();
        if (!redirect || hop == MaxRedirects) {
            if (FinalURL)
                *FinalURL = current;
            return answer;
        }
        const std::string target = Resolve(current, answer.Header("Location"));
        // Only each step is compared with the one before: a chain within the server goes on, but
        // one step elsewhere returns that redirect, with FinalURL at the address that sent it.
        if (target.empty() || Origin(target) != Origin(current)) {
            answer.StatusLine += " (redirected to " + answer.Header("Location") +
                                 ", another server: not followed, so the credentials are not sent there)";
            if (FinalURL)
                *FinalURL = current;
            return answer;
        }
        current = target;
    }
}

THTTPAnswer TDAVSession::XMLRequest(std::string_view Method, const std::string& URL, int Depth,
                                    std::string_view Body, std::string* FinalURL) {
    return Request(Method, URL,
                   {"Depth: " + std::to_string(Depth), "Content-Type: application/xml; charset=utf-8",
                    "Accept: application/xml, text/xml"},
                   Body, FinalURL);
}

std::string TDAVSession::Resolve(const std::string& Base, const std::string& Href) {
    const TURL handle = ParseURL(Base);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, Href.c_str(), 0) != CURLUE_OK)
        return {};
    return Part(handle.get(), CURLUPART_URL);
}

std::string TDAVSession::DecodedPath(const std::string& URL) {
    const TURL handle = ParseURL(URL);
    if (!handle)
        return {};
    std::string path = Part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    // When decoding gives nothing, the still-encoded path is returned instead.
    return path.empty() ? Part(handle.get(), CURLUPART_PATH) : path;
}

} // namespace kelvora
