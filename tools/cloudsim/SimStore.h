#pragma once

#include "SimSeed.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora {

using TSimHeaders = std::vector<std::pair<std::string, std::string>>;

struct TSimRequest {
    std::string Method;
    std::string Target;
    TSimHeaders Headers; // names as received, in order
    std::string Body;
};

// An answer before it is put on the wire. Content-Length and Connection are added when sending.
struct TSimAnswer {
    int Status = 200;
    std::optional<std::string> Reason; // nullopt: the standard phrase of Status
    TSimHeaders Headers;
    std::string Body;
};

// A JSON error answer: {"error":<error>} and, when given, "message".
TSimAnswer SimErrorAnswer(int Status, std::string_view Error, std::string_view Message = {});

// A rule that makes matching API requests fail. Empty matchers match anything.
struct TSimFault {
    std::int64_t ID = 0;
    std::optional<std::string> Method;
    std::optional<std::string> Path;
    std::optional<std::string> Query;
    std::int64_t Times = 1; // 0: forever
    std::optional<int> Status;
    std::optional<std::string> Reason;
    std::optional<std::string> Body;
    std::optional<std::string> Location;
    std::int64_t StallMs = 0;
    bool Drop = false;
    // "close": half of the answer, then the connection is closed; "hold": half of the answer,
    // then silence until the client gives up. Empty: the whole answer.
    std::string Cut;

    // Whether the rule answers in place of the API (status, body or redirect).
    bool Answers() const { return Status || Body || Location; }
    TSimAnswer Answer() const;
};

// The request record keeps this many of the latest requests, each body cut to this size, and the
// latest issued tokens stay valid, so that a simulator that runs for days stays small.
inline constexpr std::size_t SimRecordLimit = 10000;
inline constexpr std::size_t SimRecordBodyLimit = 64 * 1024;
inline constexpr std::size_t SimTokenLimit = 1000;

// Everything the simulated cloud holds: the data, the issued tokens, the request record, the
// TLS connection counter and the fault rules. One mutex guards it all, since every connection
// thread reads and changes it. The state and the record live here, the API in SimApi.cpp, the
// control server in SimControl.cpp.
class TSimStore {
public:
    explicit TSimStore(TSimSeed Seed);

    // Counts a finished TLS handshake and gives the connection its number (1-based).
    std::int64_t OpenConnection();
    // Records an API request that arrived on a connection and takes the first matching fault.
    std::optional<TSimFault> Receive(std::int64_t Connection, const TSimRequest& Request);
    // The simulated cloud's own answer to an API request.
    TSimAnswer HandleApi(const TSimRequest& Request);
    // The answer of the control server.
    TSimAnswer HandleControl(const TSimRequest& Request);

private:
    struct TRecord {
        std::int64_t Connection = 0;
        TSimRequest Request;
        // The body's size as received, when the record keeps only its start.
        std::optional<std::size_t> FullBodySize;
    };

    TSimAnswer TokenExchange(const TSimRequest& Request);
    TSimAnswer Authorize(std::string_view Path, std::string_view Query);
    TSimAnswer Api(const TSimRequest& Request, std::string_view Path, std::string_view Query);
    TSimAnswer GetTasks(std::string_view Query);
    TSimAnswer CreateTask(const std::string& Body);
    TSimAnswer PatchTask(std::int64_t Id, const std::string& Body);
    TSimAnswer DeleteTask(std::int64_t Id, std::string_view Query);
    TSimAnswer AddFault(const std::string& Body);
    TSimList* FindList(std::int64_t Id);
    TSimTask* FindTask(std::int64_t Id);
    std::string StateJson() const;
    std::string RequestsJson() const;

    std::mutex FLock;
    const TSimSeed FSeed;
    std::vector<TSimList> FLists;
    std::vector<TSimTask> FTasks;
    std::set<std::string> FTokens;
    std::deque<std::string> FTokenOrder; // oldest first
    std::deque<TRecord> FRecords;
    std::vector<TSimFault> FFaults;
    std::int64_t FTlsConnections = 0;
    std::int64_t FNextFaultID = 1;
};

} // namespace kelvora
