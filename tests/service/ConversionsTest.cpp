/*
 * Table-driven checks of ParamToInt64 and ParamToBool. Each case either expects a value or expects
 * std::invalid_argument. The integer cases cover signs, leading blanks, the "$", "0x" and "X" hex
 * prefixes, the edges of the 64-bit range and malformed text. The truth-value cases cover numeric
 * text and the words true and false.
 */
#include "service/Conversions.h"

#include <gtest/gtest.h>
#include <optional>

namespace kelvora::test {
namespace {

// Leading blanks are accepted ("  42") but trailing ones are not ("12 "). Hex text fills all 64
// bits as two's complement, so "$FFFFFFFFFFFFFFFF" gives -1, while a seventeenth digit overflows
// and is refused.
TEST(ParamConversions, Integers) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Expected;
    } cases[] = {
        {"4711", 4711},
        {"  42", 42},
        {"-7", -7},
        {"+7", 7},
        {"$1F", 31},
        {"0x1f", 31},
        {"X10", 16},
        {"-$10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"4294967297", 4294967297LL}, // all 64 bits are kept
        {"$FFFFFFFFFFFFFFFF", -1},
        {"$1FFFFFFFFFFFFFFFF", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"12 ", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"\xC3\xBC", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.Expected) {
            EXPECT_EQ(ParamToInt64(c.Text), *c.Expected) << c.Text;
        } else {
            EXPECT_THROW(ParamToInt64(c.Text), std::invalid_argument) << c.Text;
        }
    }
    // The error message must quote the rejected input.
    try {
        ParamToInt64("abc");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

// Numeric text is true when nonzero ("2.5", "-1", "1e3") and is read with surrounding blanks (" 0
// "). "1e999" is out of range and "2,5" is not a number, so both are refused; of the words, only
// true and false are taken, in any letter case.
TEST(ParamConversions, TruthValues) {
    const struct {
        const char* Text;
        std::optional<bool> Expected;
    } cases[] = {
        {"1", true},
        {"2.5", true},
        {"-1", true},
        {"1e3", true},
        {" 0 ", false},
        {"0", false},
        {"0.0", false},
        {"TRUE", true},
        {"true", true},
        {"tRuE", true},
        {"false", false},
        {"False", false},
        {"yes", std::nullopt},
        {"", std::nullopt},
        {"2,5", std::nullopt},
        {"1e999", std::nullopt},
        {"maybe", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.Expected) {
            EXPECT_EQ(ParamToBool(c.Text), *c.Expected) << c.Text;
        } else {
            EXPECT_THROW(ParamToBool(c.Text), std::invalid_argument) << c.Text;
        }
    }
}

} // namespace
} // namespace kelvora::test
