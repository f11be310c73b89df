#include "symcon/StreamSearch.h"

#include "platform/Codepage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kelvora {

namespace {

// Whole-word test for a match of `length` characters at `index`; charAt(i) gives the block's
// characters, before and after those just outside it.
template <class TCharAt>
bool IsWholeWord(std::size_t index, std::size_t length, std::size_t blockLength, TCharAt charAt,
                 std::optional<char16_t> before, std::optional<char16_t> after) {
    const std::optional<char16_t> left = index > 0 ? std::optional<char16_t>(charAt(index - 1)) : before;
    const std::optional<char16_t> right =
        index + length < blockLength ? std::optional<char16_t>(charAt(index + length)) : after;
    return (!left || IsWordDelimiter(*left)) && (!right || IsWordDelimiter(*right));
}

// First match in search order of `text` in `block` (0-based), or npos. Works for the raw bytes of a
// block as well as for its decoded characters.
template <class TChar, class TCharAt>
std::size_t FindInBlock(std::basic_string_view<TChar> text, std::basic_string_view<TChar> block, bool forward,
                        bool wholeWords, TCharAt charAt, std::optional<char16_t> before,
                        std::optional<char16_t> after) {
    constexpr std::size_t none = std::basic_string_view<TChar>::npos;
    const auto accept = [&](std::size_t i) {
        return !wholeWords || IsWholeWord(i, text.size(), block.size(), charAt, before, after);
    };
    if (forward) {
        for (std::size_t i = block.find(text); i != none; i = block.find(text, i + 1)) {
            if (accept(i))
                return i;
        }
    } else {
        for (std::size_t i = block.rfind(text); i != none; i = i == 0 ? none : block.rfind(text, i - 1)) {
            if (accept(i))
                return i;
        }
    }
    return none;
}

// Forward search of raw bytes, where glibc's memmem outruns a character loop by far.
std::size_t FindBytesForward(std::string_view text, std::string_view block, std::size_t from) {
    if (from > block.size())
        return std::string_view::npos;
    const void* hit = ::memmem(block.data() + from, block.size() - from, text.data(), text.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - block.data())
               : std::string_view::npos;
}

// Searches the blocks of one search: prepares the text once for the encoding and the options, then
// decodes and searches block after block.
class TBlockMatcher {
public:
    TBlockMatcher(const std::u16string& text, TEncoding encoding, TStreamSearchOptions options);

    // Character index of the first match in the block's core, or -1. `data` holds `before` bytes of
    // context, the `core` bytes of the block and `after` bytes of context.
    std::int64_t Find(const char* data, std::size_t before, std::size_t core, std::size_t after);

private:
    enum TMode { mRawBytes, mDecoded, mWide, mUnusable };

    std::int64_t FindRaw(const char* data, std::size_t before, std::size_t core, std::size_t after);
    std::int64_t FindWide(std::size_t before, std::size_t core, std::size_t after) const;

