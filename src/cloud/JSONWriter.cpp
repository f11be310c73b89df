/*
 * Turns UTF-8 text into pure-ASCII JSON string literals and builds one compact JSON object from
 * them. JSONQuote converts the text to UTF-16 and escapes it unit by unit. TJSONObjectWriter keeps
 * the unfinished text in FText, which starts as "{". Each AddPair writes a separator and the
 * quoted name through AddName, then its value, and ToJSON returns that text with the closing brace
 * appended.
 */
#include "cloud/JSONWriter.h"

#include "platform/Codepage.h"

#include <cstring>

namespace kelvora {

namespace {

bool StandsAsIs(char16_t C) {
    if ((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))
        return true;
    // The zero check keeps a NUL unit from matching strchr's terminator and passing through raw.
    return C < 0x80 && C != 0 && std::strchr("!$'()*-.@_", static_cast<char>(C)) != nullptr;
}

} // namespace

std::string JSONQuote(std::string_view Utf8) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const std::u16string units = Utf8ToUtf16(Utf8);
    std::string out;
    // This is only a lower bound, since each escaped unit takes two to six characters.
    out.reserve(units.size() + 2);
    out += '"';
    char16_t previous = 0;
    for (const char16_t c : units) {
        if (StandsAsIs(c)) {
            out += static_cast<char>(c);
        } else if (c == u'/') {
            // Keeps "</script>" and the like from closing an HTML block that embeds the text.
            out += previous == u'<' ? "\\/" : "/";
        } else {
            switch (c) {
            case u'\b':
                out += "\\b";
                break;
            case u'\t':
                out += "\\t";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'"':
                out += "\\\"";
                break;
            case u'\\':
                out += "\\\\";
                break;
            default:
                out += "\\u";
                out += Hex[(c >> 12) & 0xF];
                out += Hex[(c >> 8) & 0xF];
                out += Hex[(c >> 4) & 0xF];
                out += Hex[c & 0xF];
            }
        }
        previous = c;
    }
    out += '"';
    return out;
}

void TJSONObjectWriter::AddName(std::string_view Name) {
    // FText holds only "{" until the first member, so each later member is preceded by a comma;
    // duplicate names are not checked.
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
