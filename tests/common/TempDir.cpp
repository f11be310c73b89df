/*
 * Creates a unique folder under the system temporary folder with mkdtemp and removes it
 * recursively on destruction.
 */
#include "common/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelvora::test {

TTempDir::TTempDir(const std::string& Prefix) {
    std::string path = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place, so path then holds the real name.
    if (!::mkdtemp(path.data()))
        throw std::runtime_error("cannot make a temporary folder " + path);
    FPath = path + "/";
}

TTempDir::~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

} // namespace kelvora::test
