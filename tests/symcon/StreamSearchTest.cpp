#include "symcon/StreamSearch.h"

#include "platform/Codepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kelvora {
namespace {

using ::testing::HasSubstr;

std::istringstream MakeStream(const std::string& bytes) {
    return std::istringstream(bytes, std::ios::in | std::ios::binary);
}

// Bytes of a text in one of the encodings, as a file in it would hold them.
std::string Encode(std::string_view utf8, TEncoding encoding) {
    if (encoding == vEncUnicodeLE || encoding == vEncUnicodeBE) {
        std::string bytes;
        for (const char16_t unit : Utf8ToUtf16(utf8)) {
            const char lo = static_cast<char>(unit & 0xFF);
            const char hi = static_cast<char>(unit >> 8);
            bytes += encoding == vEncUnicodeLE ? lo : hi;
            bytes += encoding == vEncUnicodeLE ? hi : lo;
        }
        return bytes;
    }
    const bool koi8 = encoding == vEncCyrKOI8R || encoding == vEncKOI8;
    return ConvertEncoding(utf8, "UTF-8", koi8 ? "KOI8-R" : "WINDOWS-1252");
}

// A stream of `size` characters of `filler` with `text` placed at character `at`.
std::string Place(std::size_t size, char filler, std::string_view text, std::size_t at, TEncoding encoding) {
    std::string chars(size, filler);
    const std::string utf8 = chars.replace(at, text.size(), text);
    return Encode(utf8, encoding);
}

struct TSearchCase {
    const char* Name;
    std::string Stream;
    const char* Text;
    std::int64_t Start;
    TEncoding Encoding;
    TStreamSearchOptions Options;
    std::int64_t Expected; // -1: no match
};

TEST(StreamSearch, FindsTextsAsTheOptionsSay) {
    const std::vector<TSearchCase> cases = {
        {"version mark", "<? //Version 0.91\r\n?>", "//Version", 0, vEncANSI, {}, 3},
        {"line end after the version", "<? //Version 0.91\r\n?>", "\r\n", 12, vEncANSI, {}, 17},
        {"without case", "x Version", "VERSION", 0, vEncANSI, {}, 2},
        {"with case", "x Version", "VERSION", 0, vEncANSI, {asoCaseSens}, -1},
        {"with case, exact", "x VERSION Version", "Version", 0, vEncANSI, {asoCaseSens}, 10},
        {"start skips earlier matches", "ab ab ab", "ab", 1, vEncANSI, {}, 3},
        {"start beyond the end forward", "ab ab", "ab", 99, vEncANSI, {}, -1},
        {"negative start forward", "ab ab", "ab", -5, vEncANSI, {}, 0},
        {"negative start backward", "ab ab", "ab", -5, vEncANSI, {asoBackward}, -1},
        {"backward from 0 is from the end", "ab ab ab", "ab", 0, vEncANSI, {asoBackward}, 6},
        {"backward ends at the start char", "ab ab ab", "ab", 4, vEncANSI, {asoBackward}, 3},
        {"backward beyond the end", "ab ab ab", "ab", 500, vEncANSI, {asoBackward}, 6},
        {"word after underscore", "_word word", "word", 0, vEncANSI, {asoWholeWords}, 6},
        {"word after letter", "aword word", "word", 0, vEncANSI, {asoWholeWords}, 6},
        {"word before digit", "word1 word", "word", 0, vEncANSI, {asoWholeWords}, 6},
        {"word at stream start", "word x", "word", 0, vEncANSI, {asoWholeWords}, 0},
        {"word at stream end", "x word", "word", 0, vEncANSI, {asoWholeWords}, 2},
        {"word between delimiters", "a{word}", "word", 0, vEncANSI, {asoWholeWords}, 2},
        {"umlaut is a word character", "\xE4word word", "word", 0, vEncANSI, {asoWholeWords}, 6},
        {"no whole word at all", "words wordy", "word", 0, vEncANSI, {asoWholeWords}, -1},
        {"whole word backward", "word words", "word", 0, vEncANSI, {asoWholeWords, asoBackward}, 0},
        {"umlaut without case", "K\xE4se", "K\xC3\x84SE", 0, vEncANSI, {}, 0},
        {"umlaut with case", "K\xE4se", "K\xC3\x84SE", 0, vEncANSI, {asoCaseSens}, -1},
        {"one byte, two-byte encoding", "a", "a", 0, vEncUnicodeLE, {}, -1},
        {"empty stream", "", "a", 0, vEncANSI, {}, -1},
        {"odd start aligned down", Encode("xab", vEncUnicodeLE), "ab", 3, vEncUnicodeLE, {}, 2},
        {"odd trailing byte ignored", Encode("a", vEncUnicodeLE) + "b", "b", 0, vEncUnicodeLE, {}, -1},
        {"UTF-16 big endian",
         Encode("Gr\xC3\xBC\xC3\x9F"
                "e",
                vEncUnicodeBE),
         "\xC3\x9F"
         "E",
         0,
         vEncUnicodeBE,
         {},
         6},
        {"UTF-16 little endian with case",
         Encode("aB Ab", vEncUnicodeLE),
         "Ab",
         0,
         vEncUnicodeLE,
         {asoCaseSens},
         6},
        {"Cyrillic stays apart from other Cyrillic",
         Encode("\xD0\xA1\xD0\xBF\xD0\xB0\xD1\x81\xD0\xB8\xD0\xB1\xD0\xBE "
                "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                vEncCyrKOI8R),
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
         0,
         vEncCyrKOI8R,
         {asoCaseSens},
         8},
        {"Cyrillic without case",
         Encode("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", vEncCyrKOI8R),
         "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
         0,
         vEncKOI8,
         {},
         0},
        {"character the code page lacks is no question mark", "a?b", "\xD0\x96", 0, vEncANSI, {}, -1},
        {"EBCDIC", ConvertEncoding("say HELLO", "UTF-8", "IBM037"), "hello", 0, vEncEBCDIC, {}, 4},
    };
    for (const TSearchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::istringstream stream = MakeStream(c.Stream);
        TStreamSearch search;
        search.SetStream(&stream);
        EXPECT_EQ(search.FindFirst(c.Text, c.Start, c.Encoding, c.Options), c.Expected >= 0);
        EXPECT_EQ(search.FoundStart(), c.Expected);
        const auto length = static_cast<std::int64_t>(Utf8ToUtf16(c.Text).size()) * CharSizeOf(c.Encoding);
        EXPECT_EQ(search.FoundLength(), c.Expected >= 0 ? length : 0);
    }
}

// Every start from a few characters before the first block border to a few after, in every way
// the blocks are decoded, forward and backward.
TEST(StreamSearch, FindsMatchesAcrossTheBlockBorderAtTheirTruePosition) {
    struct TWay {
        TEncoding Encoding;
        TStreamSearchOptions Options;
    };
    const std::vector<TWay> ways = {
        {vEncANSI, {asoCaseSens}},      {vEncANSI, {}},      {vEncWEuroDOS, {asoCaseSens, asoWholeWords}},
        {vEncUnicodeLE, {asoCaseSens}}, {vEncUnicodeBE, {}},
    };
    const std::string text = "needle";
    for (const TWay& way : ways) {
        const std::int64_t c = CharSizeOf(way.Encoding);
        const std::size_t border = static_cast<std::size_t>(BlockSize / c);
        for (std::size_t at = border - text.size() - 2; at <= border + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "encoding " << int(way.Encoding) << " at " << at);
            // Twice a block, so the border is a block border read forward and backward alike.
            const std::string bytes = Place(2 * border, ' ', text, at, way.Encoding);
            for (const bool backward : {false, true}) {
                std::istringstream stream = MakeStream(bytes);
                TStreamSearch search;
                search.SetStream(&stream);
                TStreamSearchOptions options = way.Options;
                if (backward)
                    options.Include(asoBackward);
                ASSERT_TRUE(search.FindFirst(text, 0, way.Encoding, options)) << "backward " << backward;
                EXPECT_EQ(search.FoundStart(), static_cast<std::int64_t>(at) * c);
            }
        }
    }
}

TEST(StreamSearch, FindsMatchesAcrossLaterBlockBorders) {
    // Blocks after the first start one text length plus one character before the previous end.
    const std::string text = "needle";
    const std::int64_t step = BlockSize - static_cast<std::int64_t>(text.size() + 1);
    for (const std::int64_t border : {step + BlockSize, 2 * step + BlockSize, 3 * step + BlockSize}) {
        const auto at = static_cast<std::size_t>(border - 3);
        std::istringstream stream = MakeStream(Place(5 * BlockSize, 'x', text, at, vEncANSI));
        TStreamSearch search;
        search.SetStream(&stream);
        ASSERT_TRUE(search.FindFirst(text, 0, vEncANSI, {asoCaseSens}));
        EXPECT_EQ(search.FoundStart(), static_cast<std::int64_t>(at));
    }
}

// The words below sit where a block begins or ends, so the characters that decide whether they are
// whole words lie in the neighbouring block.
TEST(StreamSearch, WholeWordsLookAcrossBlockEdges) {
    const std::string word = "word";
    const std::int64_t size = 3 * BlockSize;
    // Forward, the second block starts one word length plus one before the first block's end.
    const std::int64_t secondBlock = BlockSize - static_cast<std::int64_t>(word.size() + 1);
    // Backward from the end, the first block read starts one block before the end.
    const std::int64_t lastBlock = size - BlockSize;
    struct TEdgeCase {
        const char* Name;
        std::int64_t At;    // where the false word starts
        std::string Around; // replaces the character before and after it
        bool Backward;
    };
    const std::vector<TEdgeCase> cases = {
        {"forward, letter before a block start", secondBlock, "a ", false},
        {"forward, letter after the first block end", BlockSize - 4, " a", false},
        {"forward, letter after a block end, digit", BlockSize - 4, " 7", false},
        {"backward, letter before the block start", lastBlock, "a ", true},
        {"backward, underscore before the block start", lastBlock, "_ ", true},
        {"backward, letter after a block end", lastBlock + 1, " a", true},
    };
    for (const TEdgeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes(static_cast<std::size_t>(size), ' ');
        const auto at = static_cast<std::size_t>(c.At);
        bytes.replace(at, word.size(), word);
        bytes[at - 1] = c.Around[0];
        bytes[at + word.size()] = c.Around[1];
        // The genuine word lies further on in the direction of the search.
        const std::int64_t genuine = c.Backward ? 1000 : size - 1000;
        bytes.replace(static_cast<std::size_t>(genuine), word.size(), word);
        std::istringstream stream = MakeStream(bytes);
        TStreamSearch search;
        search.SetStream(&stream);
        TStreamSearchOptions options{asoWholeWords, asoCaseSens};
        if (c.Backward)
            options.Include(asoBackward);
        ASSERT_TRUE(search.FindFirst(word, 0, vEncANSI, options));
        EXPECT_EQ(search.FoundStart(), genuine);

        // The same place with delimiters on both sides is a whole word and is found there.
        bytes[at - 1] = ' ';
        bytes[at + word.size()] = ' ';
        std::istringstream clean = MakeStream(bytes);
        search.SetStream(&clean);
        ASSERT_TRUE(search.FindFirst(word, 0, vEncANSI, options));
        EXPECT_EQ(search.FoundStart(), c.At);
    }
}

TEST(StreamSearch, FindNextWalksTheMatchesBothWays) {
    std::istringstream stream = MakeStream("one two one two one");
    TStreamSearch search;
    search.SetStream(&stream);

    ASSERT_TRUE(search.FindFirst("one", 0, vEncANSI, {asoBackward}));
    EXPECT_EQ(search.FoundStart(), 16);
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 8);
    ASSERT_TRUE(search.FindNext(true));
    EXPECT_EQ(search.FoundStart(), 16);
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 8);
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 0);
    EXPECT_FALSE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), -1);
    EXPECT_EQ(search.FoundLength(), 0);

    ASSERT_TRUE(search.FindFirst("one", 0, vEncANSI, {}));
    EXPECT_EQ(search.FoundStart(), 0);
    ASSERT_TRUE(search.FindNext());
    EXPECT_EQ(search.FoundStart(), 8);
    ASSERT_TRUE(search.FindNext(true));
    EXPECT_EQ(search.FoundStart(), 0);
    EXPECT_EQ(search.SearchString(), "one");
}

