#include "cloud/JSONWriter.h"

#include "platform/Codepage.h"

#include <cstring>

namespace kelvora {

namespace {

bool StandsAsIs(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    return c < 0x80 && c != 0 && std::strchr("!$'()*-.@_", static_cast<char>(c)) != nullptr;
}

} // namespace

std::string JSONQuote(std::string_view Utf8) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const std::u16string Units = Utf8ToUtf16(Utf8);
    std::string Out;
    Out.reserve(Units.size() + 2);
    Out += '"';
    char16_t Previous = 0;
    for (const char16_t C : Units) {
        if (StandsAsIs(C)) {
            Out += static_cast<char>(C);
        } else if (C == u'/') {
            // Keeps "</script>" and the like from closing an HTML block that embeds the text.
            Out += Previous == u'<' ? "\\/" : "/";
        } else {
            switch (C) {
            case u'\b':
                Out += "\\b";
                break;
            case u'\t':
                Out += "\\t";
                break;
            case u'\n':
                Out += "\\n";
                break;
            case u'\f':
                Out += "\\f";
                break;
            case u'\r':
                Out += "\\r";
                break;
            case u'"':
                Out += "\\\"";
                break;
            case u'\\':
                Out += "\\\\";
                break;
            default:
                Out += "\\u";
                Out += Hex[(C >> 12) & 0xF];
                Out += Hex[(C >> 8) & 0xF];
                Out += Hex[(C >> 4) & 0xF];
                Out += Hex[C & 0xF];
            }
        }
        Previous = C;
    }
    Out += '"';
    return Out;
}

void TJSONObjectWriter::AddName(std::string_view Name) {
    if (FText.size() > 1)
        FText += ',';
    FText += JSONQuote(Name);
    FText += ':';
}

TJSONObjectWriter& TJSONObjectWriter::AddPair(std::string_view Name, std::string_view Value) {
    AddName(Name);
    FText += JSONQuote(Value);
    return *this;
}

TJSONObjectWriter& TJSONObjectWriter::AddPair(std::string_view Name, std::int64_t Value) {
    AddName(Name);
    FText += std::to_string(Value);
    return *this;
}

TJSONObjectWriter& TJSONObjectWriter::AddPair(std::string_view Name, bool Value) {
    AddName(Name);
    FText += Value ? "true" : "false";
    return *this;
}

} // namespace kelvora
