// One FindFirst over a whole file, timed: the program half of bench/stream_search.sh, which runs it
// beside grep on the same file. A first search over a few bytes builds the code page and case
// tables, which a long-running program builds once, so the time is that of the search alone.
// Prints the wall time in seconds and the match position.
//
// Usage: bench_stream_search FILE TEXT ansi|utf16le[-blind][-words][-backward]
#include "symcon/StreamSearch.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE TEXT ansi|utf16le[-blind][-words][-backward]\n", argv[0]);
        return 2;
    }
    // The mode names the encoding, then what differs from a case-sensitive forward search.
    std::istringstream mode(argv[3]);
    std::string part;
    std::getline(mode, part, '-');
    kelvora::TEncoding encoding = kelvora::vEncANSI;
    if (part == "utf16le")
        encoding = kelvora::vEncUnicodeLE;
    else if (part != "ansi") {
        std::fprintf(stderr, "unknown encoding %s\n", part.c_str());
        return 2;
    }
    kelvora::TStreamSearchOptions options{kelvora::asoCaseSens};
    while (std::getline(mode, part, '-')) {
        if (part == "blind")
            options.Exclude(kelvora::asoCaseSens);
        else if (part == "words")
            options.Include(kelvora::asoWholeWords);
        else if (part == "backward")
            options.Include(kelvora::asoBackward);
        else {
            std::fprintf(stderr, "unknown option %s\n", part.c_str());
            return 2;
        }
    }
    kelvora::TStreamSearch search;
    std::istringstream warmUp(std::string(64, ' '), std::ios::in | std::ios::binary);
    search.SetStream(&warmUp);
    search.FindFirst(argv[2], 0, encoding, options);

    search.SetFileName(argv[1]);
    const auto start = std::chrono::steady_clock::now();
    search.FindFirst(argv[2], 0, encoding, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %lld\n", took.count(), static_cast<long long>(search.FoundStart()));
    return 0;
}