TEST(StreamSearch, FindNextFindsOverlappingMatches) {
    for (const TEncoding encoding : {vEncANSI, vEncUnicodeLE}) {
        const std::string bytes = Encode("aaaa", encoding);
        const std::int64_t c = CharSizeOf(encoding);
        std::istringstream stream = MakeStream(bytes);
        TStreamSearch search;
        search.SetStream(&stream);
        std::vector<std::int64_t> forward;
        for (bool found = search.FindFirst("aa", 0, encoding, {}); found; found = search.FindNext())
            forward.push_back(search.FoundStart());
        EXPECT_EQ(forward, (std::vector<std::int64_t>{0, c, 2 * c}));
        std::vector<std::int64_t> backward;
        for (bool found = search.FindFirst("aa", 0, encoding, {asoBackward}); found;
             found = search.FindNext())
            backward.push_back(search.FoundStart());
        EXPECT_EQ(backward, (std::vector<std::int64_t>{2 * c, c, 0}));
    }
}

TEST(StreamSearch, ReportsMisuseAsAssertions) {
    TStreamSearch search;
    EXPECT_FALSE(search.FindFirst("", 0, vEncANSI, {}));
    try {
        search.FindFirst("x", 0, vEncANSI, {});
        ADD_FAILURE() << "searched without a stream";
    } catch (const EAssertionFailed& e) {
        EXPECT_THAT(e.what(), HasSubstr("Stream object not initialized"));
        EXPECT_THAT(e.what(), HasSubstr("StreamSearch"));
    }
    std::istringstream stream = MakeStream("abc");
    search.SetStream(&stream);
    try {
        search.FindNext();
        ADD_FAILURE() << "FindNext without a text";
    } catch (const EAssertionFailed& e) {
        EXPECT_THAT(e.what(), HasSubstr("Search text is empty"));
    }
    // Choosing another stream forgets the text of the last search.
    ASSERT_TRUE(search.FindFirst("b", 0, vEncANSI, {}));
    std::istringstream other = MakeStream("bbb");
    search.SetStream(&other);
    EXPECT_EQ(search.SearchString(), "");
    EXPECT_THROW(search.FindNext(), EAssertionFailed);
}

