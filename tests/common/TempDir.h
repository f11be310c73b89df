#pragma once

#include <string>

namespace kelvora::test {

// A new folder under the system's temporary folder, named "<prefix>-XXXXXX", removed with
// everything in it when the object goes (also when its owner's constructor fails later on).
class TTempDir {
public:
    explicit TTempDir(const std::string& Prefix = "kelvora-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; } // with trailing "/"
    std::string Path(const std::string& Name) const { return FPath + Name; }

private:
    std::string FPath;
};

} // namespace kelvora::test
