#include "caldav/DAVSession.h"

#include "shell/Settings.h"
#include "shell/TextUtils.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <memory>
#include <stdexcept>

namespace kelvora {

namespace {

constexpr int MaxRedirects = 5;

struct TURLDeleter {
    void operator()(CURLU* Handle) const { curl_url_cleanup(Handle); }
};
using TURL = std::unique_ptr<CURLU, TURLDeleter>;

// One part of a parsed URL; "" when it is missing.
std::string Part(CURLU* Handle, CURLUPart Which, unsigned Flags = 0) {
    char* Text = nullptr;
    if (curl_url_get(Handle, Which, &Text, Flags) != CURLUE_OK || !Text)
        return {};
    std::string Value(Text);
    curl_free(Text);
    return Value;
}

TURL ParseURL(const std::string& URL) {
    TURL Handle(curl_url());
    if (!Handle)
        throw std::bad_alloc();
    if (curl_url_set(Handle.get(), CURLUPART_URL, URL.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return Handle;
}

// Scheme, host and port: where credentials may go.
std::string Origin(const std::string& URL) {
    const TURL Handle = ParseURL(URL);
    if (!Handle)
        return {};
    std::string Host = Part(Handle.get(), CURLUPART_HOST);
    for (char& C : Host)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Part(Handle.get(), CURLUPART_SCHEME) + "://" + Host + ":" +
           Part(Handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool IsLoopback(std::string Host) {
    if (SameTextAscii(Host, "localhost"))
        return true;
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
        in6_addr Address{};
        return ::inet_pton(AF_INET6, Host.substr(1, Host.size() - 2).c_str(), &Address) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&Address);
    }
    in_addr Address{};
    return ::inet_pton(AF_INET, Host.c_str(), &Address) == 1 && (ntohl(Address.s_addr) >> 24) == 127;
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
              TCloudSettings Settings;
              Settings.CAFile = CAFile;
              return Settings;
          }(),
          "") {
    if (URL.empty())
        throw std::runtime_error("No CalDAV server: the setting URL of section \"CalDAV\" is empty");
    const TURL Handle = ParseURL(URL);
    const std::string Scheme = Handle ? Part(Handle.get(), CURLUPART_SCHEME) : "";
    if (Scheme != "https" && Scheme != "http")
        throw std::runtime_error(SettingError(URL, "is no http or https address"));
    if (Scheme == "http" && !IsLoopback(Part(Handle.get(), CURLUPART_HOST)))
        throw std::runtime_error(SettingError(
            URL,
            "uses plain http to another machine, which would send the password and the tasks unencrypted; "
            "use https"));
    FBaseURL = Part(Handle.get(), CURLUPART_URL);
    FClient.UseForWebDAV("CalDAV", User, Password);
    FClient.InitSSL();
}

THTTPAnswer TDAVSession::Request(std::string_view Method, const std::string& URL,
                                 std::vector<std::string> Headers, std::string_view Body,
                                 std::string* FinalURL) {
    std::string Current = URL;
    for (int Hop = 0;; ++Hop) {
        THTTPAnswer Answer = FClient.Send({Method, Current, Headers, Body});
        const bool Redirect = Answer.Complete && Answer.StatusCode >= 300 && Answer.StatusCode <= 399 &&
                              Answer.StatusCode != 304 && !Answer.Header("Location").empty();
        if (!Redirect || Hop == MaxRedirects) {
            if (FinalURL)
                *FinalURL = Current;
            return Answer;
        }
        const std::string Target = Resolve(Current, Answer.Header("Location"));
        if (Target.empty() || Origin(Target) != Origin(Current)) {
            Answer.StatusLine += " (redirected to " + Answer.Header("Location") +
                                 ", another server: not followed, so the credentials are not sent there)";
            if (FinalURL)
                *FinalURL = Current;
            return Answer;
        }
        Current = Target;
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
    const TURL Handle = ParseURL(Base);
    if (!Handle || curl_url_set(Handle.get(), CURLUPART_URL, Href.c_str(), 0) != CURLUE_OK)
        return {};
    return Part(Handle.get(), CURLUPART_URL);
}

std::string TDAVSession::DecodedPath(const std::string& URL) {
    const TURL Handle = ParseURL(URL);
    if (!Handle)
        return {};
    std::string Path = Part(Handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
    return Path.empty() ? Part(Handle.get(), CURLUPART_PATH) : Path;
}

} // namespace kelvora