TEST(StreamSearch, CodePageThatIconvLacksReadsEveryBlockAsAQuestionMark) {
    if (IsCodepageAvailable(vEncArDOS2))
        GTEST_SKIP() << "iconv knows CP720 here";
    const std::string bytes = Place(3 * BlockSize, 'x', "abc", 100000, vEncANSI);
    const std::vector<TSearchCase> cases = {
        {"text is never found", bytes, "abc", 0, vEncArDOS2, {}, -1},
        {"? at the first block", bytes, "?", 0, vEncArDOS2, {}, 0},
        {"? at the block of the start", bytes, "?", 70001, vEncArDOS2, {}, 70001},
        {"? backward, block before the end",
         bytes,
         "?",
         0,
         vEncArDOS2,
         {asoBackward},
         3 * BlockSize - BlockSize},
        {"longer text", bytes, "??", 0, vEncArDOS2, {}, -1},
    };
    for (const TSearchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::istringstream stream = MakeStream(c.Stream);
        TStreamSearch search;
        search.SetStream(&stream);
        search.FindFirst(c.Text, c.Start, c.Encoding, c.Options);
        EXPECT_EQ(search.FoundStart(), c.Expected);
    }
}

TEST(StreamSearch, ProgressIsReportedAndCanStopTheSearch) {
    const std::string bytes = Place(4 * BlockSize, 'x', "needle", 3 * BlockSize + 10, vEncANSI);
    std::istringstream stream = MakeStream(bytes);
    TStreamSearch search;
    search.SetStream(&stream);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    search.SetOnProgress([&](std::int64_t pos, std::int64_t max, bool&) { calls.emplace_back(pos, max); });
    ASSERT_TRUE(search.FindFirst("needle", 0, vEncANSI, {}));
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, 4 * BlockSize));
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].first, calls[i - 1].first);

    int ticks = 0;
    search.SetOnProgress([&](std::int64_t, std::int64_t, bool& more) { more = ++ticks < 3; });
    EXPECT_FALSE(search.FindFirst("needle", 0, vEncANSI, {}));
    EXPECT_EQ(ticks, 3);
}

