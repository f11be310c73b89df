#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

// A JSON string literal (with its quotes) in the client's pure-ASCII form: letters, digits,
// ! $ ' ( ) * - . @ _ and "/" stand as they are ("</" becomes "\u003C\/"), the seven control and
// quoting characters take their short escapes, and every other UTF-16 code unit becomes \uXXXX.
std::string JSONQuote(std::string_view Utf8);

// Builds the compact text of one JSON object, members in the order they are added.
class TJSONObjectWriter {
public:
    TJSONObjectWriter& AddPair(std::string_view Name, std::string_view Value);
    TJSONObjectWriter& AddPair(std::string_view Name, const char* Value) {
        return AddPair(Name, std::string_view(Value));
    }
    TJSONObjectWriter& AddPair(std::string_view Name, std::int64_t Value);
    TJSONObjectWriter& AddPair(std::string_view Name, std::int32_t Value) {
        return AddPair(Name, static_cast<std::int64_t>(Value));
    }
    TJSONObjectWriter& AddPair(std::string_view Name, bool Value);

    std::string ToJSON() const { return FText + "}"; }

private:
    void AddName(std::string_view Name);

    std::string FText = "{";
};

} // namespace kelvora
