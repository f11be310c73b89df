// The service start against a settings file that never becomes readable.

#include "common/ChildProcess.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStart, ASettingsFileThatStaysUnreadableFailsTheStartAfterItsWait) {
    TSandbox box;
    // A link into a missing folder can neither be made into a file nor opened, not even by root.
    ASSERT_EQ(::symlink(box.Path("missing/Settings.cfg").c_str(), SettingsFile().c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    const TRunResult result = RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>&1", KELVORA_EXE},
                                         {{"KELVORA_DATA_DIR", box.DataDir()}}, {}, 120s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.Exit, 1);
    EXPECT_EQ(result.Out, "kelvora: cannot start the service: The settings file \"" + SettingsFile() +
                              "\" cannot be read.\n");
    EXPECT_GE(waited, 30s) << "the start waits for the file";
    const std::string log = ReadFileBytes(LogFile());
    EXPECT_TRUE(log.ends_with(" ->   Service started\r\n")) << log;
}

} // namespace
} // namespace kelvora::test
