#pragma once

#include "symcon/Encodings.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

enum TStreamSearchOption : std::uint8_t { asoCaseSens, asoWholeWords, asoBackward };

// A set of TStreamSearchOption. Without asoCaseSens letter case is ignored; without asoBackward the
// search runs forward.
class TStreamSearchOptions {
public:
    constexpr TStreamSearchOptions() = default;
    constexpr TStreamSearchOptions(std::initializer_list<TStreamSearchOption> Options) {
        for (const TStreamSearchOption option : Options)
            Include(option);
    }
    constexpr bool Contains(TStreamSearchOption Option) const { return (FBits & Bit(Option)) != 0; }
    constexpr void Include(TStreamSearchOption Option) { FBits |= Bit(Option); }
    constexpr void Exclude(TStreamSearchOption Option) { FBits &= static_cast<std::uint8_t>(~Bit(Option)); }
    constexpr bool operator==(const TStreamSearchOptions&) const = default;

private:
    static constexpr std::uint8_t Bit(TStreamSearchOption Option) {
        return static_cast<std::uint8_t>(1u << Option);
    }
    std::uint8_t FBits = 0;
};

// Called before the first block and after every block without a match. Clearing AContinueSearching
// ends the search without a match.
using TStreamSearchProgress =
    std::function<void(std::int64_t ACurrentPos, std::int64_t AMaximalPos, bool& AContinueSearching)>;

// Bytes read, decoded and searched at a time.
inline constexpr std::int64_t BlockSize = 65536;

// Rounds a position down to a multiple of the character size.
constexpr std::int64_t AlignDown(std::int64_t Pos, std::int64_t CharSize) {
    const std::int64_t rest = Pos % CharSize;
    return rest < 0 ? Pos - rest - CharSize : Pos - rest;
}

// The position of the last whole character of a stream of Size bytes, at least 0.
constexpr std::int64_t LastCharPos(std::int64_t Size, std::int64_t CharSize) {
    const std::int64_t pos = AlignDown(Size, CharSize) - CharSize;
    return pos < 0 ? 0 : pos;
}

// Looks for AText in ABlock and returns the 1-based index of the first match in search order, or 0.
// Without ACaseSens both are compared in lower case. With AWholeWords the characters on both sides
// of a match must be word delimiters; ABefore and AAfter are the characters just outside the block,
// none where the block meets an end of the stream.
std::size_t SearchWideBuffer(std::u16string_view AText, std::u16string_view ABlock, bool AForward,
                             bool ACaseSens, bool AWholeWords, std::optional<char16_t> ABefore = std::nullopt,
                             std::optional<char16_t> AAfter = std::nullopt);

// Finds a text in a byte stream of any size without loading it whole: the stream is read in blocks
// of BlockSize bytes that overlap by the text's length plus one character, each block is decoded
// from the chosen encoding and searched. Positions are byte positions in the stream. One caller at
// a time; a search moves the stream's position.
class TStreamSearch {
public:
    TStreamSearch();
    virtual ~TStreamSearch();
    TStreamSearch(const TStreamSearch&) = delete;
    TStreamSearch& operator=(const TStreamSearch&) = delete;

    const TStreamSearchProgress& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TStreamSearchProgress AOnProgress) { FOnProgress = std::move(AOnProgress); }

    // Opens a file for reading (others may go on reading and writing it) and searches it from then
    // on. Raises std::runtime_error when the file cannot be opened; no stream is held then. An empty
    // name only closes a file opened here.
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& AFileName);

    // Searches a stream the caller owns and keeps alive.
    std::istream* Stream() const { return FStream; }
    void SetStream(std::istream* AStream);

    std::int64_t FoundStart() const { return FFoundStart; }
    std::int64_t FoundLength() const { return FFoundLength; }
    const std::string& SearchString() const { return FSavedText; }

    // Searches AText (UTF-8) from byte position AStartPos; backward from 0 means from the end of the
    // stream. Remembers the text, encoding and options for FindNext.
    bool FindFirst(std::string_view AText, std::int64_t AStartPos, TEncoding AEncoding,
                   TStreamSearchOptions AOptions);
    // The next match in the remembered direction, or with AFindPrevious the one in the other
    // direction. Raises TAssertionError when there is no remembered text.
    bool FindNext(bool AFindPrevious = false);

private:
    void FreeOwnedStream();
    void ClearSaved();
    std::int64_t SearchStream(const std::u16string& AText, std::int64_t AStartPos, TEncoding AEncoding,
                              TStreamSearchOptions AOptions);
    bool DoProgress(std::int64_t ACurrentPos, std::int64_t AMaximalPos) const;
    std::int64_t ReadBlock(std::int64_t AOffset, char* ABuffer, std::int64_t ACount,
                           std::int64_t ABlockStart);

    std::istream* FStream = nullptr;
    std::unique_ptr<std::ifstream> FOwnedStream;
    std::string FFileName;
    std::int64_t FStreamSize = 0;
    std::int64_t FFoundStart = -1;
    std::int64_t FFoundLength = 0;
    TStreamSearchProgress FOnProgress;
    std::int32_t FCharSize = 1;
    std::string FSavedText;
    TEncoding FSavedEncoding = vEncANSI;
    TStreamSearchOptions FSavedOptions;
};

} // namespace kelvora
