#pragma once

#include "shell/Settings.h"

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kelvora {

// The authorization request to the cloud and its answer, as the console's authorization window
// and kelvoractl authorize both make and read them.

// The characters of the state: the digits stand twice after each alphabet, so each digit is drawn
// four times as often as each letter.
inline constexpr std::string_view AuthStateAlphabet = "abcdefghijklmnopqrstuvwxyz"
                                                      "01234567890123456789"
                                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                      "01234567890123456789";
static_assert(AuthStateAlphabet.size() == 92);
inline constexpr std::size_t AuthStateLength = 12;

// A state of 12 characters drawn uniformly from the positions of the alphabet.
template <class TGenerator> std::string MakeAuthState(TGenerator& Generator) {
    std::uniform_int_distribution<std::size_t> position(0, AuthStateAlphabet.size() - 1);
    std::string state;
    for (std::size_t i = 0; i < AuthStateLength; ++i)
        state += AuthStateAlphabet[position(Generator)];
    return state;
}

// A fresh state from the system's random source: it guards the redirect against forged answers,
// so it does not come from a generator seeded with the time.
std::string NewAuthState();

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~") as "%XX".
std::string PercentEncode(std::string_view Text);

// The address of the authorization page for a client and a state.
std::string AuthorizeURL(const TCloudSettings& Cloud, std::string_view ClientID, std::string_view State);

// What an address the browser was sent to carries for a state.
struct TAuthResult {
    std::string Value;
    // The value followed "error=": the cloud refused the access.
    bool Refused = false;
    bool operator==(const TAuthResult&) const = default;
};

// Nothing unless the state occurs anywhere in the address; else the value after the first "code=",
// or failing that after the first "error=", up to the next "&", taken as it stands (not decoded).
// Nothing when neither is there.
std::optional<TAuthResult> AuthResultOf(std::string_view Address, std::string_view State);

} // namespace kelvora
