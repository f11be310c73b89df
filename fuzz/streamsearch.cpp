// TStreamSearch on arbitrary streams, texts, encodings and options, with the stream placed so that
// it meets the block borders; where a plain byte comparison knows the answer (an ASCII text, case
// significant, in ANSI or UTF-16), every match FindNext walks to must be the one it finds.
#include "symcon/StreamSearch.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sstream>
#include <vector>

using namespace kelvora;

namespace {

// The byte positions of every match of the ASCII text in this stream, in search order.
std::vector<std::int64_t> ExpectedMatches(const std::string& Stream, const std::string& Text,
                                          TEncoding Encoding, std::int64_t Start, bool Backward) {
    const int charSize = CharSizeOf(Encoding);
    std::string needle;
    for (const char c : Text) {
        if (Encoding == vEncUnicodeBE)
            needle += '\0';
        needle += c;
        if (Encoding == vEncUnicodeLE)
            needle += '\0';
    }
    std::vector<std::int64_t> found;
    const auto size = static_cast<std::int64_t>(Stream.size());
    for (std::int64_t at = 0; at + static_cast<std::int64_t>(needle.size()) <= size; at += charSize)
        if (Stream.compare(static_cast<std::size_t>(at), needle.size(), needle) == 0)
            found.push_back(at);
    std::vector<std::int64_t> ordered;
    if (!Backward) {
        for (const std::int64_t at : found)
            if (at >= Start)
                ordered.push_back(at);
    } else {
        // Backward from 0 means from the end; otherwise a match ends with the character at Start
        // or before it.
        const std::int64_t last = Start == 0 ? size : std::min(Start + charSize, size);
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            if (*it + static_cast<std::int64_t>(needle.size()) <= last)
                ordered.push_back(*it);
    }
    return ordered;
}

bool PlainAscii(const std::string& Text) {
    for (const char c : Text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return !Text.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static const std::string& dir = fuzz::PrepareDataDir();
    (void)dir;
    FuzzedDataProvider in(Data, Size);
    const auto encoding = static_cast<TEncoding>(in.ConsumeIntegralInRange(0, EncodingCount - 1));
    const auto bits = in.ConsumeIntegral<std::uint8_t>();
    TStreamSearchOptions options;
    if (bits & 1)
        options.Include(asoCaseSens);
    if (bits & 2)
        options.Include(asoWholeWords);
    if (bits & 4)
        options.Include(asoBackward);
    // Filler in front, so that what follows lies on the first or second block border or anywhere.
    const int place = in.ConsumeIntegralInRange(0, 3);
    const auto shift = in.ConsumeIntegralInRange<std::int64_t>(0, 96);
    const char filler = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
    const std::int64_t pad = place == 0 ? 0 : std::max<std::int64_t>(0, place * BlockSize - shift);
    const auto start = in.ConsumeIntegralInRange<std::int64_t>(-4, 200);
    const std::string text = in.ConsumeRandomLengthString(48);
    const std::string stream =
        std::string(static_cast<std::size_t>(pad), filler) + in.ConsumeRemainingBytesAsString();
    const std::int64_t startPos = start <= 0 ? start : pad + start;

    std::istringstream source(stream);
    TStreamSearch search;
    search.SetStream(&source);
    std::vector<std::int64_t> matches;
    try {
        for (bool found = search.FindFirst(text, startPos, encoding, options); found && matches.size() < 8;
             found = search.FindNext()) {
            if (search.FoundStart() < 0 || search.FoundLength() <= 0 ||
                search.FoundStart() + search.FoundLength() > static_cast<std::int64_t>(stream.size()))
                fuzz::Violated("a match outside the stream");
            matches.push_back(search.FoundStart());
        }
        if (!matches.empty())
            search.FindNext(true);
    } catch (const TAssertionError&) {
        return 0;
    }

    const bool byteComparable =
        encoding == vEncANSI || encoding == vEncUnicodeLE || encoding == vEncUnicodeBE;
    if (byteComparable && options.Contains(asoCaseSens) && !options.Contains(asoWholeWords) &&
        PlainAscii(text) && startPos >= 0 && startPos % CharSizeOf(encoding) == 0) {
        std::vector<std::int64_t> expected =
            ExpectedMatches(stream, text, encoding, startPos, options.Contains(asoBackward));
        if (matches.size() == 8 && expected.size() > 8)
            expected.resize(8);
        if (matches != expected)
            fuzz::Violated("the matches differ from a plain byte comparison");
    }
    return 0;
}
