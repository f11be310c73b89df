#pragma once

#include <array>
#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#else
// clang before 15 lacks the built-in that std::source_location needs (the fuzzing build uses it).
#include <experimental/source_location>
#endif
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

// A call the search classes do not allow. The message carries the text and the place it was raised.
class TAssertionError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

#if defined(__cpp_lib_source_location)
using TSourceLocation = std::source_location;
#else
using TSourceLocation = std::experimental::source_location;
#endif
[[noreturn]] void AssertionFailed(std::string_view Message,
                                  TSourceLocation Where = TSourceLocation::current());

// The encodings a stream can be searched in. The order is fixed: callers store the ordinal.
enum TEncoding : std::uint8_t {
    // General
    vEncANSI,
    vEncOEM,
    vEncEBCDIC,
    vEncKOI8,
    vEncISO,
    vEncMac,
    // Western European
    vEncWEuroDOS,
    vEncWEuroISO1,
    vEncWEuroISO2,
    vEncWEuroMac,
    vEncWEuroWin,
    // Central European
    vEncCEuroDOS,
    vEncCEuroISO,
    vEncCEuroMac,
    vEncCEuroWin,
    // Baltic
    vEncBalDOS,
    vEncBalISO1,
    vEncBalISO2,
    vEncBalWin,
    // Cyrillic
    vEncCyrDOS,
    vEncCyrISO,
    vEncCyrKOI8R,
    vEncCyrKOI8U,
    vEncCyrMacC,
    vEncCyrMacU,
    vEncCyrWin,
    // Greek
    vEncGreekDOS,
    vEncGreekISO,
    vEncGreekMac,
    vEncGreekWin,
    vEncLatin3,
    // Turkish
    vEncTurDOS,
    vEncTurISO,
    vEncTurMac,
    vEncTurWin,
    // Arabic
    vEncArDOS1,
    vEncArDOS2,
    vEncArDOS3,
    vEncArISO,
    vEncArMac,
    vEncArWin,
    // Hebrew
    vEncHebDOS,
    vEncHebISO1,
    vEncHebISO2,
    vEncHebMac,
    vEncHebWin,
    vEncThai,
    vEncViet,
    // EBCDIC
    vEncEBUSCanada,
    vEncEBInternational,
    vEncEBMultiLatin2,
    vEncEBGreekModern,
    vEncEBTurkishLatin5,
    vEncEBLatin1,
    vEncEBGermany,
    vEncEBDenmarkNorway,
    vEncEBFinlandSweden,
    vEncEBItaly,
    vEncEBLatinAmerica,
    vEncEBUnitedKingdom,
    vEncEBJapaneseKatExt,
    vEncEBFrance,
    vEncEBArabic,
    vEncEBGreek,
    vEncEBHebrew,
    vEncEBKoreanExt,
    vEncEBThai,
    vEncEBIcelandic,
    vEncEBCyrRussian,
    vEncEBTurkish,
    vEncEBCyrSerbian,
    // UTF-16
    vEncUnicodeLE,
    vEncUnicodeBE,
};

inline constexpr int EncodingCount = vEncUnicodeBE + 1;

// 2 for the UTF-16 members, 1 for all others.
constexpr int CharSizeOf(TEncoding Encoding) {
    return Encoding == vEncUnicodeLE || Encoding == vEncUnicodeBE ? 2 : 1;
}

// The Windows code page number of a member; 1 and 2 stand for the system OEM and Macintosh code
// pages. Raises TAssertionError for the members without a number of their own.
std::uint32_t CodepageOf(TEncoding Encoding);

// Whether iconv can open the member's code page. The general members count as available always;
// the flags are fixed the first time they are asked for.
bool IsCodepageAvailable(TEncoding Encoding);

// Decodes single-byte text of a member to UTF-16, one character per byte, resolving the general
// members (EBCDIC, KOI8, ISO, Mac) to a concrete code page or a built-in table. A code page that
// cannot be used gives the single character "?". Raises TAssertionError for the UTF-16 members.
std::u16string CodepageToUnicode(std::string_view Bytes, TEncoding Encoding);

// Decodes with exactly the member's own code page: "?" when it is not available, when iconv cannot
// convert with it, or for empty bytes.
std::u16string DecodeWithCodepage(std::string_view Bytes, TEncoding Encoding);

// The tables used when iconv lacks a code page. Each gives bytes of a Windows code page that are
// then read as the system ANSI code page: EBCDIC US/Canada to Latin-1 (all 256 values); KOI8-R to
// Windows-1251, Macintosh Roman to Windows-1252 and ISO 8859-1 to Windows-1252 (the values below
// 128 are ASCII and stay).
enum TBuiltinTable : std::uint8_t { btEBCDICUSCanada, btKOI8R, btMacRoman, btISO88591 };
std::uint8_t BuiltinTableByte(TBuiltinTable Table, std::uint8_t Byte);

// How CodepageToUnicode turns the bytes of a member into characters: one UTF-16 unit per byte, or,
// when not Usable, the whole text as "?". Bytes a code page leaves undefined get characters of their
// own (the C1 control of the same number or a private-use character), so decoding never merges two
// byte values and the ANSI code page reads and writes back byte for byte.
struct TByteDecoder {
    bool Usable = false;
    std::array<char16_t, 256> Chars{};
};
const TByteDecoder& ByteDecoderOf(TEncoding Encoding);

// Text in the system ANSI code page to UTF-8 and back, losslessly for every byte value; characters
// the code page lacks become "?" on the way back.
std::string AnsiToUtf8Exact(std::string_view Bytes);
std::string Utf8ToAnsiExact(std::string_view Utf8);

// The lower-case form of a UTF-16 unit by the locale's Unicode rules.
char16_t LowerWide(char16_t Char);

// The characters that end a word: U+0000 to U+002F, U+003A to U+0040, U+005B to U+005E, U+0060 and
// U+007B to U+007F. Digits, ASCII letters, "_" and everything above U+007F belong to words.
constexpr bool IsWordDelimiter(char16_t Char) {
    return Char <= 0x2F || (Char >= 0x3A && Char <= 0x40) || (Char >= 0x5B && Char <= 0x5E) || Char == 0x60 ||
           (Char >= 0x7B && Char <= 0x7F);
}

} // namespace kelvora
