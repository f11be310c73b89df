/*
 * Tests TStreamSearch, which finds a UTF-8 text in a byte stream. The stream is read in blocks of
 * BlockSize bytes and decoded in a chosen encoding, forward or backward, with or without case and
 * whole-word rules. Fixed cases cover start handling, block borders, word neighbours across
 * blocks, FindNext stepping, misuse errors, unusable code pages, progress callbacks, read failures
 * and file ownership. TPlainSearch restates the same rules naively (same blocks, same overlap,
 * same progress reports), and TSearchFuzzer builds random streams and texts so that
 * ExpectSameAsPlainSearch can compare both searches step by step. Positions are byte offsets, and
 * a match's length is its UTF-16 units times the encoding's character size.
 */
#include "symcon/StreamSearch.h"

#include "platform/Codepage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kelvora {
namespace {

using ::testing::HasSubstr;

// Each call returns a fresh stream over its own copy of the bytes, read from position 0.
std::istringstream MakeStream(const std::string& Bytes) {
    return std::istringstream(Bytes, std::ios::in | std::ios::binary);
}

// Bytes of a text in one of the encodings, as a file in it would hold them.
std::string Encode(std::string_view Utf8, TEncoding Encoding) {
    // UTF-16 splits each unit into two bytes, low byte first for little endian. For example 'a'
    // becomes "a\0" in little endian and "\0a" in big endian.
    if (Encoding == vEncUnicodeLE || Encoding == vEncUnicodeBE) {
        std::string bytes;
        for (const char16_t unit : Utf8ToUtf16(Utf8)) {
            const char lo = static_cast<char>(unit & 0xFF);
            const char hi = static_cast<char>(unit >> 8);
            bytes += Encoding == vEncUnicodeLE ? lo : hi;
            bytes += Encoding == vEncUnicodeLE ? hi : lo;
        }
        return bytes;
    }
    // Both KOI8 members convert to KOI8-R, and every other encoding converts to WINDOWS-1252.
    // Callers use the other single-byte encodings here only with ASCII texts such as "needle".
    const bool koi8 = Encoding == vEncCyrKOI8R || Encoding == vEncKOI8;
    return ConvertEncoding(Utf8, "UTF-8", koi8 ? "KOI8-R" : "WINDOWS-1252");
}

// A stream of `size` characters of `Filler` with `text` placed at character `at`.
std::string Place(std::size_t Size, char Filler, std::string_view Text, std::size_t At, TEncoding Encoding) {
    // Size and At count characters of the UTF-8 input, and Text overwrites Text.size() of them.
    // Encoding afterwards turns position At into byte At * char size for ASCII text, so at 10 in
    // UTF-16 means byte 20.
    std::string chars(Size, Filler);
    const std::string utf8 = chars.replace(At, Text.size(), Text);
    return Encode(utf8, Encoding);
}

// One table row: Stream holds raw bytes, Text is UTF-8, and Start and Expected are byte offsets.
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
    // Forward, a negative start begins at 0, and a start past the last character finds nothing.
    // Backward, a negative start finds nothing, 0 means the end, and a start past the end is
    // clamped to the last character. A backward search only takes matches that end at or before
    // the character at Start. In "ab ab ab" from 4, the block ends at the "b" of bytes 3–4, so 3
    // is found and not 6. In UTF-16 an odd start is aligned down, and a trailing odd byte is never
    // a character.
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
        {"UTF-16 without case", Encode("x KELVORA", vEncUnicodeLE), "kelvora", 0, vEncUnicodeLE, {}, 4},
        {"Kelvin sign is a k without case",
         Encode("x \xE2\x84\xAA", vEncUnicodeBE),
         "k",
         0,
         vEncUnicodeBE,
         {},
         4},
        {"Kelvin sign is no k with case",
         Encode("x \xE2\x84\xAA", vEncUnicodeBE),
         "k",
         0,
         vEncUnicodeBE,
         {asoCaseSens},
         -1},
        {"character the code page lacks is no question mark", "a?b", "\xD0\x96", 0, vEncANSI, {}, -1},
        {"EBCDIC", ConvertEncoding("say HELLO", "UTF-8", "IBM037"), "hello", 0, vEncEBCDIC, {}, 4},
    };
    // Texts are compared with the stream's decoded characters, so a one-byte umlaut in an ANSI
    // stream matches its two-byte UTF-8 form. A text character the code page lacks never matches
    // the '?' in the stream. Without case the Kelvin sign row matches "k" through LowerWide, and
    // with case it does not.
    for (const TSearchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::istringstream stream = MakeStream(c.Stream);
        TStreamSearch search;
        search.SetStream(&stream);
        // FindFirst reports success exactly when the row expects a position.
        EXPECT_EQ(search.FindFirst(c.Text, c.Start, c.Encoding, c.Options), c.Expected >= 0);
        EXPECT_EQ(search.FoundStart(), c.Expected);
        // Length is UTF-16 units times char size. For example "kelvora" is 7 units, so 14 bytes in
        // UTF-16 little endian, found at byte 4 after the two characters "x ".
        const auto length = static_cast<std::int64_t>(Utf8ToUtf16(c.Text).size()) * CharSizeOf(c.Encoding);
        EXPECT_EQ(search.FoundLength(), c.Expected >= 0 ? length : 0);
    }
}

