// One FindFirst over a whole file, timed: the program half of bench/stream_search.sh, which runs it
// beside grep on the same file. Prints the best wall time of the runs and the match position.
//
// Usage: bench_stream_search FILE TEXT ansi|ansi-blind|utf16le [RUNS]
#include "symcon/StreamSearch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE TEXT ansi|ansi-blind|utf16le [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[3];
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    kelvora::TEncoding encoding = kelvora::vEncANSI;
    kelvora::TStreamSearchOptions options{kelvora::asoCaseSens};
    if (mode == "ansi-blind")
        options = {};
    else if (mode == "utf16le")
        encoding = kelvora::vEncUnicodeLE;
    else if (mode != "ansi") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    kelvora::TStreamSearch search;
    search.SetFileName(argv[1]);
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        search.FindFirst(argv[2], 0, encoding, options);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (run == 0 || took.count() < best)
            best = took.count();
    }
    std::printf("%.6f %lld\n", best, static_cast<long long>(search.FoundStart()));
    return 0;
}
