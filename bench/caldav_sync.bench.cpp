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
    kelvora::TCalDAV Client({argv[1], argv[2], argv[3], argv[4], argv[5]});
    using TSteadyClock = std::chrono::steady_clock;
    const auto Time = [&](std::size_t& Tasks) {
        const auto Start = TSteadyClock::now();
        const kelvora::TWLResult Result = Client.Sync();
        const double Seconds = std::chrono::duration<double>(TSteadyClock::now() - Start).count();
        Tasks = 0;
        for (const kelvora::TList& List : Client.Lists())
            Tasks += List.Tasks.size();
        if (Result.Code != 200) {
            std::fprintf(stderr, "Sync failed: %s: %s\n", Result.Process.c_str(), Result.Text.c_str());
            return -1.0;
        }
        return Seconds;
    };
    std::size_t FirstTasks = 0;
    std::size_t SecondTasks = 0;
    const double First = Time(FirstTasks);
    const double Second = Time(SecondTasks);
    const std::size_t Expected = std::stoul(argv[6]);
    if (First < 0 || Second < 0 || FirstTasks != Expected || SecondTasks != Expected) {
        std::fprintf(stderr, "expected %zu tasks, got %zu and %zu\n", Expected, FirstTasks, SecondTasks);
        return 1;
    }
    std::printf("first=%.6f second=%.6f tasks=%zu\n", First, Second, FirstTasks);
    return 0;
}