    TMode FMode = mDecoded;
    bool FForward;
    bool FWholeWords;
    bool FCaseSens;
    bool FBigEndian = false;
    std::u16string FText;               // lower case when searching without case
    std::string FRawText;               // the text as folded bytes
    std::array<char16_t, 256> FChars{}; // byte to character, lower case when searching without case
    std::array<std::uint8_t, 256> FFold{};
    bool FNeedsFold = false;
    std::u16string FDecoded;
    std::string FFolded;
};

TBlockMatcher::TBlockMatcher(const std::u16string& text, TEncoding encoding, TStreamSearchOptions options)
    : FForward(!options.Contains(asoBackward)), FWholeWords(options.Contains(asoWholeWords)),
      FCaseSens(options.Contains(asoCaseSens)), FText(text) {
    if (!FCaseSens)
        std::transform(FText.begin(), FText.end(), FText.begin(), LowerWide);
    if (CharSizeOf(encoding) == 2) {
        FMode = mWide;
        FBigEndian = encoding == vEncUnicodeBE;
        return;
    }
    const TByteDecoder& decoder = ByteDecoderOf(encoding);
    if (!decoder.Usable) {
        FMode = mUnusable;
        return;
    }
    for (int b = 0; b < 256; ++b)
        FChars[b] = FCaseSens ? decoder.Chars[b] : LowerWide(decoder.Chars[b]);
    // Byte values whose characters compare equal are folded to one, so a block's bytes are
    // searched for the text's bytes without decoding the block into characters.
    std::unordered_map<char16_t, std::uint8_t> firstByte;
    for (int b = 0; b < 256; ++b) {
        const auto [it, added] = firstByte.emplace(FChars[b], static_cast<std::uint8_t>(b));
        FFold[b] = it->second;
        FNeedsFold = FNeedsFold || !added;
    }
    std::string raw;
    raw.reserve(FText.size());
    for (const char16_t c : FText) {
        const auto it = firstByte.find(c);
        // No byte stands for this character; the search by characters finds nothing, as it must.
        if (it == firstByte.end())
            return;
        raw += static_cast<char>(it->second);
    }
    FRawText = std::move(raw);
    FMode = mRawBytes;
}

std::int64_t TBlockMatcher::Find(const char* data, std::size_t before, std::size_t core, std::size_t after) {
    switch (FMode) {
    case mRawBytes:
        return FindRaw(data, before, core, after);
    case mUnusable: {
        // A code page that cannot be used reads every block as a single "?".
        const std::size_t index = SearchWideBuffer(FText, u"?", FForward, true, FWholeWords);
        return static_cast<std::int64_t>(index) - 1;
    }
    case mDecoded:
        FDecoded.resize(before + core + after);
        for (std::size_t i = 0; i < FDecoded.size(); ++i)
            FDecoded[i] = FChars[static_cast<unsigned char>(data[i])];
        return FindWide(before, core, after);
    case mWide: {
        const std::size_t units = (before + core + after) / 2;
        FDecoded.resize(units);
        for (std::size_t i = 0; i < units; ++i) {
            const auto lo = static_cast<unsigned char>(data[2 * i + (FBigEndian ? 1 : 0)]);
            const auto hi = static_cast<unsigned char>(data[2 * i + (FBigEndian ? 0 : 1)]);
            const auto c = static_cast<char16_t>(lo | (hi << 8));
            FDecoded[i] = FCaseSens ? c : LowerWide(c);
        }
        return FindWide(before / 2, core / 2, after / 2);
    }
    }
    return -1;
}

std::int64_t TBlockMatcher::FindWide(std::size_t before, std::size_t core, std::size_t after) const {
    const std::u16string_view all(FDecoded);
    const std::optional<char16_t> left = before ? std::optional<char16_t>(all[before - 1]) : std::nullopt;
    const std::optional<char16_t> right = after ? std::optional<char16_t>(all[before + core]) : std::nullopt;
    const std::size_t index =
        SearchWideBuffer(FText, all.substr(before, core), FForward, true, FWholeWords, left, right);
    return static_cast<std::int64_t>(index) - 1;
}

std::int64_t TBlockMatcher::FindRaw(const char* data, std::size_t before, std::size_t core,
                                    std::size_t after) {
    std::string_view block(data + before, core);
    if (FNeedsFold) {
        FFolded.resize(core);
        for (std::size_t i = 0; i < core; ++i)
            FFolded[i] = static_cast<char>(FFold[static_cast<unsigned char>(block[i])]);
        block = FFolded;
    }
    const std::string_view text(FRawText);
    const auto charAt = [&](std::size_t i) { return FChars[static_cast<unsigned char>(block[i])]; };
    const std::optional<char16_t> left =
        before ? std::optional<char16_t>(FChars[static_cast<unsigned char>(data[before - 1])]) : std::nullopt;
    const std::optional<char16_t> right =
        after ? std::optional<char16_t>(FChars[static_cast<unsigned char>(data[before + core])])
              : std::nullopt;
    std::size_t index = std::string_view::npos;
    if (FForward) {
        for (std::size_t i = FindBytesForward(text, block, 0); i != std::string_view::npos;
             i = FindBytesForward(text, block, i + 1)) {
            if (!FWholeWords || IsWholeWord(i, text.size(), block.size(), charAt, left, right)) {
                index = i;
                break;
            }
        }
    } else {
        index = FindInBlock(text, block, false, FWholeWords, charAt, left, right);
    }
    return index == std::string_view::npos ? -1 : static_cast<std::int64_t>(index);
}

} // namespace

