/*
 * Measures whether a file rewrite survives being killed at an arbitrary moment. The parent times
 * four rewrites, then for each kill resets the file, forks a child that rewrites forever, sleeps a
 * random time within the measured window and sends SIGKILL. Afterwards the file is classified as
 * old, new or torn, and stray names in its folder are listed before and after the target's
 * NextRun.
 */
#include "common/CrashLoop.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {

namespace {

// Every entry in the target's folder except the target itself and the Allowed names, e.g. a
// leftover temporary file from an interrupted rename.
std::vector<std::string> StrayNames(const TCrashTarget& Target) {
    std::vector<std::string> stray;
    const std::filesystem::path file(Target.Path);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path() != file && !Target.Allowed.count(name))
            stray.push_back(name);
    }
    return stray;
}

} // namespace

TCrashCounts KillWhileRewriting(const TCrashTarget& Target, int Kills) {
    // The kills spread over the time of a few rewrites, measured here, so that every step of a
    // rewrite (creating, writing, syncing, renaming) gets hit.
    Target.Reset();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 4; ++n)
        Target.Rewrite(n);
    // Example: four rewrites taking 800 us give 200 us each, so the window is 3 * 200 + 500 = 1100
    // us and each kill lands uniformly between 0 and 1100 us after the fork.
    const auto rewrite = (std::chrono::steady_clock::now() - start) / 4;
    const auto window =
        std::chrono::duration_cast<std::chrono::microseconds>(3 * rewrite) + std::chrono::microseconds(500);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> moment(0, window.count());
    TCrashCounts counts;
    for (int kill = 0; kill < Kills; ++kill) {
        Target.Reset();
        // Flushing before fork keeps buffered output from being written a second time by the
        // child's copy of the buffers.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error("fork failed");
        // The child only loops; on an exception it leaves with _exit(3), never returning into the
        // test runner or running exit handlers, which the WIFSIGNALED check then reports.
        if (child == 0) {
            try {
                for (int n = 0;; ++n)
                    Target.Rewrite(n);
            } catch (...) {
                ::_exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status))
            ADD_FAILURE() << Target.Name << ": the writer ended by itself (status " << status << ")";
        ++counts.Kills;
        const std::optional<std::string> bytes = ReadFileIfExists(Target.Path);
        // A missing file yields -1, so it is counted as torn along with any Classify result other
        // than 0 or 1.
        const int kind = bytes ? Target.Classify(*bytes) : -1;
        (kind == 0 ? counts.Old : kind == 1 ? counts.New : counts.Torn)++;
    }
    counts.LeftBefore = StrayNames(Target);
    Target.NextRun();
    counts.LeftAfter = StrayNames(Target);
    std::printf(
        "%s: %d kills, %d old, %d new, %d torn; %zu stray files after the kills, %zu after the next "
        "run (rewrite %lld us)\n",
        Target.Name.c_str(), counts.Kills, counts.Old, counts.New, counts.Torn, counts.LeftBefore.size(),
        counts.LeftAfter.size(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(rewrite).count()));
    return counts;
}

} // namespace kelvora::test
