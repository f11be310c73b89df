#pragma once

#include "cloud/HTTPClient.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// One connection to a CalDAV server for the length of one operation: every request of it goes
// through one libcurl handle, so its connection is reused where the server keeps it open.
// Redirects are followed only within the server (same scheme, host and port), so the credentials
// never reach another host.
class TDAVSession {
public:
    // Checks the address and puts the TLS layer in place. Throws std::runtime_error naming the
    // setting for an address that is no http(s) URL, or plain http to a host that is not a
    // loopback address, and for a CA file that cannot be read.
    TDAVSession(const std::string& URL, const std::string& User, const std::string& Password,
                const std::string& CAFile);

    // The configured address, normalised.
    const std::string& BaseURL() const { return FBaseURL; }

    // Sends one request; `FinalURL` gets the address that answered after redirects within the
    // server. A redirect to anywhere else is not followed: the answer is then that redirect, its
    // status line extended by where it pointed.
    THTTPAnswer Request(std::string_view Method, const std::string& URL, std::vector<std::string> Headers,
                        std::string_view Body, std::string* FinalURL = nullptr);
    // PROPFIND or REPORT with an XML body and a Depth header.
    THTTPAnswer XMLRequest(std::string_view Method, const std::string& URL, int Depth, std::string_view Body,
                           std::string* FinalURL = nullptr);

    // `Href` (relative or absolute) resolved against `Base`; "" when it cannot be.
    static std::string Resolve(const std::string& Base, const std::string& Href);
    // The percent-decoded path of an absolute URL; "" when it has none.
    static std::string DecodedPath(const std::string& URL);

private:
    THTTPClient FClient;
    std::string FBaseURL;
};

// The text of a failed request for a result: the status line, or the transport's message when no
// complete answer came.
std::string FailureText(const THTTPAnswer& Answer);

} // namespace kelvora