// Every start from a few characters before the first block border to a few after, in every way
// the blocks are decoded, forward and backward.
TEST(StreamSearch, FindsMatchesAcrossTheBlockBorderAtTheirTruePosition) {
    // One decoding configuration to run the border test under.
    struct TWay {
        TEncoding Encoding;
        TStreamSearchOptions Options;
    };
    // Covers single-byte code pages with and without case, a DOS code page with whole words, and
    // both UTF-16 byte orders.
    const std::vector<TWay> ways = {
        {vEncANSI, {asoCaseSens}},      {vEncANSI, {}},      {vEncWEuroDOS, {asoCaseSens, asoWholeWords}},
        {vEncUnicodeLE, {asoCaseSens}}, {vEncUnicodeBE, {}},
    };
    const std::string text = "needle";
    for (const TWay& way : ways) {
        const std::int64_t c = CharSizeOf(way.Encoding);
        // The number of characters in one block. The first forward block ends there, and in a
        // stream of two blocks the first backward block starts there.
        const std::size_t border = static_cast<std::size_t>(BlockSize / c);
        // The needle (6 characters) starts from 8 characters before the border to 1 after it. It
        // lies wholly before the border, straddles it at every split, or starts just past it.
        for (std::size_t at = border - text.size() - 2; at <= border + 1; ++at) {
            SCOPED_TRACE(testing::Message() << "encoding " << int(way.Encoding) << " at " << at);
            // Twice a block, so the border is a block border read forward and backward alike.
            const std::string bytes = Place(2 * border, ' ', text, at, way.Encoding);
            // Backward from start 0 means from the end, so the first block read ends at the stream
            // end and begins exactly at the border.
            for (const bool backward : {false, true}) {
                std::istringstream stream = MakeStream(bytes);
                TStreamSearch search;
                search.SetStream(&stream);
                TStreamSearchOptions options = way.Options;
                if (backward)
                    options.Include(asoBackward);
                ASSERT_TRUE(search.FindFirst(text, 0, way.Encoding, options)) << "backward " << backward;
                // The needle's character index times the character size gives its byte offset.
                EXPECT_EQ(search.FoundStart(), static_cast<std::int64_t>(at) * c);
            }
        }
    }
}

TEST(StreamSearch, FindsMatchesAcrossLaterBlockBorders) {
    // Blocks after the first start one text length plus one character before the previous end.
    const std::string text = "needle";
    // Each failed forward block moves the start on by BlockSize minus (length + 1) characters. For
    // "needle" the blocks start at 0, BlockSize - 7, 2 * (BlockSize - 7) and so on, so step +
    // BlockSize is where the second block ends.
    const std::int64_t step = BlockSize - static_cast<std::int64_t>(text.size() + 1);
    for (const std::int64_t border : {step + BlockSize, 2 * step + BlockSize, 3 * step + BlockSize}) {
        // The needle starts 3 bytes before that block end, so its last three bytes lie only in the
        // following block.
        const auto at = static_cast<std::size_t>(border - 3);
        std::istringstream stream = MakeStream(Place(5 * BlockSize, 'x', text, at, vEncANSI));
        TStreamSearch search;
        search.SetStream(&stream);
        // The search must pass through every earlier block before reaching the match.
        ASSERT_TRUE(search.FindFirst(text, 0, vEncANSI, {asoCaseSens}));
        EXPECT_EQ(search.FoundStart(), static_cast<std::int64_t>(at));
    }
}

// The words below sit where a block begins or ends, so the characters that decide whether they are
// whole words lie in the neighbouring block.
TEST(StreamSearch, WholeWordsLookAcrossBlockEdges) {
    const std::string word = "word";
    // Three blocks, so every case has a full block on each side of its edge.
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
    // For "word", secondBlock is BlockSize - 5. The first case puts the word at the second block's
    // start, with an "a" that only the first block holds. The last case puts the word at lastBlock
    // + 1 with "a" at lastBlock + 5. The next backward block ends at lastBlock + 4, the word's
    // last byte, so the deciding byte lies in the block already read. The digit and underscore
    // cases check that those also join words.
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
        // Writes the characters just outside the false word, one of which is a word character.
        bytes[at - 1] = c.Around[0];
        bytes[at + word.size()] = c.Around[1];
        // The genuine word lies further on in the direction of the search.
        const std::int64_t genuine = c.Backward ? 1000 : size - 1000;
        bytes.replace(static_cast<std::size_t>(genuine), word.size(), word);
        std::istringstream stream = MakeStream(bytes);
        TStreamSearch search;
        search.SetStream(&stream);
        // Case-sensitive whole-word search, in the direction the case asks for.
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
    // "one" sits at bytes 0, 8 and 16.
    std::istringstream stream = MakeStream("one two one two one");
    TStreamSearch search;
    search.SetStream(&stream);

    // Backward from 0 starts at the end, so the last match comes first.
    ASSERT_TRUE(search.FindFirst("one", 0, vEncANSI, {asoBackward}));
    EXPECT_EQ(search.FoundStart(), 16);
    // FindNext(false) keeps the stored direction.
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 8);
    // FindNext(true) reverses the stored direction for that call only, so 16 follows 8 again, and
    // the next FindNext(false) goes backward once more.
    ASSERT_TRUE(search.FindNext(true));
    EXPECT_EQ(search.FoundStart(), 16);
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 8);
    ASSERT_TRUE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), 0);
    // With no match before 0 the search reports no position and no length.
    EXPECT_FALSE(search.FindNext(false));
    EXPECT_EQ(search.FoundStart(), -1);
    EXPECT_EQ(search.FoundLength(), 0);

    // A new FindFirst replaces the stored options, so here "previous" means backward.
    ASSERT_TRUE(search.FindFirst("one", 0, vEncANSI, {}));
    EXPECT_EQ(search.FoundStart(), 0);
    ASSERT_TRUE(search.FindNext());
    EXPECT_EQ(search.FoundStart(), 8);
    ASSERT_TRUE(search.FindNext(true));
    EXPECT_EQ(search.FoundStart(), 0);
    // SearchString returns the UTF-8 text of the last FindFirst.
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
        // Forward, FindNext resumes one character after the last match start, so overlapping
        // matches count. "aa" in "aaaa" is found at characters 0, 1 and 2.
        for (bool found = search.FindFirst("aa", 0, encoding, {}); found; found = search.FindNext())
            forward.push_back(search.FoundStart());
        EXPECT_EQ(forward, (std::vector<std::int64_t>{0, c, 2 * c}));
        std::vector<std::int64_t> backward;
        // Backward, FindNext also allows a match one character before the last one, so the order
        // is 2, 1, 0 in characters.
        for (bool found = search.FindFirst("aa", 0, encoding, {asoBackward}); found;
             found = search.FindNext())
            backward.push_back(search.FoundStart());
        EXPECT_EQ(backward, (std::vector<std::int64_t>{2 * c, c, 0}));
    }
}

