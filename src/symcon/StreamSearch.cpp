#include "symcon/StreamSearch.h"

#include "platform/Codepage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <emmintrin.h>

namespace kelvora {

namespace {

// Whole-word test for a match of `length` characters at `index`; charAt(i) gives the block's
// characters, before and after those just outside it.
template <class TCharAt>
bool IsWholeWord(std::size_t Index, std::size_t Length, std::size_t BlockLength, TCharAt CharAt,
                 std::optional<char16_t> Before, std::optional<char16_t> After) {
    const std::optional<char16_t> left = Index > 0 ? std::optional<char16_t>(CharAt(Index - 1)) : Before;
    const std::optional<char16_t> right =
        Index + Length < BlockLength ? std::optional<char16_t>(CharAt(Index + Length)) : After;
    return (!left || IsWordDelimiter(*left)) && (!right || IsWordDelimiter(*right));
}

// First match in search order of `text` in `block` (0-based), or npos.
template <class TCharAt>
std::size_t FindInBlock(std::u16string_view Text, std::u16string_view Block, bool Forward, bool WholeWords,
                        TCharAt CharAt, std::optional<char16_t> Before, std::optional<char16_t> After) {
    constexpr std::size_t None = std::u16string_view::npos;
    const auto accept = [&](std::size_t I) {
        return !WholeWords || IsWholeWord(I, Text.size(), Block.size(), CharAt, Before, After);
    };
    if (Forward) {
        for (std::size_t i = Block.find(Text); i != None; i = Block.find(Text, i + 1)) {
            if (accept(i))
                return i;
        }
    } else {
        for (std::size_t i = Block.rfind(Text); i != None; i = i == 0 ? None : Block.rfind(Text, i - 1)) {
            if (accept(i))
                return i;
        }
    }
    return None;
}

// How often a character turns up in ordinary text, roughly: the scan below looks for the text's
// rarest characters, so that few places need a closer look.
constexpr std::array<std::uint16_t, 128> MakeAsciiFrequency() {
    std::array<std::uint16_t, 128> frequency{};
    for (int b = 0; b < 128; ++b)
        frequency[b] = b < 0x20 ? 1 : 4;
    frequency[' '] = 1000;
    frequency['\n'] = 30;
    frequency['\r'] = 15;
    frequency['\t'] = 10;
    frequency[','] = 20;
    frequency['.'] = 20;
    for (int d = '0'; d <= '9'; ++d)
        frequency[d] = 12;
    // Letters from the most to the least frequent in English text, with their shares in tenths of
    // a percent; capitals are far rarer.
    constexpr std::string_view Letters = "etaoinshrdlcumwfgypbvkjxqz";
    constexpr std::array<std::uint16_t, 26> Shares = {127, 91, 82, 75, 70, 67, 63, 61, 60, 43, 40, 28, 28,
                                                      24,  24, 22, 20, 20, 19, 15, 10, 8,  2,  2,  1,  1};
    for (std::size_t i = 0; i < Letters.size(); ++i) {
        frequency[static_cast<std::size_t>(Letters[i])] = Shares[i];
        frequency[static_cast<std::size_t>(Letters[i] - 'a' + 'A')] =
            static_cast<std::uint16_t>(Shares[i] / 8 + 1);
    }
    return frequency;
}
constexpr std::array<std::uint16_t, 128> AsciiFrequency = MakeAsciiFrequency();

// The UTF-16 units whose lower-case form is a given unit, for every unit at once.
class TLowerClasses {
public:
    TLowerClasses() : FStart(65537, 0), FUnits(65536, u'\0') {
        for (std::uint32_t u = 0; u < 65536; ++u)
            ++FStart[LowerWide(static_cast<char16_t>(u)) + 1u];
        for (std::size_t i = 1; i < FStart.size(); ++i)
            FStart[i] += FStart[i - 1];
        std::vector<std::uint32_t> next(FStart.begin(), FStart.end() - 1);
        for (std::uint32_t u = 0; u < 65536; ++u)
            FUnits[next[LowerWide(static_cast<char16_t>(u))]++] = static_cast<char16_t>(u);
    }
    std::u16string_view UnitsLoweringTo(char16_t Lower) const {
        return {FUnits.data() + FStart[Lower], FStart[Lower + 1u] - FStart[Lower]};
    }

private:
    std::vector<std::uint32_t> FStart;
    std::u16string FUnits;
};

const TLowerClasses& LowerClasses() {
    static const TLowerClasses classes;
    return classes;
}

// Units as they lie in memory: a byte, or a UTF-16 unit in the byte order of the machine.
template <class TUnit> TUnit LoadUnit(const char* At) {
    TUnit unit;
    std::memcpy(&unit, At, sizeof unit);
    return unit;
}

template <class TUnit> __m128i SplatUnit(TUnit Unit) {
    if constexpr (sizeof(TUnit) == 1)
        return _mm_set1_epi8(static_cast<char>(Unit));
    else
        return _mm_set1_epi16(static_cast<short>(Unit));
}

template <class TUnit> __m128i EqualUnits(__m128i A, __m128i B) {
    if constexpr (sizeof(TUnit) == 1)
        return _mm_cmpeq_epi8(A, B);
    else
        return _mm_cmpeq_epi16(A, B);
}

// The units that may stand at one place of a match, as they lie in memory.
struct TUnitSet {
    std::size_t Offset = 0; // units from the start of the match
    std::u16string Units;
};

// A set ready for 16-byte comparisons: KCount units, or for KCount 0 all units of the set, each
// repeated in every lane.
template <class TUnit, std::size_t KCount> struct TSplatSet {
    explicit TSplatSet(const TUnitSet& ASet) : Set(ASet) {
        for (std::size_t k = 0; k < KCount; ++k)
            Lanes[k] = SplatUnit(static_cast<TUnit>(Set.Units[k]));
    }
    // Lanes of `at` whose units belong to the set, as all-ones lanes.
    __m128i Hits(const char* At) const {
        const __m128i data =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + Set.Offset * sizeof(TUnit)));
        if constexpr (KCount == 0) {
            __m128i hit = _mm_setzero_si128();
            for (const char16_t unit : Set.Units)
                hit = _mm_or_si128(hit, EqualUnits<TUnit>(data, SplatUnit(static_cast<TUnit>(unit))));
            return hit;
        } else {
            __m128i hit = EqualUnits<TUnit>(data, Lanes[0]);
            for (std::size_t k = 1; k < KCount; ++k)
                hit = _mm_or_si128(hit, EqualUnits<TUnit>(data, Lanes[k]));
            return hit;
        }
    }
    const TUnitSet& Set;
    __m128i Lanes[KCount ? KCount : 1];
};

