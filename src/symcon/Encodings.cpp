/*
 * Decodes single-byte text in many code pages to UTF-16 and maps ANSI text to UTF-8 and back byte
 * for byte. Every decoder is a 256-entry table built by having iconv convert each byte value
 * alone. Tables() builds all of these tables once on first use, together with the reverse ANSI
 * table and the OEM, Macintosh and ISO members that go with the ANSI page. ByteDecoderOf resolves
 * the general members to a concrete decoder. When iconv lacks a page, it falls back to the
 * built-in byte tables read through the ANSI decoder. LowerWide builds its own case table lazily.
 */
#include "symcon/Encodings.h"

#include "platform/Codepage.h"
#include "shell/TextUtils.h"

#include <bitset>
#include <charconv>
#include <iconv.h>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace kelvora {

namespace {

// EncodingInfos is indexed by TEncoding ordinal, so it needs exactly one row per enum member in
// enum order. Codepage values 1 and 2 are what CodepageOf reports for the system OEM and Macintosh
// members.
struct TEncodingInfo {
    std::uint32_t Codepage; // 0: none of its own
    const char* IconvName;  // nullptr: resolved at run time or no single-byte code page
};

// Windows code page numbers and the iconv names of the same code pages, in the order of TEncoding.
constexpr std::array<TEncodingInfo, EncodingCount> EncodingInfos = {{
    {0, nullptr},
    {1, nullptr},
    {0, nullptr},
    {0, nullptr},
    {0, nullptr},
    {2, nullptr},
    {850, "CP850"},
    {28591, "ISO-8859-1"},
    {28605, "ISO-8859-15"},
    {10000, "MACINTOSH"},
    {1252, "CP1252"},
    {852, "CP852"},
    {28592, "ISO-8859-2"},
    {10029, "MAC-CENTRALEUROPE"},
    {1250, "CP1250"},
    {775, "CP775"},
    {28594, "ISO-8859-4"},
    {28603, "ISO-8859-13"},
    {1257, "CP1257"},
    {866, "CP866"},
    {28595, "ISO-8859-5"},
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"},
    {1251, "CP1251"},
    {737, "CP737"},
    {28597, "ISO-8859-7"},
    {10006, "MACGREEK"},
    {1253, "CP1253"},
    {28593, "ISO-8859-3"},
    {857, "CP857"},
    {28599, "ISO-8859-9"},
    {10081, "MACTURKISH"},
    {1254, "CP1254"},
    {708, "ASMO-708"},
    {720, "CP720"},
    {864, "CP864"},
    {28596, "ISO-8859-6"},
    {10004, "MACARABIC"},
    {1256, "CP1256"},
    {862, "CP862"},
    // Logical and visual Hebrew differ in display order only; the bytes decode alike.
    {38598, "ISO-8859-8"},
    {28598, "ISO-8859-8"},
    {10005, "MACHEBREW"},
    {1255, "CP1255"},
    {874, "CP874"},
    {1258, "CP1258"},
    {37, "IBM037"},
    {500, "IBM500"},
    {870, "IBM870"},
    {875, "IBM875"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20833, "IBM833"},
    {20838, "IBM838"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {21025, "IBM1025"},
    {0, nullptr},
    {0, nullptr},
}};

// The full EBCDIC byte is the index; BuiltinTableByte reads the table directly.
constexpr std::array<std::uint8_t, 256> EbcdicToLatin1 = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0xAC,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0xDD, 0xDE, 0xAE,
    0x5E, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0x5B, 0x5D, 0xAF, 0xA8, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

// This table covers bytes 0x80-0xFF only. BuiltinTableByte subtracts 0x80 and passes lower bytes
// through unchanged.
constexpr std::array<std::uint8_t, 128> Koi8rToWin1251 = {
    0x2D, 0x7C, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x23, 0x23, 0x23, 0x23, 0x23,
    0x23, 0x23, 0x23, 0x7C, 0x23, 0xB7, 0x56, 0x7E, 0x3C, 0x3E, 0xA0, 0x7C, 0xB0, 0x32, 0xB7, 0x3A,
    0x2D, 0x7C, 0x2B, 0xB8, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B,
    0x2B, 0x2B, 0x2B, 0xA8, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0xA9,
    0xFE, 0xE0, 0xE1, 0xF6, 0xE4, 0xE5, 0xF4, 0xE3, 0xF5, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
    0xEF, 0xFF, 0xF0, 0xF1, 0xF2, 0xF3, 0xE6, 0xE2, 0xFC, 0xFB, 0xE7, 0xF8, 0xFD, 0xF9, 0xF7, 0xFA,
    0xDE, 0xC0, 0xC1, 0xD6, 0xC4, 0xC5, 0xD4, 0xC3, 0xD5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    0xCF, 0xDF, 0xD0, 0xD1, 0xD2, 0xD3, 0xC6, 0xC2, 0xDC, 0xDB, 0xC7, 0xD8, 0xDD, 0xD9, 0xD7, 0xDA,
};

constexpr std::array<std::uint8_t, 128> MacRomanToWin1252 = {
    0xC4, 0xC5, 0xC7, 0xC9, 0xD1, 0xD6, 0xDC, 0xE1, 0xE0, 0xE2, 0xE4, 0xE3, 0xE5, 0xE7, 0xE9, 0xE8,
    0xEA, 0xEB, 0xED, 0xEC, 0xEE, 0xEF, 0xF1, 0xF3, 0xF2, 0xF4, 0xF6, 0xF5, 0xFA, 0xF9, 0xFB, 0xFC,
    0x86, 0xB0, 0xA2, 0xA3, 0xA7, 0x95, 0xB6, 0xDF, 0xAE, 0xA9, 0x99, 0xB4, 0xA8, 0x3F, 0xC6, 0xD8,
    0x3F, 0xB1, 0x3F, 0x3F, 0xA5, 0xB5, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0xAA, 0xBA, 0x3F, 0xE6, 0xF8,
    0xBF, 0xA1, 0xAC, 0x3F, 0x83, 0x3F, 0x3F, 0xAB, 0xBB, 0x85, 0xA0, 0xC0, 0xC3, 0xD5, 0x8C, 0x9C,
    0x96, 0x97, 0x93, 0x94, 0x91, 0x92, 0xF7, 0x3F, 0xFF, 0x9F, 0x3F, 0x80, 0x8B, 0x9B, 0x3F, 0x3F,
    0x87, 0xB7, 0x82, 0x84, 0x89, 0xC2, 0xCA, 0xC1, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0xD3, 0xD4,
    0x3F, 0xD2, 0xDA, 0xDB, 0xD9, 0x3F, 0x88, 0x98, 0xAF, 0x3F, 0x3F, 0x3F, 0xB8, 0x3F, 0x3F, 0x3F,
};

// Owns one iconv descriptor and closes it once on destruction, which is why copying is deleted.
// The constructor swaps its arguments into iconv_open's to-then-from order, and Ok tests for the
// (iconv_t)-1 failure value.
class TIconvHandle {
public:
    TIconvHandle(const char* From, const char* To) : FHandle(iconv_open(To, From)) {}
    ~TIconvHandle() {
        if (Ok())
            iconv_close(FHandle);
    }
    TIconvHandle(const TIconvHandle&) = delete;
    TIconvHandle& operator=(const TIconvHandle&) = delete;
    bool Ok() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return FHandle; }

private:
    iconv_t FHandle;
};

// Decodes every byte value on its own. Undefined values get characters no other byte produces, so
// the table can be inverted exactly.
TByteDecoder BuildDecoder(const char* IconvName) {
    // When iconv cannot open the name, the decoder comes back with Usable false, which TTables
    // records as the member being unavailable.
    TByteDecoder decoder;
    TIconvHandle cd(IconvName, "UTF-16LE");
    if (!cd.Ok())
        return decoder;
    // Marks every UTF-16 unit already given to a byte, so the fill-in pass can avoid reusing a
    // unit it checks.
    std::bitset<65536> used;
    std::array<bool, 256> defined{};
    for (int b = 0; b < 256; ++b) {
        // Resets the conversion state, so no earlier byte affects how this one converts.
        iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        char* inPtr = &in;
        std::size_t inLeft = 1;
        char out[16];
        char* outPtr = out;
        std::size_t outLeft = sizeof out;
        // A byte that iconv rejects stays undefined and is filled in by the second pass.
        if (iconv(cd.Get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
            continue;
        // Converters that combine characters hold a base letter back until flushed.
        iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft);
        // A byte is kept only if it produces exactly one UTF-16 unit. Empty output, surrogate
        // pairs and multi-character results leave the byte undefined.
        if (sizeof out - outLeft != 2)
            continue;
        // UTF-16LE puts the low byte first.
        const auto c = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                             (static_cast<unsigned char>(out[1]) << 8));
        decoder.Chars[b] = c;
        defined[b] = true;
        used.set(c);
    }
    for (int b = 0; b < 256; ++b) {
        if (defined[b])
            continue;
        // An undefined byte gets U+F700 plus its value, so 0x81 becomes U+F781. A byte in
        // 0x80-0x9F instead keeps its own C1 value unless a defined byte already produced that
        // unit.
        char16_t c = static_cast<char16_t>(0xF700 + b);
        if (b >= 0x80 && b <= 0x9F && !used.test(b))
            c = static_cast<char16_t>(b);
        decoder.Chars[b] = c;
        used.set(c);
    }
    decoder.Usable = true;
    return decoder;
}

// The number of the ANSI code page from its iconv name ("WINDOWS-1252", "CP1251"), 0 when unknown.
std::uint32_t AnsiCodepageNumber() {
    // Upper-casing lets "windows-1252" and "cp1252" match. After a prefix, the rest must be all
    // digits, so "CP1251" gives 1251, while "CP1251X" and "UTF-8" give 0.
    const std::string name = UpperAscii(AnsiCodepageName());
    for (const std::string_view prefix : {"WINDOWS-", "CP", "MS-"}) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        std::uint32_t number = 0;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        const auto [end, ec] = std::from_chars(first, last, number);
        if (ec == std::errc() && end == last)
            return number;
    }
    return 0;
}