TEST(StreamSearch, ReportsMisuseAsAssertions) {
    TStreamSearch search;
    // An empty text returns false before the missing stream is checked.
    EXPECT_FALSE(search.FindFirst("", 0, vEncANSI, {}));
    try {
        // Searching with no stream raises TAssertionError, whose message names the problem and the
        // module.
        search.FindFirst("x", 0, vEncANSI, {});
        ADD_FAILURE() << "searched without a stream";
    } catch (const TAssertionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Stream object not initialized"));
        EXPECT_THAT(e.what(), HasSubstr("StreamSearch"));
    }
    std::istringstream stream = MakeStream("abc");
    search.SetStream(&stream);
    try {
        // FindNext needs a text stored by an earlier FindFirst.
        search.FindNext();
        ADD_FAILURE() << "FindNext without a text";
    } catch (const TAssertionError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Search text is empty"));
    }
    // Choosing another stream forgets the text of the last search.
    ASSERT_TRUE(search.FindFirst("b", 0, vEncANSI, {}));
    std::istringstream other = MakeStream("bbb");
    search.SetStream(&other);
    EXPECT_EQ(search.SearchString(), "");
    // The new stream has no text yet, so FindNext is misuse again.
    EXPECT_THROW(search.FindNext(), TAssertionError);
}

TEST(StreamSearch, CodePageThatIconvLacksReadsEveryBlockAsAQuestionMark) {
    // The expectations below hold only where the code page cannot be converted.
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
        // Success is checked only through FoundStart, which is -1 when nothing matched.
        search.FindFirst(c.Text, c.Start, c.Encoding, c.Options);
        EXPECT_EQ(search.FoundStart(), c.Expected);
    }
}

TEST(StreamSearch, ProgressIsReportedAndCanStopTheSearch) {
    // The needle is at 3 * BlockSize + 10. Forward blocks start at 0, BlockSize - 7, 2 * BlockSize
    // - 14 and 3 * BlockSize - 21, so it is found in the fourth block. Progress comes first at the
    // start and then after each of the three failed blocks, which gives at least four calls.
    const std::string bytes = Place(4 * BlockSize, 'x', "needle", 3 * BlockSize + 10, vEncANSI);
    std::istringstream stream = MakeStream(bytes);
    TStreamSearch search;
    search.SetStream(&stream);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // Leaving More untouched lets the search go on.
    search.SetOnProgress([&](std::int64_t Pos, std::int64_t Max, bool&) { calls.emplace_back(Pos, Max); });
    ASSERT_TRUE(search.FindFirst("needle", 0, vEncANSI, {}));
    ASSERT_GE(calls.size(), 4u);
    // The first report gives the start position and the stream size in bytes as the maximum.
    EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, 4 * BlockSize));
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].first, calls[i - 1].first);

    int ticks = 0;
    // Clearing More on the third report stops the search. It returns false although the needle is
    // present, and no further reports follow.
    search.SetOnProgress([&](std::int64_t, std::int64_t, bool& More) { More = ++ticks < 3; });
    EXPECT_FALSE(search.FindFirst("needle", 0, vEncANSI, {}));
    EXPECT_EQ(ticks, 3);
}

