#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvora {

// An owned text in one pointer: its length (a LEB128 number, one byte below 128) and its bytes in a
// single heap block, no block at all when empty. A cache of 100,000 task titles costs about half of what as
// many std::string do (32 bytes each, plus a separate block for any title beyond 15 bytes).
class TCompactText {
public:
    TCompactText() = default;
    TCompactText(std::string_view Text) { Assign(Text); }
    TCompactText(const char* Text) { Assign(Text); }
    TCompactText(const std::string& Text) { Assign(Text); }
    TCompactText(const TCompactText& Other) { Assign(Other.View()); }
    TCompactText(TCompactText&&) noexcept = default;
    TCompactText& operator=(const TCompactText& Other) {
        if (this != &Other)
            Assign(Other.View());
        return *this;
    }
    TCompactText& operator=(TCompactText&&) noexcept = default;
    TCompactText& operator=(std::string_view Text) {
        Assign(Text);
        return *this;
    }
    TCompactText& operator=(const char* Text) { return *this = std::string_view(Text); }
    TCompactText& operator=(const std::string& Text) { return *this = std::string_view(Text); }

    std::string_view View() const;
    operator std::string_view() const { return View(); }
    operator std::string() const { return std::string(View()); }
    std::string Str() const { return std::string(View()); }

    std::size_t Size() const { return View().size(); }
    bool Empty() const { return !FBlock; }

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
    void Assign(std::string_view Text);

    std::unique_ptr<char[]> FBlock;
};

} // namespace kelvora
