#include "cloud/CompactText.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace kelvora {

// A block is its reference count followed by its texts; each text is the distance back to the
// block's start, its length prefix and its bytes.
namespace {

using TRefs = std::atomic<std::uint32_t>;
using TBack = std::uint32_t;

constexpr std::size_t CHeadSize = sizeof(TRefs);
constexpr std::size_t CMaxPrefix = 10;
// The distance back to the block's start must fit its field.
constexpr std::size_t CMaxBlock = std::numeric_limits<TBack>::max();

std::size_t PrefixSize(std::size_t Length) {
    std::size_t size = 1;
    while (Length > 0x7F) {
        Length >>= 7;
        ++size;
    }
    return size;
}

// The room a text takes in a block.
std::size_t EntrySize(std::string_view Text) {
    return sizeof(TBack) + PrefixSize(Text.size()) + Text.size();
}

TRefs& RefsOf(char* Block) {
    return *std::launder(reinterpret_cast<TRefs*>(Block));
}

char* BlockOf(const char* Text) {
    TBack back;
    std::memcpy(&back, Text - sizeof(TBack), sizeof back);
    return const_cast<char*>(Text - back);
}

// A block with room for `Size` bytes of texts; its count starts at `Refs`.
char* NewBlock(std::size_t Size, std::uint32_t Refs) {
    std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(CHeadSize + Size);
    ::new (static_cast<void*>(block.get())) TRefs(Refs);
    return block.release();
}

// Writes a text at `At` inside `Block`; answers where the text's prefix starts.
const char* PutEntry(char* Block, char*& At, std::string_view Text) {
    const TBack back = static_cast<TBack>(At + sizeof(TBack) - Block);
    std::memcpy(At, &back, sizeof back);
    At += sizeof back;
    const char* entry = At;
    for (std::size_t rest = Text.size();; rest >>= 7) {
        *At++ = static_cast<char>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0));
        if (rest <= 0x7F)
            break;
    }
    std::memcpy(At, Text.data(), Text.size());
    At += Text.size();
    return entry;
}

} // namespace

std::string_view TCompactText::View() const {
    if (!FText)
        return {};
    std::size_t length = 0;
    const char* at = FText;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80)
            break;
    }
    return {at, length};
}

void TCompactText::Assign(std::string_view Text) {
    if (Text.empty()) {
        Release();
        FText = nullptr;
        return;
    }
    if (EntrySize(Text) > CMaxBlock - CHeadSize)
        throw std::length_error("TCompactText: text too long");
    char* block = NewBlock(EntrySize(Text), 1);
    char* at = block + CHeadSize;
    const char* entry = PutEntry(block, at, Text);
    Release();
    FText = entry;
}

std::vector<TCompactText> TCompactText::Pack(const std::vector<std::string>& Texts) {
    std::vector<TCompactText> packed;
    packed.reserve(Texts.size());
    for (std::size_t first = 0; first < Texts.size();) {
        // The texts that fit one block, a text too long for any block on its own.
        std::size_t size = 0;
        std::uint32_t count = 0;
        std::size_t end = first;
        for (; end < Texts.size(); ++end) {
            const std::size_t entry = Texts[end].empty() ? 0 : EntrySize(Texts[end]);
            if (end > first && size + entry > CMaxBlock - CHeadSize)
                break;
            size += entry;
            count += entry ? 1 : 0;
        }
        if (count == 0) {
            packed.resize(end);
            first = end;
            continue;
        }
        if (size > CMaxBlock - CHeadSize)
            throw std::length_error("TCompactText: text too long");
        char* block = NewBlock(size, count);
        char* at = block + CHeadSize;
        for (; first < end; ++first)
            packed.push_back(Texts[first].empty()
                                 ? TCompactText()
                                 : TCompactText(TAdopt{}, PutEntry(block, at, Texts[first])));
    }
    return packed;
}

void TCompactText::Retain() const noexcept {
    if (FText)
        RefsOf(BlockOf(FText)).fetch_add(1, std::memory_order_relaxed);
}

void TCompactText::Release() noexcept {
    if (!FText)
        return;
    char* block = BlockOf(FText);
    // The last reference frees the block; the others' writes must be seen before that.
    if (RefsOf(block).fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::unique_ptr<char[]>{block}.reset();
}

} // namespace kelvora