// Serves a string but fails every read that reaches `FailAt`.
class TFailingBuffer : public std::streambuf {
public:
    // FFailAt is a byte offset: reads that end at or before it succeed.
    TFailingBuffer(std::string Data, std::int64_t FailAt) : FData(std::move(Data)), FFailAt(FailAt) {}

protected:
    // Sets FPos from the beginning, the end or the current position and returns it. seekpos goes
    // through here from the beginning.
    pos_type seekoff(off_type Off, std::ios_base::seekdir Dir, std::ios_base::openmode) override {
        const off_type size = static_cast<off_type>(FData.size());
        const off_type base = Dir == std::ios_base::beg ? 0 : Dir == std::ios_base::end ? size : FPos;
        FPos = base + Off;
        return FPos;
    }
    pos_type seekpos(pos_type Pos, std::ios_base::openmode Mode) override {
        return seekoff(off_type(Pos), std::ios_base::beg, Mode);
    }
    // Throws when the requested span would end past FFailAt, even if less data remains. Otherwise
    // it copies up to N of the remaining bytes and advances FPos.
    std::streamsize xsgetn(char* S, std::streamsize N) override {
        if (FPos + N > FFailAt)
            throw std::runtime_error("device error");
        const std::streamsize got =
            std::min<std::streamsize>(N, static_cast<std::streamsize>(FData.size()) - FPos);
        std::copy_n(FData.data() + FPos, got, S);
        FPos += got;
        return got;
    }

private:
    std::string FData;
    std::int64_t FFailAt;
    std::int64_t FPos = 0;
};

TEST(StreamSearch, FailedReadNamesTheBlockStart) {
    // Reads fail when they end past BlockSize + 100. The first block, bytes 0 to BlockSize, is
    // read. The second forward block starts at BlockSize - 7 for "needle" and would end near 2 *
    // BlockSize, so its read throws, and the error must name that block's start.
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
    // With BlockSize - 1 characters the overlap (length + 1) * c is a whole block. Stepping by
    // core - overlap would leave the start where it was, so TPlainSearch moves on one character
    // instead.
    const std::string longest(static_cast<std::size_t>(BlockSize - 1), 'a');
    std::string bytes(70000, 'b');
    std::istringstream stream = MakeStream(bytes);
    TStreamSearch search;
    search.SetStream(&stream);
    // A stream of 'b' only never matches, in either direction.
    EXPECT_FALSE(search.FindFirst(huge, 0, vEncANSI, {asoCaseSens}));
    EXPECT_FALSE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens}));
    EXPECT_FALSE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens, asoBackward}));

    // The text at 2000 ends past the first block, so it can only be found in a later block.
    bytes.replace(2000, longest.size(), longest);
    std::istringstream withText = MakeStream(bytes);
    search.SetStream(&withText);
    ASSERT_TRUE(search.FindFirst(longest, 0, vEncANSI, {asoCaseSens}));
    EXPECT_EQ(search.FoundStart(), 2000);
}

TEST(StreamSearch, FileNameOpensAndOwnsTheFile) {
    // The process id in the name keeps concurrent runs on separate files.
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
    // "first line\r\n" is 12 bytes, so "second" starts at byte 12.
    EXPECT_EQ(search.FoundStart(), 12);

    // An empty name releases the opened file and leaves no stream.
    search.SetFileName("");
    EXPECT_EQ(search.Stream(), nullptr);
    std::filesystem::remove(path);

    try {
        // The file is gone, so opening throws with the path in the message, and the stream stays
        // null.
        search.SetFileName(path);
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(path));
    }
    EXPECT_EQ(search.Stream(), nullptr);
}

// Block is the decoded text of one block. Before and After are the characters just outside it,
// empty at a stream end, and only matter for whole words.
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
    // Positions are 1-based: "ab" in "xxabxxab" is 3 forward and 7 backward. For whole words, "xab
    // ab" skips the part glued to 'x' and gives 5. A missing neighbour counts as a delimiter.
    // Underscore and characters above DEL join words; DEL, blanks, brackets and the grave accent
    // end them.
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
        // Passes the neighbours straight through, so the boundary rules are checked without any
        // stream.
        EXPECT_EQ(SearchWideBuffer(c.Text, c.Block, c.Forward, c.CaseSens, c.WholeWords, c.Before, c.After),
                  c.Expected);
    }
}

// The search written as plainly as possible, to check the fast paths against: every block decoded
// into characters (lowered when case is ignored) and every candidate compared character by
// character, block after block with the same overlap and the same neighbours for whole words.
class TPlainSearch {
public:
    // Keeps a reference to Bytes, so the string must outlive this object.
    explicit TPlainSearch(const std::string& Bytes) : FBytes(Bytes) {}

    // Holds the start position, then the start of each block searched without a match.
    // TStreamSearch must report the same sequence to its callback.
    std::vector<std::int64_t> Progress; // every position reported to the progress callback

    bool FindFirst(const std::string& Text, std::int64_t Start, TEncoding Encoding,
                   TStreamSearchOptions Options) {
        FText = Utf8ToUtf16(Text);
        FEncoding = Encoding;
        FOptions = Options;
        // Backward from 0 means from the end. Search clamps the maximum down to the last
        // character.
        if (Options.Contains(asoBackward) && Start == 0)
            Start = std::numeric_limits<std::int64_t>::max();
        FFound = Search(Start, Options);
        return FFound >= 0;
    }

    // Previous reverses the stored direction for this call only, and FOptions keeps its own.
    bool FindNext(bool Previous) {
        TStreamSearchOptions options = FOptions;
        if (Previous) {
            if (options.Contains(asoBackward))
                options.Exclude(asoBackward);
            else
                options.Include(asoBackward);
        }
        const std::int64_t c = CharSizeOf(FEncoding);
        const auto length = static_cast<std::int64_t>(FText.size());
        // Forward resumes one character after the match. Backward, the block ends length - 2
        // characters past the match start, so the latest new match starts one character before it.
        // For "aa" found at 2 in "aaaa", P becomes 2 and the block 0..2 yields 1.
        FFound = Search(options.Contains(asoBackward) ? FFound + (length - 2) * c : FFound + c, options);
        return FFound >= 0;
    }

