#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora {

// "KEY=value" split at its first "=": the key and the value as they stand (nothing trimmed), or
// std::nullopt when there is no "=".
std::optional<std::pair<std::string_view, std::string_view>> SplitKeyValue(std::string_view Line);

using TKeyValues = std::map<std::string, std::string, std::less<>>;

// The "KEY=value" lines of a text, as the service manager's records and `systemctl show` write
// them: lines end at LF, a line without "=" is passed over, and the first line of a key counts.
TKeyValues ReadKeyValueLines(std::string_view Text);

} // namespace kelvora