// Serves a string but fails every read that reaches `failAt`.
class TFailingBuffer : public std::streambuf {
public:
    TFailingBuffer(std::string data, std::int64_t failAt) : FData(std::move(data)), FFailAt(failAt) {}

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type size = static_cast<off_type>(FData.size());
        const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? size : FPos;
        FPos = base + off;
        return FPos;
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        if (FPos + n > FFailAt)
            throw std::runtime_error("device error");
        const std::streamsize got =
            std::min<std::streamsize>(n, static_cast<std::streamsize>(FData.size()) - FPos);
        std::copy_n(FData.data() + FPos, got, s);
        FPos += got;
        return got;
    }

private:
    std::string FData;
    std::int64_t FFailAt;
    std::int64_t FPos = 0;
};

TEST(StreamSearch, FailedReadNamesTheBlockStart) {
    TFailingBuffer buffer(std::string(3 * BlockSize, 'x'), BlockSize + 100);
    std::istream stream(&buffer);
    TStreamSearch search;
    search.SetStream(&stream);
    try {
        search.FindFirst("needle", 0, vEncANSI, {asoCaseSens});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Read error at offset 65529");
    }
}

TEST(StreamSearch, TextsAsLongAsABlockEndTheSearch) {
    // A text that cannot fit a block, and one whose overlap would leave no progress between blocks.
    const std::string huge(static_cast<std::size_t>(BlockSize + 1), 'a');
    const std::string longest(static_cast<std::size_t>(BlockSize - 1), 'a');
    std::string bytes(70000, 'b');
    std::istringstream stream = MakeStream(bytes);
    TStreamSearch search;
    search.SetStream(&stream);
    EXPECT_FALSE(search.FindFirst(huge, 0, vEncANSI, {asoCaseSens}));
    EXPECT_FALSE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens}));
    EXPECT_FALSE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens, asoBackward}));

    bytes.replace(2000, longest.size(), longest);
    std::istringstream withText = MakeStream(bytes);
    search.SetStream(&withText);
    ASSERT_TRUE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens}));
    EXPECT_EQ(search.FoundStart(), 2000);
}