    std::int64_t FoundStart() const { return FFound; }
    std::int64_t FoundLength() const {
        return FFound >= 0 ? static_cast<std::int64_t>(FText.size()) * CharSizeOf(FEncoding) : 0;
    }

private:
    // Decodes the character at byte Pos from two bytes in the given order for UTF-16, otherwise
    // from the code page's decoder table. It lowers the result with LowerWide when case is
    // ignored.
    char16_t CharAt(std::int64_t Pos, bool CaseSens) const {
        const auto byte = [&](std::int64_t I) {
            return static_cast<unsigned char>(FBytes[static_cast<std::size_t>(I)]);
        };
        char16_t ch = 0;
        if (FEncoding == vEncUnicodeLE)
            ch = static_cast<char16_t>(byte(Pos) | byte(Pos + 1) << 8);
        else if (FEncoding == vEncUnicodeBE)
            ch = static_cast<char16_t>(byte(Pos) << 8 | byte(Pos + 1));
        else
            ch = ByteDecoderOf(FEncoding).Chars[byte(Pos)];
        return CaseSens ? ch : LowerWide(ch);
    }

    // Returns the byte offset of the first match from P in the search direction, or -1. Every
    // block is checked completely before the next one is chosen.
    std::int64_t Search(std::int64_t P, TStreamSearchOptions Options) {
        std::u16string text = FText;
        if (text.empty())
            return -1;
        const auto size = static_cast<std::int64_t>(FBytes.size());
        const std::int64_t c = CharSizeOf(FEncoding);
        // A stream shorter than one character has nothing to search, such as one byte in UTF-16.
        if (size < c)
            return -1;
        const auto length = static_cast<std::int64_t>(text.size());
        // A text longer than a block can never be seen whole inside one.
        if (length * c > BlockSize)
            return -1;
        const bool backward = Options.Contains(asoBackward);
        const bool caseSens = Options.Contains(asoCaseSens);
        const bool wholeWords = Options.Contains(asoWholeWords);
        // The text is lowered once here, and CharAt lowers stream characters the same way.
        if (!caseSens)
            std::transform(text.begin(), text.end(), text.begin(), LowerWide);
        // This is the first byte of the last whole character; for example LastCharPos(7, 2) is 4.
        const std::int64_t lastPos = LastCharPos(size, c);
        P = AlignDown(P, c);
        // Forward there is nothing past the end, while backward starts from the last character
        // instead.
        if (P > lastPos) {
            if (!backward)
                return -1;
            P = lastPos;
        }
        // Backward there is nothing before 0, while forward starts at 0 instead.
        if (P < 0) {
            if (backward)
                return -1;
            P = 0;
        }
        Progress.push_back(P);
        // UTF-16 is always decodable, but a single-byte code page can be marked unusable.
        const bool usable = c == 2 || ByteDecoderOf(FEncoding).Usable;
        for (;;) {
            // Forward a block starts at P; backward it ends with the character at P. In ANSI with
            // P = 3 * BlockSize - 1, blockStart is 2 * BlockSize and blockLength is BlockSize. In
            // UTF-16 with P = 10, blockStart is 0 and blockLength is 12.
            const std::int64_t blockStart = backward ? std::max<std::int64_t>(0, P - (BlockSize - c)) : P;
            const std::int64_t blockLength = backward ? std::min(BlockSize, P + c - blockStart) : BlockSize;
            // core is the number of bytes actually present in the block, and chars the whole
            // characters among them.
            const std::int64_t core = std::clamp<std::int64_t>(size - blockStart, 0, blockLength);
            const std::int64_t chars = core / c;
            // Gives the neighbour for whole-word checks: a character inside the block, the single
            // character before it, or the one right after it when the block was full and a whole
            // character follows. Anything else is absent and counts as a delimiter.
            const auto charOf = [&](std::int64_t I) -> std::optional<char16_t> {
                if (I >= 0 && I < chars)
                    return CharAt(blockStart + I * c, caseSens);
                if (I < 0 && blockStart >= c)
                    return CharAt(blockStart - c, caseSens);
                if (I >= chars && core == blockLength && blockStart + core + c <= size)
                    return CharAt(blockStart + core, caseSens);
                return std::nullopt;
            };
            // Compares every character first, then checks both neighbours only when whole words
            // are required.
            const auto matches = [&](std::int64_t I) {
                for (std::int64_t k = 0; k < length; ++k) {
                    if (CharAt(blockStart + (I + k) * c, caseSens) != text[static_cast<std::size_t>(k)])
                        return false;
                }
                if (!wholeWords)
                    return true;
                const std::optional<char16_t> left = charOf(I - 1);
                const std::optional<char16_t> right = charOf(I + length);
                return (!left || IsWordDelimiter(*left)) && (!right || IsWordDelimiter(*right));
            };
            std::int64_t found = -1;
            // The whole block becomes one '?' at its start, so only the text "?" can match.
            if (!usable) {
                // An unusable code page reads the block as a single "?".
                found = text == u"?" ? 0 : -1;
            } else {
                // Forward scans from the first candidate and backward from the last one that fits,
                // stopping at the first match.
                for (std::int64_t n = 0; n <= chars - length && found < 0; ++n) {
                    const std::int64_t i = backward ? chars - length - n : n;
                    if (matches(i))
                        found = i;
                }
            }
            if (found >= 0)
                return blockStart + found * c;
            // Reports the block that was just searched without a match.
            Progress.push_back(P);
            // Consecutive blocks share length + 1 characters, so a match cut by a border, plus the
            // neighbour it needs, lies whole in the next block. For "needle" in ANSI after a full
            // block at 0, the next block starts at BlockSize - 7.
            const std::int64_t overlap = (length + 1) * c;
            std::int64_t next = backward ? P - core + overlap : P + core - overlap;
            // These two guards keep the search moving when the overlap reaches a whole block.
            if (backward && next >= P)
                next = P - c;
            if (!backward && next <= P)
                next = P + c;
            P = AlignDown(next, c);
            // Stops when the start leaves the stream, or when the block was cut short. Forward
            // that means it reached the stream end; backward it began at 0 with less than a block.
            if (P < 0 || P > lastPos || core < BlockSize)
                return -1;
        }
    }

