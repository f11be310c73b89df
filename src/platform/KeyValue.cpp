/*
 * Turns text of LF-ended "KEY=value" lines into a sorted map, splitting each line at its first
 * "=".
 */
#include "platform/KeyValue.h"

namespace kelvora {

std::optional<std::pair<std::string_view, std::string_view>> SplitKeyValue(std::string_view Line) {
    const std::size_t eq = Line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return std::pair(Line.substr(0, eq), Line.substr(eq + 1));
}

TKeyValues ReadKeyValueLines(std::string_view Text) {
    TKeyValues values;
    while (!Text.empty()) {
        // With no LF left, find gives npos and the line runs to the end of the text.
        const std::size_t end = std::min(Text.find('\n'), Text.size());
        if (const auto pair = SplitKeyValue(Text.substr(0, end)))
            values.emplace(pair->first, pair->second);
        Text.remove_prefix(std::min(end + 1, Text.size()));
    }
    return values;
}

} // namespace kelvora