struct TSystemCodepages {
    TEncoding Oem;
    TEncoding Mac;
    TEncoding Iso;
};

// The OEM, Macintosh and ISO code pages that belong with the ANSI code page, as Windows pairs them.
TSystemCodepages SystemCodepagesFor(std::uint32_t Ansi) {
    // Any number not listed, including 0 from an unrecognized name, gets the Western European set.
    switch (Ansi) {
    case 1250:
        return {vEncCEuroDOS, vEncCEuroMac, vEncCEuroISO};
    case 1251:
        return {vEncCyrDOS, vEncCyrMacC, vEncCyrISO};
    case 1253:
        return {vEncGreekDOS, vEncGreekMac, vEncGreekISO};
    case 1254:
        return {vEncTurDOS, vEncTurMac, vEncTurISO};
    case 1255:
        return {vEncHebDOS, vEncHebMac, vEncHebISO1};
    case 1256:
        return {vEncArDOS2, vEncArMac, vEncArISO};
    case 1257:
        return {vEncBalDOS, vEncCEuroMac, vEncBalISO1};
    case 1258:
        return {vEncViet, vEncWEuroMac, vEncWEuroISO1};
    case 874:
        return {vEncThai, vEncWEuroMac, vEncWEuroISO1};
    default:
        return {vEncWEuroDOS, vEncWEuroMac, vEncWEuroISO1};
    }
}