TEST(StreamSearch, FileNameOpensAndOwnsTheFile) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kelvora-search-" + std::to_string(::getpid()) + ".txt"))
            .string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "first line\r\nsecond line";
    }
    TStreamSearch search;
    search.SetFileName(path);
    EXPECT_EQ(search.FileName(), path);
    ASSERT_NE(search.Stream(), nullptr);
    ASSERT_TRUE(search.FindFirst("second", 0, vEncANSI, {}));
    EXPECT_EQ(search.FoundStart(), 12);

    search.SetFileName("");
    EXPECT_EQ(search.Stream(), nullptr);
    std::filesystem::remove(path);

    try {
        search.SetFileName(path);
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(path));
    }
    EXPECT_EQ(search.Stream(), nullptr);
}

struct TBufferCase {
    const char* Name;
    std::u16string Text;
    std::u16string Block;
    bool Forward;
    bool CaseSens;
    bool WholeWords;
    std::optional<char16_t> Before;
    std::optional<char16_t> After;
    std::size_t Expected; // 1-based, 0: none
};

TEST(StreamSearch, SearchWideBufferRules) {
    const std::vector<TBufferCase> cases = {
        {"forward takes the first", u"ab", u"xxabxxab", true, true, false, {}, {}, 3},
        {"backward takes the last", u"ab", u"xxabxxab", false, true, false, {}, {}, 7},
        {"case ignored", u"AB", u"xab", true, false, false, {}, {}, 2},
        {"case kept", u"AB", u"xab", true, true, false, {}, {}, 0},
        {"locale lower case", u"\u00C4", u"x\u00E4", true, false, false, {}, {}, 2},
        {"text longer than block", u"abc", u"ab", true, true, false, {}, {}, 0},
        {"empty text", u"", u"ab", true, true, false, {}, {}, 0},
        {"whole word skips a part", u"ab", u"xab ab", true, true, true, {}, {}, 5},
        {"neighbour before is a letter", u"ab", u"ab", true, true, true, u'x', {}, 0},
        {"neighbour before is a blank", u"ab", u"ab", true, true, true, u' ', {}, 1},
        {"neighbour after is a letter", u"ab", u"ab", false, true, true, {}, u'x', 0},
        {"neighbour after is a bracket", u"ab", u"ab", false, true, true, {}, u']', 1},
        {"no neighbours at the stream ends", u"ab", u"ab", true, true, true, {}, {}, 1},
        {"underscore joins words", u"ab", u"_ab", true, true, true, {}, {}, 0},
        {"non-ASCII joins words", u"ab", u"\u00FCab", true, true, true, {}, {}, 0},
        {"DEL ends words", u"ab", u"\u007Fab", true, true, true, {}, {}, 2},
        {"grave accent ends words", u"ab", u"ab`", true, true, true, {}, {}, 1},
    };
    for (const TBufferCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SearchWideBuffer(c.Text, c.Block, c.Forward, c.CaseSens, c.WholeWords, c.Before, c.After),
                  c.Expected);
    }
}

TEST(StreamSearch, AlignmentHelpers) {
    EXPECT_EQ(AlignDown(5, 2), 4);
    EXPECT_EQ(AlignDown(-1, 2), -2);
    EXPECT_EQ(AlignDown(7, 1), 7);
    EXPECT_EQ(LastCharPos(7, 2), 4);
    EXPECT_EQ(LastCharPos(1, 2), 0);
    EXPECT_EQ(LastCharPos(10, 1), 9);
}

} // namespace
} // namespace kelvora
