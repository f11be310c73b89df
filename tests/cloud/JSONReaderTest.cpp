/*
 * Checks the JSON reading side: whole-text parsing with TJSONObject::Parse and TJSONArray::Parse,
 * the member getters GetText, GetInt64 and GetBoolean, CheckJSON with its MaxJSONDepth limit, and
 * walking an array with NextObject. Most cases are parameterized tables. Each row wraps its member
 * text as {"v":...} and compares the getter's result, or the exact TJSONError message, with the
 * expected value. ErrorOf turns a thrown TJSONError into its message so failures compare as plain
 * strings, and Walk does the same for a whole array walk. One round trip feeds TJSONObjectWriter
 * output back into the reader.
 */
#include "cloud/JSONReader.h"
#include "cloud/JSONWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelvora {
namespace {

// The message of the TJSONError that `Action` throws, or "no error".
template <class TAction> std::string ErrorOf(TAction Action) {
    // Only TJSONError is caught; any other exception escapes and fails the test, so a case cannot
    // pass by throwing the wrong type.
    try {
        Action();
    } catch (const TJSONError& error) {
        return error.what();
    }
    return "no error";
}

// Wraps Inner in Depth pairs of brackets; for example, Nested(2, "x") gives "[[x]]" and Nested(3)
// gives "[[[]]]", Depth arrays with the innermost one empty.
std::string Nested(int Depth, const std::string& Inner = "") {
    return std::string(Depth, '[') + Inner + std::string(Depth, ']');
}

struct TTextCase {
    const char* Name;
    std::string Member;
    std::string Expected;
};

class JSONGetTextTest : public ::testing::TestWithParam<TTextCase> {};

TEST_P(JSONGetTextTest, ReadsStringsAsTheirValueAndOtherValuesAsJSONText) {
    // Member is spliced in raw, so it must itself be valid JSON text for the value of "v".
    const std::string text = R"({"v":)" + GetParam().Member + "}";
    EXPECT_EQ(TJSONObject::Parse(text).GetText("v"), GetParam().Expected);
}

// String members come back decoded, with escapes and surrogate pairs joined. Numbers, literals and
// containers come back as their JSON text: a container is compacted to drop the blanks outside
// strings, and a number too large for a double keeps its digits. In EscapedBackslashBeforeU the
// escaped backslash decodes to one backslash, so the uD800 after it stays plain text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONGetTextTest,
    ::testing::Values(TTextCase{"String", R"("Buy milk")", "Buy milk"}, TTextCase{"EmptyString", R"("")", ""},
                      TTextCase{"Escapes", R"("a\"b\\c\/d\n\u00C4\u20AC\uD83D\uDE00")",
                                "a\"b\\c/d\n\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      TTextCase{"RawUtf8",
                                "\"\xC3\x9C"
                                "bung\"",
                                "\xC3\x9C"
                                "bung"},
                      TTextCase{"Integer", "-42", "-42"}, TTextCase{"Fraction", "3.9", "3.9"},
                      TTextCase{"True", "true", "true"}, TTextCase{"False", "false", "false"},
                      TTextCase{"Null", "null", "null"},
                      // A surrogate escape without its other half reads as U+FFFD.
                      TTextCase{"LoneHighSurrogate", R"("a\uD800b")",
                                "a\xEF\xBF\xBD"
                                "b"},
                      TTextCase{"LoneLowSurrogate", R"("\uDC00")", "\xEF\xBF\xBD"},
                      TTextCase{"TwoHighSurrogates", R"("\uD83D\uD83D\uDE00")",
                                "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                      TTextCase{"HighSurrogateAtTheEnd", R"("x\uDBFF")", "x\xEF\xBF\xBD"},
                      TTextCase{"EscapedBackslashBeforeU", R"("\\uD800")", "\\uD800"},
                      TTextCase{"NumberBeyondADouble", "1e400", "1e400"},
                      TTextCase{"ObjectCompacted", R"( { "a" : [ 1 , "x y" ] } )", R"({"a":[1,"x y"]})"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TIntCase {
    const char* Name;
    std::string Member;
    std::int64_t Expected;
};

class JSONGetInt64Test : public ::testing::TestWithParam<TIntCase> {};

TEST_P(JSONGetInt64Test, ReadsNumbersAndDecimalTexts) {
    const std::string text = R"({"v":)" + GetParam().Member + "}";
    EXPECT_EQ(TJSONObject::Parse(text).GetInt64("v"), GetParam().Expected);
}

// Numbers are truncated toward zero ("-3.9" gives -3) and underflow to 0. Decimal texts are
// rounded half to even ("2.5" gives 2, "3.5" gives 4, ".6" gives 1). Texts are read exactly, so
// "9007199254740993", one more than 2^53 and not representable in a double, comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONGetInt64Test,
    ::testing::Values(
        TIntCase{"Integer", "4711", 4711}, TIntCase{"Negative", "-7", -7},
        TIntCase{"FractionTruncated", "3.9", 3}, TIntCase{"NegativeFractionTowardZero", "-3.9", -3},
        TIntCase{"Exponent", "1.5e3", 1500}, TIntCase{"TinyNumber", "1e-400", 0},
        TIntCase{"Largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        TIntCase{"Smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        TIntCase{"Text", R"("12")", 12}, TIntCase{"TextWithBlanks", R"(" 12 ")", 12},
        TIntCase{"TextWithPlus", R"("+5")", 5},
        TIntCase{"TextExactBeyondDoublePrecision", R"("9007199254740993")", 9007199254740993},
        TIntCase{"TextSmallest", R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
        TIntCase{"TextRoundsUp", R"("3.6")", 4}, TIntCase{"TextHalfToEvenDown", R"("2.5")", 2},
        TIntCase{"TextHalfToEvenUp", R"("3.5")", 4}, TIntCase{"TextNegativeHalf", R"("-2.5")", -2},
        TIntCase{"TextLeadingPoint", R"(".6")", 1}, TIntCase{"TextExponent", R"("2E2")", 200}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TBoolCase {
    const char* Name;
    std::string Member;
    bool Expected;
};

class JSONGetBooleanTest : public ::testing::TestWithParam<TBoolCase> {};

TEST_P(JSONGetBooleanTest, ReadsLiteralsAndTextsInAnyCase) {
    const std::string text = R"({"v":)" + GetParam().Member + "}";
    EXPECT_EQ(TJSONObject::Parse(text).GetBoolean("v"), GetParam().Expected);
}

// Both literals and quoted texts equal to true or false in any letter case are accepted; the
// escaped case shows the text is compared after decoding.
INSTANTIATE_TEST_SUITE_P(Cases, JSONGetBooleanTest,
                         ::testing::Values(TBoolCase{"True", "true", true},
                                           TBoolCase{"False", "false", false},
                                           TBoolCase{"TextCapitals", R"("TRUE")", true},
                                           TBoolCase{"TextMixed", R"("fAlSe")", false},
                                           TBoolCase{"TextEscaped", R"("tru\u0065")", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TErrorCase {
    const char* Name;
    std::string Object;
    char Kind; // t = text, i = integer, b = Boolean
    std::string Message;
};

class JSONMemberErrorTest : public ::testing::TestWithParam<TErrorCase> {};

TEST_P(JSONMemberErrorTest, NamesTheMemberInTheMessage) {
    const TJSONObject object = TJSONObject::Parse(GetParam().Object);
    const std::string message = ErrorOf([&] {
        switch (GetParam().Kind) {
        case 't':
            object.GetText("v");
            break;
        case 'i':
            object.GetInt64("v");
            break;
        // Any Kind other than 't' or 'i' calls GetBoolean.
        default:
            object.GetBoolean("v");
        }
    });
    EXPECT_EQ(message, GetParam().Message);
}

// Lookup is by exact, case-sensitive name at the top level only: "V" does not match, and neither a
// member of a nested object nor a text containing "v" counts. 9223372036854775808 is one above the
// int64 maximum; it gives the range error whether written as a number or as text, as does 1e19.
// Blanks that GetInt64 trims make a Boolean text invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONMemberErrorTest,
    ::testing::Values(
        TErrorCase{"TextMissing", R"({"w":1})", 't', R"(TJSONObject["v"] not found.)"},
        TErrorCase{"IntegerMissing", "{}", 'i', R"(TJSONObject["v"] not found.)"},
        TErrorCase{"BooleanMissing", R"({"V":true})", 'b', R"(TJSONObject["v"] not found.)"},
        TErrorCase{"MemberOfNestedObjectIsNotFound", R"({"x":{"v":1},"y":"\"v\":1"})", 'i',
                   R"(TJSONObject["v"] not found.)"},
        TErrorCase{"IntegerFromTrue", R"({"v":true})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromNull", R"({"v":null})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromObject", R"({"v":{}})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromWord", R"({"v":"abc"})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromEmptyText", R"({"v":""})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromDecimalComma", R"({"v":"1,5"})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerFromTrailingJunk", R"({"v":"12x"})", 'i', R"(TJSONObject["v"] is not a number.)"},
        TErrorCase{"IntegerTooLarge", R"({"v":1e19})", 'i',
                   R"(TJSONObject["v"] is out of the range of a 64-bit integer.)"},
        TErrorCase{"IntegerTooLargeNumber", R"({"v":9223372036854775808})", 'i',
                   R"(TJSONObject["v"] is out of the range of a 64-bit integer.)"},
        TErrorCase{"IntegerTextTooLarge", R"({"v":"9223372036854775808"})", 'i',
                   R"(TJSONObject["v"] is out of the range of a 64-bit integer.)"},
        TErrorCase{"IntegerTextHuge", R"({"v":"1e400"})", 'i',
                   R"(TJSONObject["v"] is out of the range of a 64-bit integer.)"},
        TErrorCase{"BooleanFromNumber", R"({"v":1})", 'b', R"(TJSONObject["v"] is not a Boolean.)"},
        TErrorCase{"BooleanFromNull", R"({"v":null})", 'b', R"(TJSONObject["v"] is not a Boolean.)"},
        TErrorCase{"BooleanFromYes", R"({"v":"yes"})", 'b', R"(TJSONObject["v"] is not a Boolean.)"},
        TErrorCase{"BooleanFromPaddedText", R"({"v":"true "})", 'b',
                   R"(TJSONObject["v"] is not a Boolean.)"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(JSONObjectTest, FindsMembersByDecodedNameAndTakesTheFirstOfTwins) {
    const TJSONObject object =
        TJSONObject::Parse(R"({"x":{"id":5},"s":"\"id\":6","ty\u0070e":"task","id":7,"id":8})");
    // The nested "id":5 and the "id" inside a string are skipped, and of the twin members 7 and 8
    // the first one wins.
    EXPECT_EQ(object.GetInt64("id"), 7);
    EXPECT_EQ(object.GetText("type"), "task");
}

TEST(JSONObjectTest, WriterTextsReadBackUnchanged) {
    // The title with the NUL is built with an explicit length of 11, so the bytes after the NUL
    // are kept.
    for (const std::string& title : std::vector<std::string>{
             "\xC3\x9C"
             "bung f\xC3\xBC"
             "r \xC3\x84pfel 5 \xE2\x82\xAC",
             "Call \"Tom\" \\ </b>", std::string("tab\tnul\0end", 11), "\xF0\x9F\x98\x80"}) {
        // Whatever the writer escapes must decode back to the same bytes.
        const std::string text = TJSONObjectWriter().AddPair("title", title).ToJSON();
        EXPECT_EQ(TJSONObject::Parse(text).GetText("title"), title) << text;
    }
}

TEST(JSONObjectTest, HugeMemberIsRead) {
    const std::string title(10 * 1024 * 1024, 'x');
    const std::string text = R"({"id":1,"title":")" + title + "\"}";
    // 10 MiB in one text member; only the sizes are compared, so a failure prints no huge string.
    EXPECT_EQ(TJSONObject::Parse(text).GetText("title").size(), title.size());
}

struct TSyntaxCase {
    const char* Name;
    std::string Text;
};

class JSONSyntaxErrorTest : public ::testing::TestWithParam<TSyntaxCase> {};

TEST_P(JSONSyntaxErrorTest, RefusedAsObjectAndAsArray) {
    const std::string& text = GetParam().Text;
    const std::string asObject = ErrorOf([&] { TJSONObject::Parse(text); });
    const std::string asArray = ErrorOf([&] { TJSONArray::Parse(text); });
    EXPECT_NE(asObject, "no error");
    EXPECT_NE(asArray, "no error");
    // Only the object parse is checked for error text carrying "[json.exception"; its messages
    // must be the reader's own.
    EXPECT_EQ(asObject.find("[json.exception"), std::string::npos) << asObject;
}

// Rejected texts include data after the value, invalid UTF-8 or raw control characters inside
// strings, malformed escapes, a huge number glued to junk or led by a zero, and nesting past
// MaxJSONDepth: 10000 arrays, 600 arrays inside an object (601 levels) and 100000 unclosed
// brackets.
INSTANTIATE_TEST_SUITE_P(Cases, JSONSyntaxErrorTest,
                         ::testing::Values(TSyntaxCase{"Empty", ""}, TSyntaxCase{"Blanks", "  \r\n"},
                                           TSyntaxCase{"TruncatedArray", R"([{"id":1)"},
                                           TSyntaxCase{"TruncatedString", R"({"title":"abc)"},
                                           TSyntaxCase{"TrailingJunk", "{} x"},
                                           TSyntaxCase{"TwoValues", "[] []"},
                                           TSyntaxCase{"SingleQuotes", "{'a':1}"},
                                           TSyntaxCase{"InvalidUtf8InString", "{\"a\":\"\xFF\"}"},
                                           TSyntaxCase{"ControlCharacterInString", "{\"a\":\"\x01\"}"},
                                           TSyntaxCase{"BadEscape", R"({"a":"\x"})"},
                                           TSyntaxCase{"ShortUnicodeEscape", R"({"a":"\uD80"})"},
                                           TSyntaxCase{"HugeNumberGluedToJunk", R"({"a":1e400x})"},
                                           TSyntaxCase{"HugeNumberWithLeadingZero", R"({"a":01e400})"},
                                           TSyntaxCase{"TenThousandNestedArrays", Nested(10000)},
                                           TSyntaxCase{"DeepInsideAnObject", "{\"a\":" + Nested(600) + "}"},
                                           TSyntaxCase{"UnbalancedDeepNesting", std::string(100000, '[')}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The grammar allows both; only reading such a number as a number is an error.
TEST(JSONCheckTest, LoneSurrogatesAndHugeNumbersAreNoSyntaxErrors) {
    // 400 nines overflow any int64 yet stay a valid JSON number, like 1e400 and -123456789e999.
    const std::string text = R"([{"n":"a","note":"\uD800","big":1e400,"neg":-123456789e999,)"
                             R"("long":)" +
                             std::string(400, '9') + R"(},{"n":"b"}])";
    TJSONArray array = TJSONArray::Parse(text);
    const auto first = array.NextObject();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->GetText("n"), "a");
    // The lone high-surrogate escape reads as U+FFFD, as in the GetText cases.
    EXPECT_EQ(first->GetText("note"), "\xEF\xBF\xBD");
    // Parsing succeeded; the range error only appears when a getter converts the number.
    EXPECT_EQ(ErrorOf([&] { first->GetInt64("big"); }),
              R"(TJSONObject["big"] is out of the range of a 64-bit integer.)");
    EXPECT_EQ(ErrorOf([&] { first->GetInt64("neg"); }),
              R"(TJSONObject["neg"] is out of the range of a 64-bit integer.)");
    EXPECT_EQ(ErrorOf([&] { first->GetInt64("long"); }),
              R"(TJSONObject["long"] is out of the range of a 64-bit integer.)");
    // Reaching the second element shows that the huge numbers in the first did not stop the walk.
    const auto second = array.NextObject();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->GetText("n"), "b");
    // CheckJSON accepts any value at the top, not only objects or arrays.
    EXPECT_NO_THROW(CheckJSON("1e400"));
    EXPECT_NO_THROW(CheckJSON(R"("\uDFFF")"));
}

TEST(JSONCheckTest, NestingLimitIsExact) {
    // 512 nested arrays pass and 513 fail, with the error text naming 512.
    EXPECT_NO_THROW(CheckJSON(Nested(MaxJSONDepth)));
    EXPECT_EQ(ErrorOf([] { CheckJSON(Nested(MaxJSONDepth + 1)); }), "JSON nested deeper than 512 levels");
    // The object counts as one level, so 511 arrays inside it reach the limit exactly, and GetText
    // returns the arrays' compact text.
    const std::string deepTitle = "{\"title\":" + Nested(MaxJSONDepth - 1) + "}";
    EXPECT_EQ(TJSONObject::Parse(deepTitle).GetText("title"), Nested(MaxJSONDepth - 1));
}

TEST(JSONCheckTest, WrongKindOfValue) {
    // Parse checks the kind of the top value: an array is no object, and a string holding "[]" is
    // no array.
    EXPECT_EQ(ErrorOf([] { TJSONObject::Parse("[]"); }), "JSON object expected");
    EXPECT_EQ(ErrorOf([] { TJSONArray::Parse(" {} "); }), "JSON array expected");
    EXPECT_EQ(ErrorOf([] { TJSONArray::Parse("\"[]\""); }), "JSON array expected");
}

// The names of the walked objects' "n" members, then "|" and the error that ended the walk.
std::string Walk(const std::string& Text) {
    std::string seen;
    try {
        TJSONArray array = TJSONArray::Parse(Text);
        while (const auto object = array.NextObject())
            seen += object->GetText("n");
        // Once the end is reached, a further NextObject call must still return nothing.
        EXPECT_FALSE(array.NextObject().has_value());
    } catch (const TJSONError& error) {
        // Names collected before the error stay in the result, ahead of the "|".
        return seen + "|" + error.what();
    }
    return seen;
}

TEST(JSONArrayTest, WalksObjectsUpToTheEndOrTheFirstNull) {
    EXPECT_EQ(Walk("[]"), "");
    EXPECT_EQ(Walk(" [ ] "), "");
    EXPECT_EQ(Walk(R"([{"n":"a"},{"n":"b"}])"), "ab");
    // The "]" inside a string does not end the element, and an array member comes back as compact
    // JSON text.
    EXPECT_EQ(Walk(R"( [ {"n":"a"} , {"n":[1,{"x":"]"}]} ] )"), "a[1,{\"x\":\"]\"}]");
    // A null element ends the walk as the array's end does; elements after it are never read, so
    // the trailing 5 in the last case raises no error.
    EXPECT_EQ(Walk(R"([{"n":"a"},null,{"n":"c"}])"), "a");
    EXPECT_EQ(Walk(R"([null,5])"), "");
    EXPECT_EQ(Walk(R"([{"n":"a"},null,{"n":"c"},5])"), "a");
}

TEST(JSONArrayTest, ElementThatIsNoObjectEndsTheWalkWithItsIndex) {
    // A non-object element throws with its zero-based index; a text holding "{}" and an empty
    // array both count as no object.
    EXPECT_EQ(Walk(R"([{"n":"a"},5,{"n":"c"}])"), "a|JSON object expected at index 1 of the array");
    EXPECT_EQ(Walk(R"([[]])"), "|JSON object expected at index 0 of the array");
    EXPECT_EQ(Walk(R"(["{}"])"), "|JSON object expected at index 0 of the array");
    // An object without "n" passes the walk itself; the error comes from GetText.
    EXPECT_EQ(Walk(R"([{"n":"a"},{"m":"b"}])"), R"(a|TJSONObject["n"] not found.)");
}

} // namespace
} // namespace kelvora