// Tables() builds one instance. Available is set only for members whose iconv name opened, then
// forced true for the six general members.
struct TTables {
    TTables();
    std::array<bool, EncodingCount> Available{};
    // Each member's own code page; the OEM and Macintosh members hold the system's.
    std::array<TByteDecoder, EncodingCount> Members;
    TByteDecoder Ansi;
    std::array<TByteDecoder, 4> Builtin;
    std::vector<std::int16_t> AnsiBytes; // UTF-16 unit to ANSI byte, -1 when the code page lacks it
    TSystemCodepages System{};
};

// There is one slot for every UTF-16 unit, so Utf8ToAnsiExact can index any unit directly.
TTables::TTables() : AnsiBytes(65536, -1) {
    System = SystemCodepagesFor(AnsiCodepageNumber());
    Ansi = BuildDecoder(AnsiCodepageName().c_str());
    if (!Ansi.Usable) {
        // Without the ANSI converter the bytes are read as Latin-1, which needs no converter.
        for (int b = 0; b < 256; ++b)
            Ansi.Chars[b] = static_cast<char16_t>(b);
        Ansi.Usable = true;
    }
    // Walking down from 255 means that when two bytes decode to the same unit, the lower byte ends
    // up in the reverse slot.
    for (int b = 255; b >= 0; --b)
        AnsiBytes[Ansi.Chars[b]] = static_cast<std::int16_t>(b);

    for (int e = 0; e < EncodingCount; ++e) {
        if (const char* name = EncodingInfos[e].IconvName) {
            Members[e] = BuildDecoder(name);
            Available[e] = Members[e].Usable;
        }
    }
    // The general members have no iconv name, so the loop above left them empty. vEncOEM and
    // vEncMac copy the decoders of the system pages, which may themselves be unusable.
    Members[vEncANSI] = Ansi;
    Members[vEncOEM] = Members[System.Oem];
    Members[vEncMac] = Members[System.Mac];
    // These six stay marked available even when their own decoders are unusable. ByteDecoderOf
    // supplies built-in fallbacks for EBCDIC, KOI8, ISO and Mac.
    for (const TEncoding general : {vEncANSI, vEncOEM, vEncEBCDIC, vEncKOI8, vEncISO, vEncMac})
        Available[general] = true;

    // Each built-in table yields a Windows byte, which is then read through the ANSI decoder, so
    // the result depends on the system's ANSI page.
    for (int t = 0; t < 4; ++t) {
        Builtin[t].Usable = true;
        for (int b = 0; b < 256; ++b)
            Builtin[t].Chars[b] =
                Ansi.Chars[BuiltinTableByte(static_cast<TBuiltinTable>(t), static_cast<std::uint8_t>(b))];
    }
}

