#include "shell/Paths.h"

#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace kelvora::test {
namespace {

// An installed program's folder is the system's (/usr/bin): its desktop entry comes with the
// package, and a shortcut written there would outlive the package's removal.
TEST(ConsoleShortcut, WantedOnlyWhereNoShortcutOrPackagedEntryIsThere) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Files;
        bool Wanted;
    };
    const TCase cases[] = {
        {"a build folder", {}, true},
        {"the shortcut made before", {"bin/Kelvora Console.desktop"}, false},
        {"the package's entry", {"share/applications/kelvora.desktop"}, false},
        {"another program's entry", {"share/applications/other.desktop"}, true},
    };
    for (const TCase& c : cases) {
        TSandbox box;
        ASSERT_EQ(::mkdir(box.Path("bin").c_str(), 0755), 0);
        for (const std::string& file : c.Files)
            box.WriteFile(file, "[Desktop Entry]\n");
        EXPECT_EQ(WantsConsoleShortcut(box.Path("bin")), c.Wanted) << c.Name;
    }
}

} // namespace
} // namespace kelvora::test
