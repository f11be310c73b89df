/*
 * Builds the authorization page address and reads the redirect address the browser is sent to.
 * NewAuthState draws the state, AuthorizeURL embeds it beside the percent-encoded redirect URI,
 * and AuthResultOf accepts an address only if that state occurs in it.
 */
#include "service/Authorization.h"

namespace kelvora {

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The text after the first `Key`, up to the next "&".
std::optional<std::string> ValueAfter(std::string_view Address, std::string_view Key) {
    // The first occurrence counts wherever it stands; when no "&" follows, find gives npos and the
    // value runs to the end of the address.
    const std::size_t at = Address.find(Key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = Address.substr(at + Key.size());
    return std::string(rest.substr(0, rest.find('&')));
}

} // namespace

std::string NewAuthState() {
    std::random_device source;
    return MakeAuthState(source);
}

std::string PercentEncode(std::string_view Text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
    }
    return out;
}

std::string AuthorizeURL(const TCloudSettings& Cloud, std::string_view ClientID, std::string_view State) {
    return "https://" + Cloud.AuthorizeHost + "/oauth/authorize?client_id=" + std::string(ClientID) +
           "&redirect_uri=" + PercentEncode(Cloud.RedirectURI) + "&state=" + std::string(State);
}

std::optional<TAuthResult> AuthResultOf(std::string_view Address, std::string_view State) {
    // An empty state would be found in every address, so it is refused outright.
    if (State.empty() || Address.find(State) == std::string_view::npos)
        return std::nullopt;
    // "code=" is tried first, so an address carrying both values yields the code.
    if (std::optional<std::string> code = ValueAfter(Address, "code="))
        return TAuthResult{std::move(*code), false};
    if (std::optional<std::string> error = ValueAfter(Address, "error="))
        return TAuthResult{std::move(*error), true};
    return std::nullopt;
}

} // namespace kelvora