// Candidate match starts 0 .. count - 1 in the units at `units` whose units at two places of the
// text belong to those places' sets, sixteen bytes at a time; each is handed to `verify` in search
// order until it accepts one. Candidates too close to the end for a whole vector are all verified.
template <class TUnit, std::size_t KCount, class TVerify>
std::int64_t ScanCandidates(const char* Units, std::int64_t Count, const TUnitSet& First,
                            const TUnitSet& Second, bool Forward, TVerify Verify) {
    constexpr std::int64_t Lanes = 16 / sizeof(TUnit);
    // movemask gives one bit per byte; a wider unit counts by its first byte's bit.
    constexpr unsigned LaneBits = sizeof(TUnit) == 1 ? 0xFFFFu : 0x5555u;
    const TSplatSet<TUnit, KCount> firstLanes(First);
    const TSplatSet<TUnit, KCount> secondLanes(Second);
    const auto hits = [&](std::int64_t I) {
        const char* at = Units + I * static_cast<std::int64_t>(sizeof(TUnit));
        const __m128i both = _mm_and_si128(firstLanes.Hits(at), secondLanes.Hits(at));
        return static_cast<unsigned>(_mm_movemask_epi8(both)) & LaneBits;
    };
    if (Forward) {
        std::int64_t i = 0;
        for (; i + Lanes <= Count; i += Lanes) {
            for (unsigned mask = hits(i); mask != 0; mask &= mask - 1) {
                const std::int64_t candidate = i + std::countr_zero(mask) / static_cast<int>(sizeof(TUnit));
                if (Verify(candidate))
                    return candidate;
            }
        }
        for (; i < Count; ++i) {
            if (Verify(i))
                return i;
        }
    } else {
        std::int64_t i = Count;
        for (; i >= Lanes; i -= Lanes) {
            for (unsigned mask = hits(i - Lanes); mask != 0;) {
                const int bit = 31 - std::countl_zero(mask);
                const std::int64_t candidate = i - Lanes + bit / static_cast<int>(sizeof(TUnit));
                if (Verify(candidate))
                    return candidate;
                mask &= ~(1u << bit);
            }
        }
        while (i-- > 0) {
            if (Verify(i))
                return i;
        }
    }
    return -1;
}