std::size_t SearchWideBuffer(std::u16string_view AText, std::u16string_view ABlock, bool AForward,
                             bool ACaseSens, bool AWholeWords, std::optional<char16_t> ABefore,
                             std::optional<char16_t> AAfter) {
    std::u16string lowerText;
    std::u16string lowerBlock;
    if (!ACaseSens) {
        lowerText.resize(AText.size());
        std::transform(AText.begin(), AText.end(), lowerText.begin(), LowerWide);
        lowerBlock.resize(ABlock.size());
        std::transform(ABlock.begin(), ABlock.end(), lowerBlock.begin(), LowerWide);
        AText = lowerText;
        ABlock = lowerBlock;
        if (ABefore)
            ABefore = LowerWide(*ABefore);
        if (AAfter)
            AAfter = LowerWide(*AAfter);
    }
    if (AText.empty())
        return 0;
    const auto charAt = [&](std::size_t i) { return ABlock[i]; };
    const std::size_t index = FindInBlock(AText, ABlock, AForward, AWholeWords, charAt, ABefore, AAfter);
    return index == std::u16string_view::npos ? 0 : index + 1;
}

TStreamSearch::TStreamSearch() {
    ClearSaved();
}

TStreamSearch::~TStreamSearch() = default;

void TStreamSearch::FreeOwnedStream() {
    if (FOwnedStream && FStream == FOwnedStream.get())
        FStream = nullptr;
    FOwnedStream.reset();
}

void TStreamSearch::ClearSaved() {
    FSavedText.clear();
    FSavedEncoding = vEncANSI;
    FSavedOptions = {};
}

void TStreamSearch::SetFileName(const std::string& AFileName) {
    FreeOwnedStream();
    if (AFileName.empty()) {
        FFileName.clear();
        return;
    }
    ClearSaved();
    FFileName = AFileName;
    FStream = nullptr;
    auto file = std::make_unique<std::ifstream>(AFileName, std::ios::in | std::ios::binary);
    if (!file->is_open()) {
        const int err = errno;
        throw std::runtime_error("Cannot open file \"" + AFileName + "\". " + std::strerror(err));
    }
    FOwnedStream = std::move(file);
    FStream = FOwnedStream.get();
}

void TStreamSearch::SetStream(std::istream* AStream) {
    FreeOwnedStream();
    ClearSaved();
    FFileName.clear();
    FStream = AStream;
}

bool TStreamSearch::DoProgress(std::int64_t ACurrentPos, std::int64_t AMaximalPos) const {
    bool continueSearching = true;
    if (FOnProgress)
        FOnProgress(ACurrentPos, AMaximalPos, continueSearching);
    return continueSearching;
}

std::int64_t TStreamSearch::ReadBlock(std::int64_t AOffset, char* ABuffer, std::int64_t ACount,
                                      std::int64_t ABlockStart) {
    FStream->clear();
    FStream->seekg(AOffset);
    if (!FStream->fail())
        FStream->read(ABuffer, ACount);
    if (FStream->bad() || (FStream->fail() && !FStream->eof()))
        throw std::runtime_error("Read error at offset " + std::to_string(ABlockStart));
    return FStream->gcount();
}