// C++ initializes a local static once, even under concurrent first calls, and every later call
// shares the same tables.
const TTables& Tables() {
    static const TTables tables;
    return tables;
}

struct TLowerTable {
    TLowerTable();
    std::array<char16_t, 65536> Chars{};
};

TLowerTable::TLowerTable() {
    // Tries the UTF-8 locale names in order. If none exists, loc stays null and only ASCII and
    // Latin-1 capitals get lowered.
    locale_t loc = static_cast<locale_t>(nullptr);
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
        if (loc)
            break;
    }
    for (std::uint32_t c = 0; c < 65536; ++c) {
        char16_t lower = static_cast<char16_t>(c);
        if (c >= 0xD800 && c <= 0xDFFF) {
            // Halves of surrogate pairs have no case.
        } else if (loc) {
            const wint_t l = towlower_l(static_cast<wint_t>(c), loc);
            // A lower-case form outside the BMP cannot fit in one unit, so such a character stays
            // unchanged.
            if (l < 0x10000)
                lower = static_cast<char16_t>(l);
        } else if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
            lower = static_cast<char16_t>(c + 0x20);
        }
        Chars[c] = lower;
    }
    if (loc)
        freelocale(loc);
}

std::u16string MapBytes(std::string_view Bytes, const TByteDecoder& Decoder) {
    // Output has exactly one unit per input byte, so its length always equals the input's.
    std::u16string out(Bytes.size(), u'\0');
    for (std::size_t i = 0; i < Bytes.size(); ++i)
        out[i] = Decoder.Chars[static_cast<unsigned char>(Bytes[i])];
    return out;
}

} // namespace

void AssertionFailed(std::string_view Message, TSourceLocation Where) {
    // Keeps only the part after the last slash, so a build path shrinks to its file name.
    std::string file = Where.file_name();
    const std::size_t slash = file.find_last_of('/');
    if (slash != std::string::npos)
        file.erase(0, slash + 1);
    throw TAssertionError(std::string(Message) + " (" + file + ", line " + std::to_string(Where.line()) +
                          ")");
}

std::uint32_t CodepageOf(TEncoding Encoding) {
    const std::uint32_t codepage = EncodingInfos[Encoding].Codepage;
    // ANSI, the general members without a number of their own, and the UTF-16 members have 0 here.
    // AssertionFailed never returns, so the return runs only for real numbers.
    if (codepage == 0)
        AssertionFailed("Invalid codepage specified: CodepageID");
    return codepage;
}

bool IsCodepageAvailable(TEncoding Encoding) {
    return Tables().Available[Encoding];
}