    // Reference to the bytes given to the constructor.
    const std::string& FBytes;
    std::u16string FText;
    TEncoding FEncoding = vEncANSI;
    TStreamSearchOptions FOptions;
    std::int64_t FFound = -1;
};

// Generates streams and texts to search in them: characters drawn from a small alphabet, so that
// matches, near matches, case variants and word borders are frequent.
class TSearchFuzzer {
public:
    explicit TSearchFuzzer(std::uint32_t Seed) : FRandom(Seed) {}

    // Below(0) returns 0 instead of taking a modulo by zero; otherwise the result is 0 to N - 1.
    std::uint32_t Below(std::uint32_t N) { return N ? static_cast<std::uint32_t>(FRandom() % N) : 0; }

    // The characters of one stream: decoded bytes of a code page, or UTF-16 units.
    struct TAlphabet {
        std::vector<std::string> Bytes; // how each character is stored
        std::vector<char16_t> Chars;    // the character itself
    };

    // Five fixed bytes cover a letter in both cases, a blank, an underscore and a digit, followed
    // by five random bytes. Characters come from the decoder table, so two bytes can give the same
    // character.
    TAlphabet ByteAlphabet(TEncoding Encoding) {
        std::vector<unsigned char> bytes = {'a', 'A', ' ', '_', '1'};
        for (int i = 0; i < 5; ++i)
            bytes.push_back(static_cast<unsigned char>(Below(256)));
        TAlphabet alphabet;
        for (const unsigned char b : bytes) {
            alphabet.Bytes.emplace_back(1, static_cast<char>(b));
            alphabet.Chars.push_back(ByteDecoderOf(Encoding).Chars[b]);
        }
        return alphabet;
    }

    TAlphabet WideAlphabet(TEncoding Encoding) {
        // Units that share a lower case form, that share a byte with an ASCII letter, surrogates.
        static const std::vector<char16_t> pool = {u'a',
                                                   u'A',
                                                   u'k',
                                                   u'K',
                                                   u'\u212A',
                                                   u'i',
                                                   u'I',
                                                   u'\u0130',
                                                   u'\u0131',
                                                   u'\u00E4',
                                                   u'\u00C4',
                                                   u'\u0161',
                                                   u'\u4100',
                                                   u'\u6100',
                                                   u'\u0100',
                                                   u'\u0101',
                                                   u'\uFF21',
                                                   u'\uFF41',
                                                   u' ',
                                                   u'_',
                                                   u'\0',
                                                   char16_t{0xD83D},
                                                   char16_t{0xDE00},
                                                   u'.',
                                                   u'\u2000',
                                                   u'\u6B00'};
        TAlphabet alphabet;
        for (int i = 0; i < 8; ++i) {
            // The first two units are always 'a' and ' ', so Chars[0] and Chars[1] are the same in
            // every wide alphabet.
            const char16_t unit = i < 2 ? (i == 0 ? u'a' : u' ') : pool[Below(pool.size())];
            alphabet.Chars.push_back(unit);
            const char lo = static_cast<char>(unit & 0xFF);
            const char hi = static_cast<char>(unit >> 8);
            // Stores the unit in the stream's byte order, low byte first for little endian.
            alphabet.Bytes.push_back(Encoding == vEncUnicodeLE ? std::string{lo, hi} : std::string{hi, lo});
        }
        return alphabet;
    }

    // A stream of `chars` characters of the alphabet: its bytes and its characters.
    void Fill(const TAlphabet& Alphabet, std::size_t Chars, std::string& Bytes, std::u16string& Text) {
        // Bytes and Text grow in step, so character i of Text is what Bytes holds at its i-th
        // character.
        for (std::size_t i = 0; i < Chars; ++i) {
            const std::uint32_t k = Below(static_cast<std::uint32_t>(Alphabet.Chars.size()));
            Bytes += Alphabet.Bytes[k];
            Text += Alphabet.Chars[k];
        }
    }

