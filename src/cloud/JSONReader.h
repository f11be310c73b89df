#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

// A reader error: malformed JSON, a value of the wrong kind, or a missing member.
class TJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deeper nesting is refused so that hostile answers cannot exhaust the stack.
inline constexpr int MaxJSONDepth = 512;

// Throws TJSONError unless Text is exactly one well-formed JSON value nested at most MaxJSONDepth
// levels deep.
void CheckJSON(std::string_view Text);

// A view of one JSON object inside a checked text; the text must outlive it. Members are looked up
// in the text itself, so even a huge answer costs no memory beyond the text. Of members that share
// a name the first counts.
class TJSONObject {
public:
    // Throws TJSONError unless Text is a well-formed JSON object.
    static TJSONObject Parse(std::string_view Text);

    // A string member's value, or the compact JSON text of any other member.
    std::string GetText(std::string_view Name) const;
    // A number, truncated toward zero, or a string holding a decimal number, rounded half to even.
    std::int64_t GetInt64(std::string_view Name) const;
    // true or false, or a string "true" or "false" in any letter case.
    bool GetBoolean(std::string_view Name) const;

private:
    friend class TJSONArray;
    explicit TJSONObject(std::string_view Text) : FText(Text) {}
    std::string_view Member(std::string_view Name) const;

    std::string_view FText;
};

// Walks the elements of one JSON array inside a checked text; the text must outlive it.
class TJSONArray {
public:
    // Throws TJSONError unless Text is a well-formed JSON array.
    static TJSONArray Parse(std::string_view Text);

    // The next element as an object; std::nullopt at the end of the array or at its first null
    // element, after which the walk stays ended. Throws TJSONError for an element that is no object.
    std::optional<TJSONObject> NextObject();

private:
    explicit TJSONArray(std::string_view Text) : FText(Text) {}

    std::string_view FText;
    std::size_t FPos = 1;
    std::size_t FIndex = 0;
    bool FEnded = false;
};

} // namespace kelvora