// Searches the blocks of one search: prepares the text once for the encoding and the options, then
// searches block after block on its raw bytes. The units at the text's two rarest places are
// looked for sixteen bytes at a time; only where both fit is the match compared character by
// character, in the characters the bytes decode to, so the results are those of a search of the
// decoded text.
class TBlockMatcher {
public:
    TBlockMatcher(const std::u16string& Text, TEncoding Encoding, TStreamSearchOptions Options);

    // Character index of the first match in the block's core, or -1. `data` holds `before` bytes of
    // context, the `core` bytes of the block and `after` bytes of context.
    std::int64_t Find(const char* Data, std::size_t Before, std::size_t Core, std::size_t After) const;

private:
    enum TMode { mBytes, mWide, mUnusable, mNever };

    // The character a unit stands for, lower case when searching without case.
    char16_t CharOf(const char* At) const {
        if (FMode == mBytes)
            return FChars[static_cast<unsigned char>(*At)];
        char16_t unit = LoadUnit<char16_t>(At);
        if (FSwapped)
            unit = static_cast<char16_t>(unit << 8 | unit >> 8);
        return FCaseSens ? unit : LowerWide(unit);
    }
    // Prepares the scan with the units that stand for each of the text's characters.
    void ChooseScan(const std::vector<std::u16string>& Units);
    template <class TUnit>
    std::int64_t FindUnits(const char* Data, std::size_t Before, std::size_t Core, std::size_t After) const;

    TMode FMode = mBytes;
    bool FForward;
    bool FWholeWords;
    bool FCaseSens;
    bool FSwapped = false; // UTF-16 in the other byte order than the machine's
    std::u16string FText;  // lower case when searching without case
    // The text's bytes when every character has one byte or unit of its own: they are compared
    // as they are.
    std::string FExactBytes;
    std::array<char16_t, 256> FChars{}; // byte to character, lower case when searching without case
    TUnitSet FFirst;
    TUnitSet FSecond;
    std::size_t FSetSize = 0; // members of both sets, 0 when they keep their own sizes above 4
};

TBlockMatcher::TBlockMatcher(const std::u16string& Text, TEncoding Encoding, TStreamSearchOptions Options)
    : FForward(!Options.Contains(asoBackward)), FWholeWords(Options.Contains(asoWholeWords)),
      FCaseSens(Options.Contains(asoCaseSens)), FText(Text) {
    if (!FCaseSens)
        std::transform(FText.begin(), FText.end(), FText.begin(), LowerWide);
    std::vector<std::u16string> units(FText.size());
    if (CharSizeOf(Encoding) == 2) {
        FMode = mWide;
        FSwapped = (Encoding == vEncUnicodeBE) == (std::endian::native == std::endian::little);
        for (std::size_t k = 0; k < FText.size(); ++k) {
            units[k] = FCaseSens ? std::u16string(1, FText[k])
                                 : std::u16string(LowerClasses().UnitsLoweringTo(FText[k]));
            for (char16_t& unit : units[k]) {
                if (FSwapped)
                    unit = static_cast<char16_t>(unit << 8 | unit >> 8);
            }
        }
        ChooseScan(units);
        return;
    }
    const TByteDecoder& decoder = ByteDecoderOf(Encoding);
    if (!decoder.Usable) {
        FMode = mUnusable;
        return;
    }
    for (int b = 0; b < 256; ++b)
        FChars[b] = FCaseSens ? decoder.Chars[b] : LowerWide(decoder.Chars[b]);
    for (std::size_t k = 0; k < FText.size(); ++k) {
        for (int b = 0; b < 256; ++b) {
            if (FChars[b] == FText[k])
                units[k] += static_cast<char16_t>(b);
        }
        // No byte stands for this character, so the text is nowhere.
        if (units[k].empty()) {
            FMode = mNever;
            return;
        }
    }
    ChooseScan(units);
}