    // A text to search for: mostly a piece of the stream with some characters swapped for others of
    // the same lower case form, sometimes characters of the alphabet or characters no byte gives.
    std::string Text(const TAlphabet& Alphabet, const std::u16string& Chars, std::size_t Around) {
        std::u16string text;
        const std::uint32_t kind = Below(10);
        // Seven times in ten, takes up to six stream characters, starting from four before to four
        // after Around and clamped to the last character. Each one is swapped one time in three
        // for an alphabet character, but only when both lower to the same form. An empty stream
        // falls through to the next branch, since kind is also below 9 then.
        if (kind < 7 && !Chars.empty()) {
            const std::size_t length = 1 + Below(6);
            const std::size_t from =
                std::min<std::size_t>(Chars.size() - 1, Around + Below(9) - std::min<std::size_t>(Around, 4));
            text = Chars.substr(from, length);
            for (char16_t& ch : text) {
                if (Below(3) != 0)
                    continue;
                const char16_t other =
                    Alphabet.Chars[Below(static_cast<std::uint32_t>(Alphabet.Chars.size()))];
                if (LowerWide(other) == LowerWide(ch))
                    ch = other;
            }
        } else if (kind < 9) {
            // One to three random alphabet characters, which may or may not occur in the stream.
            for (std::size_t i = 1 + Below(3); i > 0; --i)
                text += Alphabet.Chars[Below(static_cast<std::uint32_t>(Alphabet.Chars.size()))];
        } else {
            text = Below(2) ? u"?" : u"a\u0416";
        }
        // Texts arrive as UTF-8, which cannot carry unpaired surrogates.
        const std::string utf8 = Utf16ToUtf8(text);
        // Unpaired surrogates from the wide pool fail the round trip, so "a" is used instead.
        return Utf8ToUtf16(utf8) == text ? utf8 : "a";
    }

    TStreamSearchOptions Options() {
        TStreamSearchOptions options;
        // Each option is set independently, with probability one half.
        for (const TStreamSearchOption option : {asoCaseSens, asoWholeWords, asoBackward}) {
            if (Below(2))
                options.Include(option);
        }
        return options;
    }

private:
    std::mt19937 FRandom;
};

std::string Describe(TEncoding Encoding, const std::string& Text, std::int64_t Start,
                     TStreamSearchOptions Options) {
    std::ostringstream out;
    out << "encoding " << int(Encoding) << ", start " << Start << ", options"
        << (Options.Contains(asoCaseSens) ? " case" : "") << (Options.Contains(asoWholeWords) ? " words" : "")
        << (Options.Contains(asoBackward) ? " backward" : "") << ", text";
    // Text is printed as hex UTF-16 units, so unprintable characters still show in the trace.
    for (const char16_t unit : Utf8ToUtf16(Text))
        out << " U+" << std::hex << int(unit) << std::dec;
    return out.str();
}

// Runs FindFirst and a few FindNext both ways on the stream with TStreamSearch and with the plain
// search; every result, position, length and progress report must agree.
void ExpectSameAsPlainSearch(const std::string& Bytes, std::istringstream& Stream, TSearchFuzzer& Fuzzer,
                             TEncoding Encoding, const std::string& Text, std::int64_t Start,
                             TStreamSearchOptions Options) {
    SCOPED_TRACE(Describe(Encoding, Text, Start, Options));
    TStreamSearch search;
    search.SetStream(&Stream);
    std::vector<std::int64_t> progress;
    // Only collects positions. More is left as it is, so the search never stops early.
    search.SetOnProgress([&](std::int64_t Pos, std::int64_t, bool&) { progress.push_back(Pos); });
    TPlainSearch plain(Bytes);
    bool found = search.FindFirst(Text, Start, Encoding, Options);
    // The plain search is run with the same arguments, and both must agree before any position is
    // compared.
    ASSERT_EQ(found, plain.FindFirst(Text, Start, Encoding, Options));
    for (int step = 0;; ++step) {
        ASSERT_EQ(search.FoundStart(), plain.FoundStart()) << "step " << step;
        ASSERT_EQ(search.FoundLength(), plain.FoundLength()) << "step " << step;
        // Both progress vectors keep growing across FindFirst and every FindNext, so the whole
        // history must match.
        ASSERT_EQ(progress, plain.Progress) << "step " << step;
        // At most six FindNext steps; after a miss both searches report -1, which has already been
        // compared.
        if (!found || step == 6)
            break;
        // One step in four goes the other way.
        const bool previous = Fuzzer.Below(4) == 0;
        found = search.FindNext(previous);
        ASSERT_EQ(found, plain.FindNext(previous)) << "step " << step << (previous ? ", previous" : "");
    }
}

