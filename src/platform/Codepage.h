#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// The iconv name of the system's single-byte ANSI code page: KELVORA_ANSI_CODEPAGE when it names an
// encoding iconv knows, else WINDOWS-1252.
const std::string& AnsiCodepageName();

// Converts between encodings known to iconv. Characters the target cannot hold become "?", and
// bytes that are invalid in the source become "?" too. Throws std::runtime_error when iconv cannot
// open the pair.
std::string ConvertEncoding(std::string_view Text, const std::string& From, const std::string& To);
bool IsEncodingAvailable(const std::string& Name);

// UTF-8 text to and from the ANSI code page.
std::string Utf8ToAnsi(std::string_view Utf8);
std::string AnsiToUtf8(std::string_view Ansi);

// Decodes bytes as UTF-8; every byte sequence that is not valid UTF-8 becomes U+FFFD.
std::string SanitizeUtf8(std::string_view Bytes);
bool IsValidUtf8(std::string_view Bytes);

// UTF-8 to UTF-16 code units and back (unpaired surrogates become U+FFFD on the way back).
std::u16string Utf8ToUtf16(std::string_view Utf8);
std::string Utf16ToUtf8(std::u16string_view Utf16);

// The same, but an unpaired surrogate is kept as the three bytes its code would take in UTF-8
// (WTF-8), so any UTF-16 text, malformed or not, comes back unchanged from Wtf8ToUtf16.
std::string Utf16ToWtf8(std::u16string_view Utf16);
std::u16string Wtf8ToUtf16(std::string_view Wtf8);

} // namespace kelvora
