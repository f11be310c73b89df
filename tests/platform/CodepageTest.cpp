/*
 * Checks SanitizeUtf8 against a table of inputs and expected outputs. Valid UTF-8 passes through
 * unchanged, including multi-byte sequences that straddle an 8-byte block and embedded NUL bytes.
 * Each byte that cannot start or continue a valid sequence becomes one replacement character.
 */
#include "platform/Codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace {

// Invalid bytes before, inside and after the 8-byte blocks that plain ASCII is checked in, and
// sequences that run across a block's end.
TEST(SanitizeUtf8, EveryInvalidByteBecomesOneReplacementCharacterWhereverItIs) {
    // The UTF-8 form of the replacement character. A four-byte sequence cut short after three
    // bytes yields three of these, one per byte, not one for the whole sequence.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string In;
        std::string Out;
    } cases[] = {
        {"", ""},
        {"plain ascii over several blocks", "plain ascii over several blocks"},
        {"\xFF", r},
        {"\xFF"
         "abcdefghijklmnop",
         r + "abcdefghijklmnop"},
        {"abcdefg\xFF"
         "hijklmnop",
         "abcdefg" + r + "hijklmnop"},
        {"abcdefgh\xFF", "abcdefgh" + r},
        {"abcdefghijklmno\xC3\x84xyz", "abcdefghijklmno\xC3\x84xyz"},
        {"abcdefg\xF0\x9F\x8E\x89"
         "abcdefgh",
         "abcdefg\xF0\x9F\x8E\x89"
         "abcdefgh"},
        {"abcdefg\xF0\x9F\x8E"
         "abcdefgh",
         "abcdefg" + r + r + r + "abcdefgh"},
        {"abcdefghijklmn\xC3", "abcdefghijklmn" + r},
        {"\xED\xA0\x80 surrogate", r + r + r + " surrogate"},
        {"\xC0\xAF overlong \x80\x80", r + r + " overlong " + r + r},
        {std::string("nul\0inside blocks", 17), std::string("nul\0inside blocks", 17)},
    };
    for (const auto& c : cases) {
        // Every row runs inside one test, so the trace names the input that failed.
        SCOPED_TRACE(c.In);
        EXPECT_EQ(SanitizeUtf8(c.In), c.Out);
    }
}

} // namespace
} // namespace kelvora
