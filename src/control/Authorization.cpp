/*
 * Builds the OAuth authorization address for the cloud and reads the user's answer to it: either
 * the address the browser was sent to, or a bare code. AuthResultOf picks the code= or error=
 * value out of an address that contains the request's state. ParseAuthorizationAnswer sorts a
 * pasted line into a code, a refusal, a missing code, a foreign address or empty input.
 */
#include "control/Authorization.h"

#include "platform/ServiceManager.h"
#include "shell/TextUtils.h"

namespace kelvora {

namespace {

// These are the RFC 3986 unreserved characters, which PercentEncode passes through unchanged.
bool IsUnreserved(unsigned char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
           C == '.' || C == '_' || C == '~';
}

// The text after the first `Key`, up to the next "&".
std::optional<std::string> ValueAfter(std::string_view Address, std::string_view Key) {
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
            // Every other byte becomes %XY from its high and low nibble: ':' (0x3A) gives %3A and
            // '/' gives %2F.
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
    // The state must occur somewhere in the address, which ties the answer to this request. An
    // empty state accepts nothing.
    if (State.empty() || Address.find(State) == std::string_view::npos)
        return std::nullopt;
    // code= is looked for before error=, so an address that carries both counts as a code.
    if (std::optional<std::string> code = ValueAfter(Address, "code="))
        return TAuthResult{std::move(*code), false};
    if (std::optional<std::string> error = ValueAfter(Address, "error="))
        return TAuthResult{std::move(*error), true};
    return std::nullopt;
}

TAuthorizationAnswer ParseAuthorizationAnswer(std::string_view Input, std::string_view State) {
    const std::string text = Trim(Input);
    if (const std::optional<TAuthResult> result = AuthResultOf(text, State)) {
        if (result->Refused)
            return {akRefused, result->Value};
        return {result->Value.empty() ? akNoCode : akCode, result->Value};
    }
    // The line contains the state but has no code= or error= value, so it is this request's
    // address without a code yet.
    if (!State.empty() && text.find(State) != std::string::npos)
        return {akNoCode, {}};
    // Text that looks like an address but lacks the state belongs to some other request. Only a
    // line with none of these characters, no blanks and passing IsPlainLine is taken as the bare
    // code.
    if (text.find_first_of(":/?&=") != std::string::npos)
        return {akForeign, {}};
    if (text.empty() || text.find_first_of(" \t") != std::string::npos || !IsPlainLine(text))
        return {akEmpty, {}};
    return {akCode, text};
}

} // namespace kelvora
