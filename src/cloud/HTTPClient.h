#pragma once

#include "shell/Settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// Bodies beyond this are refused: no answer of the service comes near it, and a hostile or broken
// peer must not make the client hold gigabytes.
inline constexpr std::size_t MaxAnswerBytes = 64u * 1024u * 1024u;

// The outcome of one request.
struct THTTPAnswer {
    // A final status line arrived and the whole body with it.
    bool Complete = false;
    // The final status number, 0 when no status line arrived.
    std::int32_t StatusCode = 0;
    // The final status line as received, without its line end.
    std::string StatusLine;
    std::string Body;
    // The final answer's header fields in arrival order, names as received.
    std::vector<std::pair<std::string, std::string>> Headers;
    // Why the transfer failed, in the transport's words; empty when it did not.
    std::string TransportError;

    // A complete answer with a status from 200 to 299.
    bool Succeeded() const { return Complete && StatusCode >= 200 && StatusCode <= 299; }
    // The error of a failed request: the status line for an error status, else the transport's message.
    const std::string& ErrorMessage() const { return Complete ? StatusLine : TransportError; }
    // The status number, or -1 when no complete answer came.
    std::int32_t ResultCode() const { return Complete ? StatusCode : -1; }
    // The status line; empty when nothing arrived; the transport's message when the answer broke
    // off after its status line, so that such a failure never reads as the status it started with.
    std::string ResultText() const;
    // The value of the first header field of that name (letter case ignored), or "".
    std::string Header(std::string_view Name) const;
};

// One request to a whole URL with its own header lines ("Name: value"), for peers other than the
// Wunderlist-style service (a CalDAV server).
struct THTTPRequest {
    std::string_view Method;
    std::string_view URL;
    std::vector<std::string> Headers;
    std::string_view Body;
};

// HTTPS connections to the service (libcurl): the fixed request headers, the access token,
// time-outs, redirects and a cookie store that lasts as long as the object. Requests made one after
// another through one object reuse its connection; GetEach adds more connections for its requests. Up to 14
// redirects in a row are followed while they stay at the scheme, host and port of the request; the answer
// that would lead further, or elsewhere, is the request's final answer. No proxy is used.
class THTTPClient {
public:
    THTTPClient(const TCloudSettings& Config, std::string_view Token);
    ~THTTPClient();
    THTTPClient(const THTTPClient&) = delete;
    THTTPClient& operator=(const THTTPClient&) = delete;

    // Puts the TLS layer in place: libcurl must speak TLS and a configured CA file must be
    // readable. Throws std::runtime_error with the reason.
    void InitSSL();

    // Replaces the "X-Access-Token" header of the requests that follow.
    void SetToken(std::string_view Token);

    // `HostSetting` names the "Cloud" setting that `Host` came from, for the message when it is empty.
    THTTPAnswer Get(std::string_view Host, std::string_view HostSetting, std::string_view Path);
    THTTPAnswer Post(std::string_view Host, std::string_view HostSetting, std::string_view Path,
                     std::string_view Body);
    THTTPAnswer Patch(std::string_view Host, std::string_view HostSetting, std::string_view Path,
                      std::string_view Body);
    THTTPAnswer Delete(std::string_view Host, std::string_view HostSetting, std::string_view Path);
    // A GET of each of `Paths`, up to `Connections` of them at a time, each on its own kept-alive
    // connection (the first the one used so far), with the cookies, token and redirects of Get. The
    // answers go to `OnAnswer` in the order of `Paths`, whatever order they come in; once it answers
    // false nothing more is sent and the requests still under way are dropped.
    void GetEach(std::string_view Host, std::string_view HostSetting, const std::vector<std::string>& Paths,
                 std::size_t Connections, const std::function<bool(THTTPAnswer&)>& OnAnswer);

    // Makes this client one for a WebDAV server whose settings are in section `Section`: redirects
    // are not followed (the caller decides where it may send credentials), plain http is allowed
    // besides https (the caller limits it to loopback), and every request carries HTTP Basic
    // authentication with `User` and `Password` when `User` is not empty.
    void UseForWebDAV(std::string_view Section, std::string_view User, std::string_view Password);
    // Sends `Request` with only its own header lines; the body goes with every method that has one.
    THTTPAnswer Send(const THTTPRequest& Request);

private:
    struct THandle;

    // The answer for a request that cannot go out (no host, no handle); nothing when it can.
    std::optional<THTTPAnswer> CannotSend(std::string_view Host, std::string_view HostSetting) const;
    THTTPAnswer Perform(std::string_view Method, std::string_view Host, std::string_view HostSetting,
                        std::string_view Path, std::string_view Body);
    // Runs the transfer set up on the handle and fills `Answer` from its outcome.
    void Transfer(THTTPAnswer& Answer);

    std::unique_ptr<THandle> FHandle;
};

} // namespace kelvora
