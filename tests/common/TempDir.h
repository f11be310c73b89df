#pragma once

#include <string>

namespace kelvora::test {

// A new folder under the system's temporary folder, named "<prefix>-XXXXXX", removed with
// everything in it when the object goes (also when its owner's constructor fails later on).
class TempDir {
public:
    explicit TempDir(const std::string& Prefix = "kelvora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return FPath; } // with trailing "/"
    std::string Path(const std::string& Name) const { return FPath + Name; }

private:
    std::string FPath;
};

} // namespace kelvora::test