std::uint8_t BuiltinTableByte(TBuiltinTable Table, std::uint8_t Byte) {
    switch (Table) {
    case btEBCDICUSCanada:
        return EbcdicToLatin1[Byte];
    case btKOI8R:
        return Byte < 0x80 ? Byte : Koi8rToWin1251[Byte - 0x80];
    case btMacRoman:
        return Byte < 0x80 ? Byte : MacRomanToWin1252[Byte - 0x80];
    case btISO88591:
        // Windows-1252 puts printable characters where ISO 8859-1 has its C1 controls.
        return Byte >= 0x80 && Byte <= 0x9F ? '?' : Byte;
    }
    // Reached only for a value outside the enum, since every case returns.
    return '?';
}

const TByteDecoder& ByteDecoderOf(TEncoding Encoding) {
    static const TByteDecoder unusable;
    const TTables& t = Tables();
    switch (Encoding) {
    // AssertionFailed is [[noreturn]], so these cases never fall through to vEncANSI.
    case vEncUnicodeLE:
    case vEncUnicodeBE:
        AssertionFailed("Unicode encodings can't be passed to CodepageToUnicode");
    case vEncANSI:
        return t.Ansi;
    case vEncEBCDIC:
        // The general members prefer iconv's concrete page and use the built-in table only when
        // that page is unavailable.
        return t.Available[vEncEBUSCanada] ? t.Members[vEncEBUSCanada] : t.Builtin[btEBCDICUSCanada];
    case vEncKOI8:
        return t.Available[vEncCyrKOI8R] ? t.Members[vEncCyrKOI8R] : t.Builtin[btKOI8R];
    case vEncISO:
        return t.Available[t.System.Iso] ? t.Members[t.System.Iso] : t.Builtin[btISO88591];
    case vEncMac:
        // The built-in Macintosh Roman table stands in when iconv has no system Macintosh code page.
        return t.Members[vEncMac].Usable ? t.Members[vEncMac] : t.Builtin[btMacRoman];
    default:
        // An unavailable member gets the static decoder, whose Usable stays false.
        return t.Available[Encoding] ? t.Members[Encoding] : unusable;
    }
}

std::u16string CodepageToUnicode(std::string_view Bytes, TEncoding Encoding) {
    const TByteDecoder& decoder = ByteDecoderOf(Encoding);
    // ByteDecoderOf runs before the empty check, so the UTF-16 members raise even for empty bytes.
    // Any other member gives an empty result for empty input.
    if (Bytes.empty())
        return {};
    if (!decoder.Usable)
        return u"?";
    return MapBytes(Bytes, decoder);
}

std::u16string DecodeWithCodepage(std::string_view Bytes, TEncoding Encoding) {
    const TTables& t = Tables();
    // Unlike CodepageToUnicode, this has no built-in fallback, and empty bytes give "?" rather
    // than an empty string.
    if (!t.Available[Encoding])
        return u"?";
    if (Encoding == vEncANSI)
        return MapBytes(Bytes, t.Ansi);
    // Called only for its check: a general member with no number of its own, such as vEncEBCDIC,
    // raises here. vEncOEM and vEncMac pass with 1 and 2.
    CodepageOf(Encoding);
    const TByteDecoder& decoder = t.Members[Encoding];
    if (!decoder.Usable || Bytes.empty())
        return u"?";
    return MapBytes(Bytes, decoder);
}

std::string AnsiToUtf8Exact(std::string_view Bytes) {
    return Utf16ToUtf8(MapBytes(Bytes, Tables().Ansi));
}

std::string Utf8ToAnsiExact(std::string_view Utf8) {
    const std::vector<std::int16_t>& bytes = Tables().AnsiBytes;
    const std::u16string wide = Utf8ToUtf16(Utf8);
    // Starts filled with '?', so any unit whose AnsiBytes entry is -1 keeps it. A character
    // outside the BMP arrives as two units and becomes two '?'.
    std::string out(wide.size(), '?');
    for (std::size_t i = 0; i < wide.size(); ++i) {
        if (const std::int16_t b = bytes[wide[i]]; b >= 0)
            out[i] = static_cast<char>(b);
    }
    return out;
}

char16_t LowerWide(char16_t Char) {
    // Built on the first call; the table takes 128 KiB and lives for the rest of the process.
    static const TLowerTable table;
    return table.Chars[Char];
}

} // namespace kelvora