void TBlockMatcher::ChooseScan(const std::vector<std::u16string>& Units) {
    // Where each character has a single byte or unit, and so always with case in the code pages
    // whose decoding keeps bytes apart and in UTF-16, a candidate is compared as bytes.
    if (std::all_of(Units.begin(), Units.end(), [](const std::u16string& Set) { return Set.size() == 1; })) {
        for (const std::u16string& set : Units) {
            if (FMode == mBytes)
                FExactBytes += static_cast<char>(set[0]);
            else
                FExactBytes.append(reinterpret_cast<const char*>(set.data()), sizeof(char16_t));
        }
    }
    const auto frequency = [&](char16_t Unit) -> std::uint32_t {
        if (FMode == mWide && FSwapped)
            Unit = static_cast<char16_t>(Unit << 8 | Unit >> 8);
        return Unit < AsciiFrequency.size() ? AsciiFrequency[Unit] : 2;
    };
    const auto cost = [&](std::size_t K) {
        std::uint32_t sum = 0;
        for (const char16_t unit : Units[K])
            sum += frequency(unit);
        return sum;
    };
    // The rarest place, and the rarest other place; ties go to places far apart.
    std::size_t first = 0;
    for (std::size_t k = 1; k < Units.size(); ++k) {
        if (cost(k) < cost(first))
            first = k;
    }
    std::size_t second = first;
    for (std::size_t k = Units.size(); k-- > 0;) {
        if (k != first && (second == first || cost(k) < cost(second)))
            second = k;
    }
    const std::size_t largest = std::max(Units[first].size(), Units[second].size());
    FSetSize = largest <= 2 ? largest : largest <= 4 ? 4 : 0;
    const auto fill = [&](TUnitSet& Set, std::size_t K) {
        Set.Offset = K;
        Set.Units = Units[K];
        // Sets of up to four units repeat their last one to a size the scan is compiled for.
        if (FSetSize)
            Set.Units.resize(FSetSize, Set.Units.back());
    };
    fill(FFirst, first);
    fill(FSecond, second);
}

std::int64_t TBlockMatcher::Find(const char* Data, std::size_t Before, std::size_t Core,
                                 std::size_t After) const {
    switch (FMode) {
    case mBytes:
        return FindUnits<std::uint8_t>(Data, Before, Core, After);
    case mWide:
        return FindUnits<char16_t>(Data, Before / 2, Core / 2, After / 2);
    case mUnusable: {
        // A code page that cannot be used reads every block as a single "?".
        const std::size_t index = SearchWideBuffer(FText, u"?", FForward, true, FWholeWords);
        return static_cast<std::int64_t>(index) - 1;
    }
    case mNever:
        break;
    }
    return -1;
}

// `Before`, `Core` and `After` count units here.
template <class TUnit>
std::int64_t TBlockMatcher::FindUnits(const char* Data, std::size_t Before, std::size_t Core,
                                      std::size_t After) const {
    constexpr std::size_t Size = sizeof(TUnit);
    const char* block = Data + Before * Size;
    const auto length = static_cast<std::int64_t>(FText.size());
    const auto count = static_cast<std::int64_t>(Core) - length + 1;
    if (count <= 0)
        return -1;
    const auto isDelimiterAt = [&](std::int64_t I) {
        // Outside the block only the context read with it counts; the stream's ends are delimiters.
        if ((I < 0 && Before == 0) || (I >= static_cast<std::int64_t>(Core) && After == 0))
            return true;
        return IsWordDelimiter(CharOf(block + I * static_cast<std::int64_t>(Size)));
    };
    const auto verify = [&](std::int64_t I) {
        const char* at = block + I * static_cast<std::int64_t>(Size);
        if (!FExactBytes.empty()) {
            if (std::memcmp(at, FExactBytes.data(), FExactBytes.size()) != 0)
                return false;
        } else {
            for (std::int64_t k = 0; k < length; ++k) {
                if (CharOf(at + k * static_cast<std::int64_t>(Size)) != FText[static_cast<std::size_t>(k)])
                    return false;
            }
        }
        return !FWholeWords || (isDelimiterAt(I - 1) && isDelimiterAt(I + length));
    };
    switch (FSetSize) {
    case 1:
        return ScanCandidates<TUnit, 1>(block, count, FFirst, FSecond, FForward, verify);
    case 2:
        return ScanCandidates<TUnit, 2>(block, count, FFirst, FSecond, FForward, verify);
    case 4:
        return ScanCandidates<TUnit, 4>(block, count, FFirst, FSecond, FForward, verify);
    default:
        return ScanCandidates<TUnit, 0>(block, count, FFirst, FSecond, FForward, verify);
    }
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
    const auto charAt = [&](std::size_t I) { return ABlock[I]; };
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
