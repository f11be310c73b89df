/*
 * Checks the encoding enumeration and its converters. It pins member ordinals and code pages,
 * checks availability against iconv, and checks the fallbacks each decoder returns for empty,
 * Unicode or unavailable input. It also checks that the general members resolve to concrete code
 * pages and that every usable single-byte decoder keeps all 256 bytes apart. The remaining tests
 * cover the exact ANSI round trip, the built-in tables measured against iconv, lower-casing and
 * the word-delimiter set. AllBytes supplies the full byte range to most of these tests.
 */
#include "symcon/Encodings.h"

#include "platform/Codepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace kelvora {
namespace {

using ::testing::HasSubstr;

// Each byte value 0 to 255 once, at the index equal to its value, so a position in decoded output
// points back to its input byte.
std::string AllBytes() {
    std::string bytes(256, '\0');
    for (int b = 0; b < 256; ++b)
        bytes[b] = static_cast<char>(b);
    return bytes;
}

TEST(Encodings, MembersKeepTheirOrderAndCodePages) {
    // The count and the sampled ordinals pin the enum layout; inserting or reordering a member
    // shifts every later ordinal and fails here.
    EXPECT_EQ(EncodingCount, 73);
    struct TMember {
        TEncoding Encoding;
        int Ordinal;
        std::uint32_t Codepage;
    };
    const std::vector<TMember> members = {
        {vEncOEM, 1, 1},
        {vEncMac, 5, 2},
        {vEncWEuroDOS, 6, 850},
        {vEncWEuroISO2, 8, 28605},
        {vEncCEuroMac, 13, 10029},
        {vEncCyrKOI8U, 22, 21866},
        {vEncLatin3, 30, 28593},
        {vEncArDOS1, 35, 708},
        {vEncHebISO1, 42, 38598},
        {vEncViet, 47, 1258},
        {vEncEBUSCanada, 48, 37},
        {vEncEBJapaneseKatExt, 60, 20290},
        {vEncEBCyrSerbian, 70, 21025},
    };
    // Every sampled member is a concrete code page, so each must also report one byte per
    // character.
    for (const TMember& m : members) {
        SCOPED_TRACE(m.Ordinal);
        EXPECT_EQ(static_cast<int>(m.Encoding), m.Ordinal);
        EXPECT_EQ(CodepageOf(m.Encoding), m.Codepage);
        EXPECT_EQ(CharSizeOf(m.Encoding), 1);
    }
    EXPECT_EQ(static_cast<int>(vEncUnicodeBE), 72);
    EXPECT_EQ(CharSizeOf(vEncUnicodeLE), 2);
    EXPECT_EQ(CharSizeOf(vEncUnicodeBE), 2);
    // General members and the two UTF-16 members have no code page of their own; CodepageOf must
    // throw with this message, and a normal return is counted as a failure.
    for (const TEncoding none : {vEncANSI, vEncEBCDIC, vEncKOI8, vEncISO, vEncUnicodeLE, vEncUnicodeBE}) {
        try {
            CodepageOf(none);
            ADD_FAILURE() << "a code page for " << int(none);
        } catch (const TAssertionError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Invalid codepage specified: CodepageID"));
        }
    }
}

TEST(Encodings, AvailabilityFollowsIconv) {
    // General members always count as available and UTF-16LE never does; concrete members mirror
    // whether iconv knows the named encoding.
    for (const TEncoding general : {vEncANSI, vEncOEM, vEncEBCDIC, vEncKOI8, vEncISO, vEncMac})
        EXPECT_TRUE(IsCodepageAvailable(general)) << int(general);
    EXPECT_FALSE(IsCodepageAvailable(vEncUnicodeLE));
    EXPECT_EQ(IsCodepageAvailable(vEncCyrKOI8R), IsEncodingAvailable("KOI8-R"));
    EXPECT_EQ(IsCodepageAvailable(vEncArDOS2), IsEncodingAvailable("CP720"));
}

TEST(Encodings, DecodingRules) {
    // The test input is produced through iconv rather than written as literal bytes.
    const std::string koi8 = ConvertEncoding("\xD0\x9F\xD1\x80\xD0\xB8", "UTF-8", "KOI8-R");
    EXPECT_EQ(CodepageToUnicode(koi8, vEncCyrKOI8R), u"\u041F\u0440\u0438");
    EXPECT_EQ(CodepageToUnicode("", vEncCyrKOI8R), u"");
    EXPECT_EQ(DecodeWithCodepage(koi8, vEncCyrKOI8R), u"\u041F\u0440\u0438");
    // DecodeWithCodepage gives "?" for empty input and for a Unicode member, while
    // CodepageToUnicode returns empty for empty input.
    EXPECT_EQ(DecodeWithCodepage("", vEncCyrKOI8R), u"?");
    EXPECT_EQ(DecodeWithCodepage("abc", vEncUnicodeLE), u"?");
    // Unlike the Unicode members, a general EBCDIC member is rejected by throwing rather than by
    // returning "?".
    EXPECT_THROW(DecodeWithCodepage("abc", vEncEBCDIC), TAssertionError);
    // Only when iconv lacks this code page must both decoders fall back to "?".
    if (!IsCodepageAvailable(vEncArDOS2)) {
        EXPECT_EQ(CodepageToUnicode("abc", vEncArDOS2), u"?");
        EXPECT_EQ(DecodeWithCodepage("abc", vEncArDOS2), u"?");
    }
    // UTF-16 members are rejected even for empty input, so the check comes before any length test.
    for (const TEncoding unicode : {vEncUnicodeLE, vEncUnicodeBE}) {
        try {
            CodepageToUnicode("", unicode);
            ADD_FAILURE() << "decoded UTF-16 as a code page";
        } catch (const TAssertionError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Unicode encodings can't be passed to CodepageToUnicode"));
        }
    }
}

// With the ANSI code page Windows-1252 the general members stand for these.
TEST(Encodings, GeneralMembersResolveToConcreteCodePages) {
    const std::string bytes = AllBytes();
    EXPECT_EQ(CodepageToUnicode(bytes, vEncEBCDIC), CodepageToUnicode(bytes, vEncEBUSCanada));
    EXPECT_EQ(CodepageToUnicode(bytes, vEncKOI8), CodepageToUnicode(bytes, vEncCyrKOI8R));
    EXPECT_EQ(CodepageToUnicode(bytes, vEncISO), CodepageToUnicode(bytes, vEncWEuroISO1));
    EXPECT_EQ(CodepageToUnicode(bytes, vEncOEM), CodepageToUnicode(bytes, vEncWEuroDOS));
    EXPECT_EQ(CodepageToUnicode(bytes, vEncMac), CodepageToUnicode(bytes, vEncWEuroMac));
    EXPECT_EQ(CodepageToUnicode(bytes, vEncANSI), CodepageToUnicode(bytes, vEncWEuroWin));
}

TEST(Encodings, EveryByteDecodesToACharacterOfItsOwn) {
    const std::string bytes = AllBytes();
    // Covers only the members ordered before vEncUnicodeLE and skips those whose decoder is
    // unusable. Each must map 256 bytes to 256 distinct characters, so no two bytes collapse into
    // one.
    for (int e = 0; e < vEncUnicodeLE; ++e) {
        const auto encoding = static_cast<TEncoding>(e);
        if (!ByteDecoderOf(encoding).Usable)
            continue;
        const std::u16string chars = CodepageToUnicode(bytes, encoding);
        ASSERT_EQ(chars.size(), 256u) << e;
        EXPECT_EQ(std::set<char16_t>(chars.begin(), chars.end()).size(), 256u) << e;
    }
}

TEST(Encodings, AnsiTextRoundTripsByteForByte) {
    const std::string bytes = AllBytes();
    const std::string utf8 = AnsiToUtf8Exact(bytes);
    // Round-tripping all 256 bytes requires every byte, including undefined ones, to map to its
    // own character and back.
    EXPECT_EQ(Utf8ToAnsiExact(utf8), bytes);
    EXPECT_EQ(AnsiToUtf8Exact("K\xE4se \x80"), "K\xC3\xA4se \xE2\x82\xAC");
    // Windows-1252 leaves 0x81 undefined; it reads as the C1 control of that number.
    EXPECT_EQ(AnsiToUtf8Exact("\x81"), "\xC2\x81");
    // The first character has no ANSI byte and becomes "?", while the second keeps its byte.
    EXPECT_EQ(Utf8ToAnsiExact("\xD0\x96 \xC3\xA4"), "? \xE4");
}

// The built-in tables hold the values iconv gives where the target code page has the character.
TEST(Encodings, BuiltinTablesAgreeWithIconv) {
    struct TTableCase {
        TBuiltinTable Table;
        const char* From;
        const char* To;
    };
    // Each case pairs a built-in table with the iconv source encoding and the target encoding it
    // is measured against.
    const std::vector<TTableCase> cases = {
        {btEBCDICUSCanada, "IBM037", "ISO-8859-1"},
        {btKOI8R, "KOI8-R", "CP1251"},
        {btMacRoman, "MACINTOSH", "CP1252"},
        {btISO88591, "ISO-8859-1", "CP1252"},
    };
    for (const TTableCase& c : cases) {
        int compared = 0;
        for (int b = 0; b < 256; ++b) {
            const std::string utf8 = ConvertEncoding(std::string(1, static_cast<char>(b)), c.From, "UTF-8");
            const std::string target = ConvertEncoding(utf8, "UTF-8", c.To);
            // A byte counts as exact when iconv yields one target byte that is not a substituted
            // "?". A literal "?" in the source still counts.
            const bool exact = target.size() == 1 && (target != "?" || utf8 == "?");
            const std::uint8_t byte = BuiltinTableByte(c.Table, static_cast<std::uint8_t>(b));
            if (exact) {
                EXPECT_EQ(byte, static_cast<std::uint8_t>(target[0])) << c.From << " byte " << b;
                ++compared;
            } else if (c.Table == btISO88591 || c.Table == btMacRoman) {
                EXPECT_EQ(byte, '?') << c.From << " byte " << b;
            } else {
                // Box drawing and the other signs Windows-1251 lacks are drawn with look-alikes.
                EXPECT_NE(byte, '?') << c.From << " byte " << b;
            }
        }
        // The EBCDIC table must match iconv for all 256 bytes; the others must match for at least
        // 128.
        EXPECT_GE(compared, c.Table == btEBCDICUSCanada ? 256 : 128) << c.From;
    }
    // These pin three of the look-alike replacements.
    EXPECT_EQ(BuiltinTableByte(btKOI8R, 0x80), '-');
    EXPECT_EQ(BuiltinTableByte(btKOI8R, 0x81), '|');
    EXPECT_EQ(BuiltinTableByte(btKOI8R, 0x8A), '+');
}

TEST(Encodings, LowerCaseAndWordDelimiters) {
    EXPECT_EQ(LowerWide(u'A'), u'a');
    EXPECT_EQ(LowerWide(u'\u00C4'), u'\u00E4');
    EXPECT_EQ(LowerWide(u'\u0416'), u'\u0436');
    EXPECT_EQ(LowerWide(u'\u0394'), u'\u03B4');
    EXPECT_EQ(LowerWide(u'1'), u'1');
    // A lone surrogate is not a letter and passes through unchanged.
    EXPECT_EQ(LowerWide(u'\xD800'), u'\xD800');
    std::u16string delimiters;
    for (char16_t c = 0; c < 0x100; ++c) {
        if (IsWordDelimiter(c))
            delimiters += c;
    }
    // The expected set is every ASCII character except digits, letters and the underscore, so no
    // character from 0x80 to 0xFF may be a delimiter.
    std::u16string expected;
    for (char16_t c = 0; c <= 0x7F; ++c) {
        const bool word =
            (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        if (!word)
            expected += c;
    }
    EXPECT_EQ(delimiters, expected);
}

} // namespace
} // namespace kelvora
