// The command handler on arbitrary paths and parameters over a cache of a few lists, in process.
// The cloud client's CA file does not exist, so every operation that would reach the cloud fails
// at once the way a failing cloud does. Every answer is a well-formed page of UTF-8 text whose
// rows, for /Lists and /Tasks, are the quoted fields of the cache.
#include "FuzzSupport.h"
#include "cloud/Wunderlist.h"
#include "platform/Codepage.h"
#include "service/CloudCache.h"
#include "service/CommandFrame.h"
#include "service/Commands.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kelvora;

namespace {

TLists FixtureLists() {
    TLists lists;
    lists.push_back({278745101,
                     "Einkauf",
                     {{9001, "Milch", 278745101, true, false, 1},
                      {9002, "Brot 'frisch'", 278745101, false, true, 2},
                      {9003, "\xC3\x84pfel", 278745101, false, false, 3}}});
    lists.push_back({278745102, "Arbeit;Büro", {{9101, "Bericht", 278745102, false, false, 1}}});
    lists.push_back({278745103, "", {}});
    return lists;
}

struct TFixture {
    TCloudCache Cache;
    TKelvoraCommands Commands{Cache};
    TFixture() {
        TCloudSettings settings;
        settings.APIHost = settings.AuthHost = "127.0.0.1:9";
        settings.CAFile = fuzz::PrepareDataDir() + "no-such-ca.pem";
        Cache.Writer().SetClient(std::make_unique<TWunderlist>("code", settings));
    }
    void Reset() {
        auto writer = Cache.PublishingWriter();
        writer.Client()->Lists() = FixtureLists();
    }
};

// Reads the quoted fields of one row; false when the row is not a ';'-joined list of '...'.
bool QuotedFields(std::string_view Row, std::size_t& Count) {
    Count = 0;
    std::size_t i = 0;
    for (;;) {
        if (i >= Row.size() || Row[i] != '\'')
            return false;
        ++i;
        for (;;) {
            if (i >= Row.size())
                return false;
            if (Row[i] == '\'') {
                if (i + 1 < Row.size() && Row[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            ++i;
        }
        ++Count;
        if (i == Row.size())
            return true;
        if (Row[i] != ';')
            return false;
        ++i;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static TFixture fixture;
    fixture.Reset();
    FuzzedDataProvider in(Data, Size);
    static const char* const paths[] = {"/Lists", "/Tasks", "/AddTask", "/EditTask", "/DeleteTask",
                                        "/Sync",  "/",      "/Help",    "/Cron"};
    TCommandRequest request;
    request.Method = "GET";
    const std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
    request.Path = pick < std::size(paths) ? paths[pick] : in.ConsumeRandomLengthString(64);
    while (in.remaining_bytes() > 0 && request.Params.size() < 16)
        request.Params.push_back(in.ConsumeRandomLengthString(64));

    TCommandResponse response;
    HTTPServerCommandGet(request, response, &fixture.Commands);

    if (response.Code != 200 && response.Code != 405 && response.Code != 500)
        fuzz::Violated("an answer code other than 200, 405 and 500");
    const std::string body = response.Body.Text();
    if (!IsValidUtf8(body))
        fuzz::Violated("an answer that is not UTF-8");
    if (!body.starts_with("Kelvora\r\n\r\n---\r\n") || !body.ends_with("\r\n"))
        fuzz::Violated("an answer without the frame");
    if (response.Code == 200 && (request.Path == "/Lists" || request.Path == "/Tasks")) {
        const std::size_t expected = request.Path == "/Lists" ? 2 : 5;
        std::string_view rows(body);
        rows.remove_prefix(std::string_view("Kelvora\r\n\r\n---\r\n").size());
        while (!rows.empty()) {
            const std::size_t end = rows.find("\r\n");
            const std::string_view row = rows.substr(0, end);
            rows.remove_prefix(end + 2);
            std::size_t count = 0;
            if (row != "#Nothing found" && (!QuotedFields(row, count) || count != expected))
                fuzz::Violated("a row that is not the quoted fields of a list or task");
        }
    }
    return 0;
}
