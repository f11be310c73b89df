#include "cloud/CompactText.h"

#include <cstring>

namespace kelvora {

std::string_view TCompactText::View() const {
    if (!FBlock)
        return {};
    std::size_t length = 0;
    const char* at = FBlock.get();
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
        FBlock.reset();
        return;
    }
    unsigned char prefix[10];
    std::size_t prefixSize = 0;
    for (std::size_t rest = Text.size();; rest >>= 7) {
        prefix[prefixSize++] = static_cast<unsigned char>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0));
        if (rest <= 0x7F)
            break;
    }
    // for_overwrite: every byte is set right here, so zeroing them first would be wasted.
    auto block = std::make_unique_for_overwrite<char[]>(prefixSize + Text.size());
    std::memcpy(block.get(), prefix, prefixSize);
    std::memcpy(block.get() + prefixSize, Text.data(), Text.size());
    FBlock = std::move(block);
}

} // namespace kelvora
