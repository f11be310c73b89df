// Cost of one CronMatchesNow call with the system clock. A range is tested by its bounds, so an
// enormous range must cost what a small one costs: "0-5 * * * *" is the peer measured in the
// same run, and every expression should stay under 20 microseconds of CPU time a call (CPU time,
// since the machine is shared and wall time counts other programs' turns).
#include "schedule/Cron.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr double TargetNs = 20000.0;
const std::string Peer = "0-5 * * * *";
const std::vector<std::string> Expressions = {"0-2000000000 * * * *", "0 3,15 * * Mo", Peer};

class TRecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override {
        for (const Run& run : Runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                NsPerCall[run.report_label] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(Runs);
    }
    std::map<std::string, double> NsPerCall;
};

} // namespace

int main(int argc, char** argv) {
    for (const std::string& expression : Expressions) {
        benchmark::RegisterBenchmark(("CronMatchesNow/\"" + expression + "\"").c_str(),
                                     [expression](benchmark::State& State) {
                                         for (auto _ : State)
                                             benchmark::DoNotOptimize(kelvora::CronMatchesNow(expression));
                                         State.SetLabel(expression);
                                     })
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TRecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto peer = reporter.NsPerCall.find(Peer);
    bool met = true;
    for (const auto& [expression, ns] : reporter.NsPerCall) {
        std::printf("%-24s %9.0f ns CPU a call (target under %.0f ns)", ("\"" + expression + "\"").c_str(),
                    ns, TargetNs);
        if (peer != reporter.NsPerCall.end() && expression != Peer)
            std::printf(", %.2f x the peer \"%s\"", ns / peer->second, Peer.c_str());
        std::printf("\n");
        met = met && ns < TargetNs;
    }
    std::printf("target %s\n", met ? "met" : "MISSED");
    return 0;
}
