/*
 * For as long as it lives, the sandbox points KELVORA_DATA_DIR at data/ inside a fresh temporary
 * folder. On destruction it restores the former value, or the variable's absence. File names are
 * resolved against the folder's root.
 */
#include "common/Sandbox.h"

#include "platform/Files.h"
#include "shell/Paths.h"

#include <cstdlib>

namespace kelvora::test {

// FDir is declared before FRoot, so the folder exists before the paths are taken from it.
TSandbox::TSandbox() : FRoot(FDir.Path()), FDataDir(FRoot + "data/") {
    if (const char* old = std::getenv("KELVORA_DATA_DIR")) {
        FHadOldDataDir = true;
        FOldDataDir = old;
    }
    ::setenv("KELVORA_DATA_DIR", FDataDir.c_str(), 1);
    // Comes after setenv, so the data paths are set up from the sandbox folder.
    InitDataPaths();
}

TSandbox::~TSandbox() {
    if (FHadOldDataDir)
        ::setenv("KELVORA_DATA_DIR", FOldDataDir.c_str(), 1);
    else
        ::unsetenv("KELVORA_DATA_DIR");
}

void TSandbox::WriteFile(const std::string& Name, const std::string& Bytes) const {
    const std::string path = Path(Name);
    ForceDirectories(ExtractFilePath(path));
    WriteFileAtomic(path, Bytes, 0644);
}

std::string TSandbox::ReadFile(const std::string& Name) const {
    return ReadFileBytes(Path(Name));
}

} // namespace kelvora::test
