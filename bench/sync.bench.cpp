// Helper of bench/sync.sh: writes the seeds, runs timed Syncs against kelvora-cloudsim and measures
// the memory that a filled cache costs.
//   bench_sync seed FILE LISTS TASKS      write a seed with LISTS lists of TASKS tasks each
//   bench_sync sync HOST CAFILE LISTS TASKS
//                                         one client (its Create runs one Sync); prints its seconds
//   bench_sync fetch HOST CAFILE LISTS TOKEN
//                                         only the task requests of that Sync, answers not read
//   bench_sync rss HOST CAFILE            resident memory of a client filled by its Sync
#include "cloud/HTTPClient.h"
#include "cloud/JSONWriter.h"
#include "cloud/Wunderlist.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <string>
#include <vector>

namespace kelvora {
namespace {

const char* const BenchClientID = "0123456789abcdef0123";
const char* const BenchSecret = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef012345";
const char* const BenchCode = "benchcode";

const char* const Words[] = {"buy",   "milk", "call",    "plumber", "bread",  "check",   "heating",
                             "email", "Tom",  "invoice", "garden",  "repair", "tickets", "book"};

// Titles of 2 to 7 words, so lengths vary around those of real to-do items.
std::string TitleFor(long Index) {
    std::string title = "#";
    title += std::to_string(Index);
    const long count = 2 + Index % 6;
    for (long i = 0; i < count; ++i) {
        title += ' ';
        title += Words[(Index * 7 + i * 3) % 14];
    }
    return title;
}

int WriteSeed(const std::string& File, long Lists, long TasksPerList) {
    std::ofstream out(File, std::ios::binary);
    out << "{\"client_id\":\"" << BenchClientID << "\",\"client_secret\":\"" << BenchSecret
        << "\",\"codes\":[\"" << BenchCode << "\"],\"lists\":[";
    for (long l = 0; l < Lists; ++l)
        out << (l ? "," : "")
            << TJSONObjectWriter()
                   .AddPair("id", std::int64_t{1000 + l})
                   .AddPair("title", "List " + std::to_string(l))
                   .AddPair("list_type", "list")
                   .AddPair("type", "list")
                   .AddPair("revision", std::int64_t{1})
                   .ToJSON();
    out << "],\"tasks\":[";
    long index = 0;
    for (long l = 0; l < Lists; ++l)
        for (long t = 0; t < TasksPerList; ++t, ++index)
            out << (index ? "," : "")
                << TJSONObjectWriter()
                       .AddPair("id", std::int64_t{100000 + index})
                       .AddPair("created_at", "2016-11-08T15:00:46.000Z")
                       .AddPair("title", TitleFor(index))
                       .AddPair("list_id", std::int64_t{1000 + l})
                       .AddPair("starred", index % 5 == 0)
                       .AddPair("completed", t % 2 == 1)
                       .AddPair("revision", std::int64_t{1 + index % 3})
                       .AddPair("type", "task")
                       .ToJSON();
    out << "]}\n";
    return out ? 0 : 1;
}

TCloudSettings Config(const std::string& Host, const std::string& CAFile) {
    TCloudSettings settings;
    settings.ClientID = BenchClientID;
    settings.ClientSecret = BenchSecret;
    settings.APIHost = settings.AuthHost = Host;
    settings.CAFile = CAFile;
    return settings;
}

std::size_t CachedTasks(const TWunderlist& Client) {
    std::size_t count = 0;
    for (const TList& list : Client.Lists())
        count += list.Tasks.size();
    return count;
}

int TimeSync(const std::string& Host, const std::string& CAFile, std::size_t Lists, std::size_t Tasks) {
    const auto start = std::chrono::steady_clock::now();
    const TWunderlist client(BenchCode, Config(Host, CAFile));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (client.Lists().size() != Lists || CachedTasks(client) != Lists * Tasks) {
        std::cerr << "incomplete cache: " << client.Lists().size() << " lists, " << CachedTasks(client)
                  << " tasks\n";
        return 1;
    }
    std::printf("%.6f\n", took.count());
    return 0;
}

// The task requests of a Sync through THTTPClient::GetEach alone, the answers only counted: the
// transport's share of a Sync, beside curl's parallel mode doing the same.
int FetchOnly(const std::string& Host, const std::string& CAFile, std::size_t Lists,
              const std::string& Token) {
    THTTPClient client(Config(Host, CAFile), Token);
    client.InitSSL();
    std::vector<std::string> paths;
    for (std::size_t l = 0; l < Lists; ++l)
        for (const char* completed : {"false", "true"})
            paths.push_back("/api/v1/tasks?list_id=" + std::to_string(1000 + l) + "&completed=" + completed);
    std::size_t succeeded = 0;
    // As many connections as a Sync opens, and as bench/sync.sh gives curl's parallel mode.
    constexpr std::size_t Connections = 4;
    client.GetEach(Host, "APIHost", paths, Connections, [&](THTTPAnswer& Answer) {
        succeeded += Answer.Succeeded() ? 1 : 0;
        return true;
    });
    if (succeeded != paths.size()) {
        std::cerr << succeeded << " of " << paths.size() << " requests succeeded\n";
        return 1;
    }
    return 0;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Bytes the allocator has handed out and not yet taken back, in every arena.
double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The heap bytes of a text beyond the string itself: none while it fits the string's own buffer.
std::size_t TextHeapBytes(const std::string& Text) {
    return Text.capacity() > std::string().capacity() ? Text.capacity() + 1 : 0;
}

// A task title's room in the block it shares with the other titles of its answer: the distance back
// to the block's start, its length and its bytes (titles here are far below 16 KiB); none when empty.
std::size_t TextHeapBytes(const TCompactText& Text) {
    return Text.Empty() ? 0 : 4 + Text.Size() + (Text.Size() < 128 ? 1 : 2);
}

int MeasureResident(const std::string& Host, const std::string& CAFile) {
    // A client whose code the service refuses loads and touches the TLS and HTTP libraries but caches
    // nothing, so the growth measured below is the cache's own (with what its Sync leaves behind).
    { const TWunderlist warmUp("refused-code", Config(Host, CAFile)); }
    const long before = ResidentKiB();
    const double heapBefore = HeapInUse();
    const TWunderlist client(BenchCode, Config(Host, CAFile));
    const long after = ResidentKiB();
    const double heapAfter = HeapInUse();
    // Where the bytes go: the containers (with their unused room) and the titles' own buffers.
    std::size_t containers = client.Lists().capacity() * sizeof(TList);
    std::size_t unused = (client.Lists().capacity() - client.Lists().size()) * sizeof(TList);
    std::size_t texts = 0;
    for (const TList& list : client.Lists()) {
        texts += TextHeapBytes(list.Title);
        containers += list.Tasks.capacity() * sizeof(TTask);
        unused += (list.Tasks.capacity() - list.Tasks.size()) * sizeof(TTask);
        for (const TTask& task : list.Tasks)
            texts += TextHeapBytes(task.Title);
    }
    // What the cache holds: the title bytes and the fields' own sizes (8 + 8 + 1 + 1 + 4 bytes).
    std::size_t payload = 0;
    for (const TList& list : client.Lists()) {
        payload += list.Title.size() + sizeof(list.ID);
        for (const TTask& task : list.Tasks)
            payload += task.Title.Size() + sizeof(task.ID) + sizeof(task.List) + sizeof(task.Starred) +
                       sizeof(task.Completed) + sizeof(task.Revision);
    }
    const double grown = (after - before) * 1024.0;
    std::printf("cached tasks: %zu in %zu lists\n", CachedTasks(client), client.Lists().size());
    std::printf("titles and fields: %.2f MiB\n", payload / 1048576.0);
    std::printf("containers: %.2f MiB (sizeof TTask %zu, of which unused room %.2f MiB); title buffers: %.2f "
                "MiB\n",
                containers / 1048576.0, sizeof(TTask), unused / 1048576.0, texts / 1048576.0);
    std::printf("allocator in use: %+.2f MiB\n", (heapAfter - heapBefore) / 1048576.0);
    std::printf("resident growth: %.2f MiB (VmRSS %ld KiB -> %ld KiB)\n", grown / 1048576.0, before, after);
    std::printf("memory ratio: %.2f (target <= 1.50, and growth < 64 MiB)\n", grown / payload);
    return CachedTasks(client) > 0 ? 0 : 1;
}

} // namespace
} // namespace kelvora

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed" && argc == 5)
        return kelvora::WriteSeed(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (mode == "fetch" && argc == 6)
        return kelvora::FetchOnly(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), argv[5]);
    if (mode == "sync" && argc == 6)
        return kelvora::TimeSync(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10),
                                 std::strtoul(argv[5], nullptr, 10));
    if (mode == "rss" && argc == 4)
        return kelvora::MeasureResident(argv[2], argv[3]);
    std::cerr << "usage: bench_sync seed FILE LISTS TASKS | sync HOST CAFILE LISTS TASKS | fetch HOST CAFILE "
                 "LISTS TOKEN | rss HOST CAFILE\n";
    return 2;
}
