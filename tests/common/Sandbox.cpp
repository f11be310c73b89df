#include "common/Sandbox.h"

#include "platform/Files.h"
#include "shell/Paths.h"

#include <cstdlib>

namespace kelvora::test {

Sandbox::Sandbox() : FRoot(FDir.Path()), FDataDir(FRoot + "data/") {
    if (const char* old = std::getenv("KELVORA_DATA_DIR")) {
        FHadOldDataDir = true;
        FOldDataDir = old;
    }
    ::setenv("KELVORA_DATA_DIR", FDataDir.c_str(), 1);
    InitDataPaths();
}

Sandbox::~Sandbox() {
    if (FHadOldDataDir)
        ::setenv("KELVORA_DATA_DIR", FOldDataDir.c_str(), 1);
    else
        ::unsetenv("KELVORA_DATA_DIR");
}

void Sandbox::WriteFile(const std::string& name, const std::string& bytes) const {
    const std::string path = Path(name);
    ForceDirectories(ExtractFilePath(path));
    WriteFileAtomic(path, bytes, 0644);
}

std::string Sandbox::ReadFile(const std::string& name) const {
    return ReadFileBytes(Path(name));
}

} // namespace kelvora::test
