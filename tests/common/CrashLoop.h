#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kelvora::test {

// A file that a writer rewrites, for KillWhileRewriting.
struct TCrashTarget {
    std::string Name; // for the printed counts
    std::string Path;
    // Puts the file into its first state; runs in this process before every child.
    std::function<void()> Reset;
    // One rewrite; the child calls it with 0, 1, 2, ... until it is killed. Runs in the child.
    std::function<void(int)> Rewrite;
    // What the file holds: 0 its old content, 1 a new one, -1 anything else (a torn write).
    std::function<int(const std::string&)> Classify;
    // Names in the file's folder that may stay besides the file (a lock file the next writer
    // clears, the target's own fixtures).
    std::set<std::string> Allowed;
    // What the next run does first: must remove whatever the killed writers left behind.
    std::function<void()> NextRun;
};

struct TCrashCounts {
    int Kills = 0;
    int Old = 0;
    int New = 0;
    int Torn = 0;
    std::vector<std::string> LeftBefore; // stray names right after the kills
    std::vector<std::string> LeftAfter;  // stray names after NextRun
};

// Forks `Kills` children, one after the other, each running Rewrite in a loop, and kills each with
// SIGKILL at a random moment within a few rewrites. After every kill it classifies the file. The
// counts are printed as one line.
TCrashCounts KillWhileRewriting(const TCrashTarget& Target, int Kills);

} // namespace kelvora::test
