#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

// An immutable text in one pointer: its length (a LEB128 number, one byte below 128) and its bytes
// inside a heap block, no block at all when empty. A block may hold many texts (see Pack) and goes
// when the last text in it goes; copies share the text instead of copying it. A cache of 100,000 task
// titles costs far less than as many std::string do (32 bytes each, plus a separate block for any
// title beyond 15 bytes). Copies may be used and dropped on any thread.
class TCompactText {
public:
    TCompactText() = default;
    TCompactText(std::string_view Text) { Assign(Text); }
    TCompactText(const char* Text) { Assign(Text); }
    TCompactText(const std::string& Text) { Assign(Text); }
    TCompactText(const TCompactText& Other) noexcept : FText(Other.FText) { Retain(); }
    TCompactText(TCompactText&& Other) noexcept : FText(std::exchange(Other.FText, nullptr)) {}
    ~TCompactText() { Release(); }
    TCompactText& operator=(const TCompactText& Other) noexcept {
        Other.Retain();
        Release();
        FText = Other.FText;
        return *this;
    }
    TCompactText& operator=(TCompactText&& Other) noexcept {
        if (this != &Other) {
            Release();
            FText = std::exchange(Other.FText, nullptr);
        }
        return *this;
    }
    TCompactText& operator=(std::string_view Text) {
        Assign(Text);
        return *this;
    }
    TCompactText& operator=(const char* Text) { return *this = std::string_view(Text); }
    TCompactText& operator=(const std::string& Text) { return *this = std::string_view(Text); }

    // The texts in order, those that are not empty sharing one block: a block each would cost the
    // allocator's rounding and bookkeeping, about 16 bytes, for every text.
    static std::vector<TCompactText> Pack(const std::vector<std::string>& Texts);

    std::string_view View() const;
    operator std::string_view() const { return View(); }
    operator std::string() const { return std::string(View()); }
    std::string Str() const { return std::string(View()); }

    std::size_t Size() const { return View().size(); }
    bool Empty() const { return !FText; }

    friend bool operator==(const TCompactText& Left, const TCompactText& Right) {
        return Left.View() == Right.View();
    }
    friend bool operator==(const TCompactText& Left, std::string_view Right) { return Left.View() == Right; }
    friend bool operator==(const TCompactText& Left, const std::string& Right) {
        return Left.View() == Right;
    }
    friend bool operator==(const TCompactText& Left, const char* Right) { return Left.View() == Right; }
    friend std::ostream& operator<<(std::ostream& Out, const TCompactText& Text) {
        return Out << Text.View();
    }

private:
    struct TAdopt {};
    // Takes over one reference to a text in a block.
    TCompactText(TAdopt, const char* Text) noexcept : FText(Text) {}
    void Assign(std::string_view Text);
    // The references to the text's block, counted in the block itself.
    void Retain() const noexcept;
    void Release() noexcept;

    // The text's length prefix inside its block; null when empty.
    const char* FText = nullptr;
};

} // namespace kelvora
