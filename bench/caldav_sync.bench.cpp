// Kelvora's side of bench/caldav_sync.sh: one client, a first Sync and a second Sync with nothing
// changed, each timed inside the process. Prints "first=SECONDS second=SECONDS tasks=N".
#include "caldav/CalDAV.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_caldav_sync URL USER PASSWORD CAFILE IDFILE EXPECTED_TASKS\n");
        return 2;
    }
    kelvora::TCalDAV client({argv[1], argv[2], argv[3], argv[4], argv[5]});
    using TSteadyClock = std::chrono::steady_clock;
    const auto time = [&](std::size_t& Tasks) {
        const auto start = TSteadyClock::now();
        const kelvora::TWLResult result = client.Sync();
        const double seconds = std::chrono::duration<double>(TSteadyClock::now() - start).count();
        Tasks = 0;
        for (const kelvora::TList& list : client.Lists())
            Tasks += list.Tasks.size();
        if (result.Code != 200) {
            std::fprintf(stderr, "Sync failed: %s: %s\n", result.Process.c_str(), result.Text.c_str());
            return -1.0;
        }
        return seconds;
    };
    std::size_t firstTasks = 0;
    std::size_t secondTasks = 0;
    const double first = time(firstTasks);
    const double second = time(secondTasks);
    const std::size_t expected = std::stoul(argv[6]);
    if (first < 0 || second < 0 || firstTasks != expected || secondTasks != expected) {
        std::fprintf(stderr, "expected %zu tasks, got %zu and %zu\n", expected, firstTasks, secondTasks);
        return 1;
    }
    std::printf("first=%.6f second=%.6f tasks=%zu\n", first, second, firstTasks);
    return 0;
}