std::int64_t TStreamSearch::SearchStream(const std::u16string& AText, std::int64_t AStartPos,
                                         TEncoding AEncoding, TStreamSearchOptions AOptions) {
    if (AText.empty())
        return -1;
    if (!FStream)
        AssertionFailed("Stream object not initialized");
    FStream->clear();
    FStream->seekg(0, std::ios::end);
    FStreamSize = std::max<std::int64_t>(0, FStream->tellg());
    FCharSize = CharSizeOf(AEncoding);
    const std::int64_t c = FCharSize;
    if (FStreamSize < c)
        return -1;
    const auto length = static_cast<std::int64_t>(AText.size());
    // A text longer than a block can never lie inside one.
    if (length * c > BlockSize)
        return -1;
    const bool backward = AOptions.Contains(asoBackward);
    const bool wholeWords = AOptions.Contains(asoWholeWords);
    const std::int64_t lastPos = LastCharPos(FStreamSize, c);

    std::int64_t p = AlignDown(AStartPos, c);
    if (p > lastPos) {
        if (!backward)
            return -1;
        p = lastPos;
    }
    if (p < 0) {
        if (backward)
            return -1;
        p = 0;
    }
    if (!DoProgress(p, FStreamSize))
        return -1;

    TBlockMatcher matcher(AText, AEncoding, AOptions);
    std::vector<char> buffer(static_cast<std::size_t>(BlockSize + 2 * c));
    for (;;) {
        const std::int64_t blockStart = backward ? std::max<std::int64_t>(0, p - (BlockSize - c)) : p;
        const std::int64_t blockLength = backward ? std::min(BlockSize, p + c - blockStart) : BlockSize;
        // For whole words one character on each side is read as well, so a match at a block's edge
        // is judged by its real neighbours.
        const std::int64_t before = wholeWords && blockStart >= c ? c : 0;
        const std::int64_t got = ReadBlock(blockStart - before, buffer.data(),
                                           before + blockLength + (wholeWords ? c : 0), blockStart);
        const std::int64_t core = std::clamp<std::int64_t>(got - before, 0, blockLength);
        const std::int64_t after = got - before - core >= c ? c : 0;
        const bool last = core < BlockSize;

        const std::int64_t index =
            matcher.Find(buffer.data(), static_cast<std::size_t>(before), static_cast<std::size_t>(core),
                         static_cast<std::size_t>(after));
        if (index >= 0)
            return blockStart + index * c;
        if (!DoProgress(p, FStreamSize))
            return -1;

        // The next block overlaps this one by the text's length plus one character, so a match
        // across the border lies whole in it; it always moves on by at least one character.
        const std::int64_t overlap = (length + 1) * c;
        std::int64_t next = backward ? p - core + overlap : p + core - overlap;
        if (backward && next >= p)
            next = p - c;
        if (!backward && next <= p)
            next = p + c;
        p = AlignDown(next, c);
        if (p < 0 || p > lastPos || last)
            return -1;
    }
}

bool TStreamSearch::FindFirst(std::string_view AText, std::int64_t AStartPos, TEncoding AEncoding,
                              TStreamSearchOptions AOptions) {
    ClearSaved();
    FSavedText = AText;
    FSavedEncoding = AEncoding;
    FSavedOptions = AOptions;
    if (AOptions.Contains(asoBackward) && AStartPos == 0)
        AStartPos = std::numeric_limits<std::int64_t>::max();
    const std::u16string text = Utf8ToUtf16(AText);
    FFoundStart = SearchStream(text, AStartPos, AEncoding, AOptions);
    FFoundLength = FFoundStart >= 0 ? static_cast<std::int64_t>(text.size()) * FCharSize : 0;
    return FFoundStart >= 0;
}

bool TStreamSearch::FindNext(bool AFindPrevious) {
    if (FSavedText.empty())
        AssertionFailed("Search text is empty");
    const std::u16string text = Utf8ToUtf16(FSavedText);
    const std::int64_t c = CharSizeOf(FSavedEncoding);
    const auto length = static_cast<std::int64_t>(text.size());
    TStreamSearchOptions options = FSavedOptions;
    if (AFindPrevious) {
        if (options.Contains(asoBackward))
            options.Exclude(asoBackward);
        else
            options.Include(asoBackward);
    }
    // Backward, the search has to end before the current match's last character; forward, it
    // starts one character after the current match's first.
    const std::int64_t start =
        options.Contains(asoBackward) ? FFoundStart + (length - 2) * c : FFoundStart + c;
    FFoundStart = SearchStream(text, start, FSavedEncoding, options);
    FFoundLength = FFoundStart >= 0 ? length * FCharSize : 0;
    return FFoundStart >= 0;
}

} // namespace kelvora
