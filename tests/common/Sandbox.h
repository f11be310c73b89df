#pragma once

#include "common/TempDir.h"

#include <string>

namespace kelvora::test {

// A fresh temporary folder, removed with everything in it at the end of the test. While it lives,
// KELVORA_DATA_DIR points into it (data/) and the data paths are initialised from there.
class TSandbox {
public:
    TSandbox();
    ~TSandbox();
    TSandbox(const TSandbox&) = delete;
    TSandbox& operator=(const TSandbox&) = delete;

    const std::string& Root() const { return FRoot; }       // with trailing "/"
    const std::string& DataDir() const { return FDataDir; } // with trailing "/"
    std::string Path(const std::string& Name) const { return FRoot + Name; }

    void WriteFile(const std::string& Name, const std::string& Bytes) const;
    std::string ReadFile(const std::string& Name) const;

private:
    TTempDir FDir;
    std::string FRoot;
    std::string FDataDir;
    std::string FOldDataDir;
    bool FHadOldDataDir = false;
};

} // namespace kelvora::test