TEST(StreamSearch, AgreesWithThePlainSearchOnShortStreams) {
    TSearchFuzzer fuzzer(20240611);
    // A fixed seed makes every round repeatable.
    for (int round = 0; round < 3000; ++round) {
        // Every single-byte member, and UTF-16 in both byte orders now and then.
        const bool wide = fuzzer.Below(4) == 0;
        const TEncoding encoding = wide ? (fuzzer.Below(2) ? vEncUnicodeLE : vEncUnicodeBE)
                                        : static_cast<TEncoding>(fuzzer.Below(vEncUnicodeLE));
        const TSearchFuzzer::TAlphabet alphabet =
            wide ? fuzzer.WideAlphabet(encoding) : fuzzer.ByteAlphabet(encoding);
        std::string bytes;
        std::u16string chars;
        // Under 90 characters, so one block holds the whole stream; empty streams occur too.
        fuzzer.Fill(alphabet, fuzzer.Below(90), bytes, chars);
        // In UTF-16 this leaves a trailing byte that no character covers.
        if (wide && fuzzer.Below(4) == 0)
            bytes += 'a'; // a byte that is not a whole character
        std::istringstream stream = MakeStream(bytes);
        for (int t = 0; t < 4; ++t) {
            const std::string text =
                fuzzer.Text(alphabet, chars, fuzzer.Below(static_cast<std::uint32_t>(chars.size() + 1)));
            const auto size = static_cast<std::int64_t>(bytes.size());
            // Starts are 0, a value from -3 to size + 2, or size. Odd values exercise alignment in
            // UTF-16.
            const std::int64_t starts[] = {
                0, static_cast<std::int64_t>(fuzzer.Below(static_cast<std::uint32_t>(size + 6))) - 3, size};
            // Stops the test at the first disagreement instead of flooding the output.
            ASSERT_NO_FATAL_FAILURE(ExpectSameAsPlainSearch(bytes, stream, fuzzer, encoding, text,
                                                            starts[fuzzer.Below(3)], fuzzer.Options()))
                << "round " << round;
        }
    }
}

// Streams of two to three blocks with pieces of the alphabet near the places where blocks begin
// and end, read forward from the start and backward from the end.
TEST(StreamSearch, AgreesWithThePlainSearchAcrossBlockBorders) {
    TSearchFuzzer fuzzer(77);
    const TEncoding encodings[] = {vEncANSI,     vEncWEuroDOS,  vEncTurWin,
                                   vEncCyrKOI8R, vEncUnicodeLE, vEncUnicodeBE};
    for (int round = 0; round < 36; ++round) {
        const TEncoding encoding = encodings[round % std::size(encodings)];
        const std::int64_t c = CharSizeOf(encoding);
        const TSearchFuzzer::TAlphabet alphabet =
            c == 2 ? fuzzer.WideAlphabet(encoding) : fuzzer.ByteAlphabet(encoding);
        // Each round has between two and three blocks of characters, less one.
        const std::size_t blockChars = static_cast<std::size_t>(BlockSize / c);
        const std::size_t size = 2 * blockChars + fuzzer.Below(static_cast<std::uint32_t>(blockChars));
        // The filler is the alphabet's second character, a blank.
        std::u16string chars(size, alphabet.Chars[1]);
        std::vector<std::size_t> places;
        // Places lie up to eight characters before each forward border j * blockChars, and up to
        // eight after each size - j * blockChars, where blocks read back from the end begin. s
        // advances by 1 to 3.
        for (std::size_t j = 1; j <= 3; ++j) {
            for (std::size_t s = 0; s <= 8; s += 1 + fuzzer.Below(3)) {
                places.push_back(j * blockChars - s);
                // Guards the unsigned subtraction when size + s is below j * blockChars.
                if (size + s >= j * blockChars)
                    places.push_back(size + s - j * blockChars);
            }
        }
        std::vector<std::uint32_t> pieces(size, 1);
        for (const std::size_t place : places) {
            // Covers up to eight characters on each side of a place, clamped to 0 and size. Places
            // at or past size get no window.
            for (std::size_t i = place - std::min<std::size_t>(place, 8); i < std::min(size, place + 8);
                 ++i) {
                // Two in three characters near a place get a random alphabet index; the rest keep
                // index 1.
                if (fuzzer.Below(3) != 0)
                    pieces[i] = fuzzer.Below(static_cast<std::uint32_t>(alphabet.Chars.size()));
            }
        }
        std::string bytes;
        for (std::size_t i = 0; i < size; ++i) {
            bytes += alphabet.Bytes[pieces[i]];
            chars[i] = alphabet.Chars[pieces[i]];
        }
        std::istringstream stream = MakeStream(bytes);
        for (int t = 0; t < 16; ++t) {
            const std::size_t around = places[fuzzer.Below(static_cast<std::uint32_t>(places.size()))];
            // A place can lie at or past size, so it is clamped to the last character.
            const std::string text = fuzzer.Text(alphabet, chars, std::min(around, size - 1));
            // The start is within 20 bytes of the place and may be odd in UTF-16.
            const auto near =
                static_cast<std::int64_t>(around) * c + static_cast<std::int64_t>(fuzzer.Below(40)) - 20;
            const std::int64_t starts[] = {0, near, static_cast<std::int64_t>(bytes.size())};
            ASSERT_NO_FATAL_FAILURE(ExpectSameAsPlainSearch(bytes, stream, fuzzer, encoding, text,
                                                            starts[fuzzer.Below(3)], fuzzer.Options()))
                << "round " << round;
        }
    }
}

TEST(StreamSearch, AlignmentHelpers) {
    // AlignDown rounds down to a multiple of the character size.
    EXPECT_EQ(AlignDown(5, 2), 4);
    // Rounding goes toward negative infinity, so a negative start stays negative.
    EXPECT_EQ(AlignDown(-1, 2), -2);
    EXPECT_EQ(AlignDown(7, 1), 7);
    // LastCharPos gives the byte where the last whole character starts.
    EXPECT_EQ(LastCharPos(7, 2), 4);
    // One byte in UTF-16 still gives 0, which is why callers check size < c first.
    EXPECT_EQ(LastCharPos(1, 2), 0);
    EXPECT_EQ(LastCharPos(10, 1), 9);
}

} // namespace
} // namespace kelvora
