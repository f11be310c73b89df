// Helper of bench/sync.sh: writes the seeds, runs timed Syncs against kelvora-cloudsim and measures
// the memory that a filled cache costs.
//   bench_sync seed FILE LISTS TASKS      write a seed with LISTS lists of TASKS tasks each
//   bench_sync sync HOST CAFILE LISTS TASKS
//                                         one client (its Create runs one Sync); prints its seconds
//   bench_sync rss HOST CAFILE            resident memory of a client filled by its Sync
#include "cloud/JSONWriter.h"
#include "cloud/Wunderlist.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <string>

namespace kelvora {
namespace {

const char* const BenchClientID = "0123456789abcdef0123";
const char* const BenchSecret = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345";
const char* const BenchCode = "benchcode";

const char* const Words[] = {"buy",   "milk", "call",    "plumber", "bread",  "check",   "heating",
                             "email", "Tom",  "invoice", "garden",  "repair", "tickets", "book"};

// Titles of 2 to 7 words, so lengths vary around those of real to-do items.
std::string TitleFor(long Index) {
    std::string Title = "#";
    Title += std::to_string(Index);
    const long Count = 2 + Index % 6;
    for (long I = 0; I < Count; ++I) {
        Title += ' ';
        Title += Words[(Index * 7 + I * 3) % 14];
    }
    return Title;
}

int WriteSeed(const std::string& File, long Lists, long TasksPerList) {
    std::ofstream Out(File, std::ios::binary);
    Out << "{\"client_id\":\"" << BenchClientID << "\",\"client_secret\":\"" << BenchSecret
        << "\",\"codes\":[\"" << BenchCode << "\"],\"lists\":[";
    for (long L = 0; L < Lists; ++L)
        Out << (L ? "," : "")
            << TJSONObjectWriter()
                   .AddPair("id", std::int64_t{1000 + L})
                   .AddPair("title", "List " + std::to_string(L))
                   .AddPair("list_type", "list")
                   .AddPair("type", "list")
                   .AddPair("revision", std::int64_t{1})
                   .ToJSON();
    Out << "],\"tasks\":[";
    long Index = 0;
    for (long L = 0; L < Lists; ++L)
        for (long T = 0; T < TasksPerList; ++T, ++Index)
            Out << (Index ? "," : "")
                << TJSONObjectWriter()
                       .AddPair("id", std::int64_t{100000 + Index})
                       .AddPair("created_at", "2016-11-08T15:00:46.000Z")
                       .AddPair("title", TitleFor(Index))
                       .AddPair("list_id", std::int64_t{1000 + L})
                       .AddPair("starred", Index % 5 == 0)
                       .AddPair("completed", T % 2 == 1)
                       .AddPair("revision", std::int64_t{1 + Index % 3})
                       .AddPair("type", "task")
                       .ToJSON();
    Out << "]}\n";
    return Out ? 0 : 1;
}

TCloudSettings Config(const std::string& Host, const std::string& CAFile) {
    TCloudSettings Settings;
    Settings.ClientID = BenchClientID;
    Settings.ClientSecret = BenchSecret;
    Settings.APIHost = Settings.AuthHost = Host;
    Settings.CAFile = CAFile;
    return Settings;
}

std::size_t CachedTasks(const TWunderlist& Client) {
    std::size_t Count = 0;
    for (const TList& List : Client.Lists())
        Count += List.Tasks.size();
    return Count;
}

int TimeSync(const std::string& Host, const std::string& CAFile, std::size_t Lists, std::size_t Tasks) {
    const auto Start = std::chrono::steady_clock::now();
    const TWunderlist Client(BenchCode, Config(Host, CAFile));
    const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
    if (Client.Lists().size() != Lists || CachedTasks(Client) != Lists * Tasks) {
        std::cerr << "incomplete cache: " << Client.Lists().size() << " lists, " << CachedTasks(Client)
                  << " tasks\n";
        return 1;
    }
    std::printf("%.6f\n", Took.count());
    return 0;
}

long ResidentKiB() {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::atol(Line.c_str() + 6);
    return -1;
}

// Bytes the allocator has handed out and not yet taken back, in every arena.
double HeapInUse() {
    const struct mallinfo2 Info = mallinfo2();
    return static_cast<double>(Info.uordblks + Info.hblkhd);
}

// The heap bytes of a text beyond the string itself: none while it fits the string's own buffer.
std::size_t TextHeapBytes(const std::string& Text) {
    return Text.capacity() > std::string().capacity() ? Text.capacity() + 1 : 0;
}

int MeasureResident(const std::string& Host, const std::string& CAFile) {
    // A client whose code the service refuses loads and touches the TLS and HTTP libraries but caches
    // nothing, so the growth measured below is the cache's own (with what its Sync leaves behind).
    { const TWunderlist WarmUp("refused-code", Config(Host, CAFile)); }
    const long Before = ResidentKiB();
    const double HeapBefore = HeapInUse();
    const TWunderlist Client(BenchCode, Config(Host, CAFile));
    const long After = ResidentKiB();
    const double HeapAfter = HeapInUse();
    // Where the bytes go: the containers (with their unused room) and the titles' own buffers.
    std::size_t Containers = Client.Lists().capacity() * sizeof(TList);
    std::size_t Unused = (Client.Lists().capacity() - Client.Lists().size()) * sizeof(TList);
    std::size_t Texts = 0;
    for (const TList& List : Client.Lists()) {
        Texts += TextHeapBytes(List.Title);
        Containers += List.Tasks.capacity() * sizeof(TTask);
        Unused += (List.Tasks.capacity() - List.Tasks.size()) * sizeof(TTask);
        for (const TTask& Task : List.Tasks)
            Texts += TextHeapBytes(Task.Title);
    }
    // What the cache holds: the title bytes and the fields' own sizes (8 + 8 + 1 + 1 + 4 bytes).
    std::size_t Payload = 0;
    for (const TList& List : Client.Lists()) {
        Payload += List.Title.size() + sizeof(List.ID);
        for (const TTask& Task : List.Tasks)
            Payload += Task.Title.size() + sizeof(Task.ID) + sizeof(Task.List) + sizeof(Task.Starred) +
                       sizeof(Task.Completed) + sizeof(Task.Revision);
    }
    const double Grown = (After - Before) * 1024.0;
    std::printf("cached tasks: %zu in %zu lists\n", CachedTasks(Client), Client.Lists().size());
    std::printf("titles and fields: %.2f MiB\n", Payload / 1048576.0);
    std::printf("containers: %.2f MiB (sizeof TTask %zu, of which unused room %.2f MiB); title buffers: %.2f "
                "MiB\n",
                Containers / 1048576.0, sizeof(TTask), Unused / 1048576.0, Texts / 1048576.0);
    std::printf("allocator in use: %+.2f MiB\n", (HeapAfter - HeapBefore) / 1048576.0);
    std::printf("resident growth: %.2f MiB (VmRSS %ld KiB -> %ld KiB)\n", Grown / 1048576.0, Before, After);
    std::printf("memory ratio: %.2f (target <= 1.50, and growth < 64 MiB)\n", Grown / Payload);
    return CachedTasks(Client) > 0 ? 0 : 1;
}

} // namespace
} // namespace kelvora

int main(int argc, char** argv) {
    const std::string Mode = argc > 1 ? argv[1] : "";
    if (Mode == "seed" && argc == 5)
        return kelvora::WriteSeed(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (Mode == "sync" && argc == 6)
        return kelvora::TimeSync(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10),
                                 std::strtoul(argv[5], nullptr, 10));
    if (Mode == "rss" && argc == 4)
        return kelvora::MeasureResident(argv[2], argv[3]);
    std::cerr << "usage: bench_sync seed FILE LISTS TASKS | sync HOST CAFILE LISTS TASKS | rss HOST CAFILE\n";
    return 2;
}
