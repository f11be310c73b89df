#pragma once

#include "common/TempDir.h"

#include <string>

namespace kelvora::test {

// A fresh temporary folder, removed with everything in it at the end of the test. While it lives,
// KELVORA_DATA_DIR points into it (data/) and the data paths are initialised from there.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Root() const { return FRoot; }       // with trailing "/"
    const std::string& DataDir() const { return FDataDir; } // with trailing "/"
    std::string Path(const std::string& name) const { return FRoot + name; }

    void WriteFile(const std::string& name, const std::string& bytes) const;
    std::string ReadFile(const std::string& name) const;

private:
    TempDir FDir;
    std::string FRoot;
    std::string FDataDir;
    std::string FOldDataDir;
    bool FHadOldDataDir = false;
};

} // namespace kelvora::test
