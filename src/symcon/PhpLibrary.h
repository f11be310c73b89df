#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora {

// The PHP helper library for IP-Symcon scripts, built into the program byte for byte: its first
// line carries the version after "//Version", then the functions NeskoPortCheck, GetNeskoString and
// GetNeskoArray.
std::string_view NeskoIncResource();

// The built-in library as a stream, searched and copied like a file.
std::unique_ptr<std::istream> OpenNeskoIncStream();

// The version a library stream carries: the bytes between "//Version" and the next CR LF, without
// dots, as a number ("0.91" is 91). 2147483647 when they are no number, 0 without a version line.
std::uint32_t LibraryVersionOfStream(std::istream& Stream);

// The version of an installed library file from its first line; 0 when the file is missing, cannot
// be read or carries no number there.
std::uint32_t InstalledLibraryVersion(const std::string& FileName);

} // namespace kelvora
