// The control server of the simulated cloud: reset, state, the request record and the fault rules.
#include "SimStore.h"

#include "SimSupport.h"

namespace kelvora {

using namespace sim;

// The status defaults to 302 when only a Location is given and to 200 otherwise; for example
// {"location": "/x"} gives a 302 with that header and an empty body. The Content-Type is always
// JSON, whatever the body holds.
TSimAnswer TSimFault::Answer() const {
    TSimAnswer answer;
    answer.Status = Status.value_or(Location ? 302 : 200);
    answer.Reason = Reason;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    if (Location)
        answer.Headers.emplace_back("Location", *Location);
    answer.Body = Body.value_or("");
    return answer;
}

// Dispatches on the path alone; the query is ignored. Everything below runs under FLock, so a
// reset or a read of the record never interleaves with other holders of the lock. An unknown path
// gets 404 whatever the method, and a known path with the wrong method gets MethodNotAllowed with
// the methods it accepts.
TSimAnswer TSimStore::HandleControl(const TSimRequest& Request) {
    std::string_view path, query;
    SplitTarget(Request.Target, path, query);
    const std::string& method = Request.Method;
    std::lock_guard lock(FLock);
    // Wraps text that is already JSON and leaves the status at TSimAnswer's default.
    const auto text = [](std::string Body) {
        TSimAnswer answer;
        answer.Headers.emplace_back("Content-Type", CJsonType);
        answer.Body = std::move(Body);
        return answer;
    };
    const TJson done = TJson::object();
    if (path == "/requests") {
        if (method == "GET")
            return text(RequestsJson());
        if (method == "DELETE") {
            FRecords.clear();
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("GET, DELETE");
    }
    if (path == "/stats") {
        if (method == "GET")
            return JsonAnswer(200, {{"tls_connections", FTlsConnections}});
        if (method == "DELETE") {
            FTlsConnections = 0;
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("GET, DELETE");
    }
    if (path == "/faults") {
        if (method == "POST")
            return AddFault(Request.Body);
        if (method == "DELETE") {
            FFaults.clear();
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("POST, DELETE");
    }
    if (path == "/state") {
        if (method != "GET")
            return MethodNotAllowed("GET");
        return text(StateJson());
    }
    if (path == "/reset") {
        if (method != "POST")
            return MethodNotAllowed("POST");
        // Lists and tasks are copied back from the seed, but FNextFaultID is not reset, so fault
        // ids stay unique across resets.
        FLists = FSeed.Lists;
        FTasks = FSeed.Tasks;
        FRecords.clear();
        FFaults.clear();
        FTlsConnections = 0;
        return JsonAnswer(200, done);
    }
    return SimErrorAnswer(404, "not_found");
}

// Runs under FLock from HandleControl. For example {"path": "/x", "status": 500} passes every
// check and yields a rule with Times 1 and a fresh id; times 0 makes the rule apply without end.
TSimAnswer TSimStore::AddFault(const std::string& Body) {
    static const std::set<std::string> known = {"method", "path", "query",    "times", "status",  "reason",
                                                "body",   "cut",  "stall_ms", "drop",  "location"};
    try {
        const TJson json = ParseBodyObject(Body);
        // A misspelt member would silently make a rule that does nothing; refuse it instead.
        for (const auto& [key, value] : json.items())
            if (!known.count(key))
                throw TBadRequest("unknown member \"" + key + "\"");
        TSimFault fault;
        fault.Method = StringMember(json, "method");
        fault.Path = StringMember(json, "path");
        fault.Query = StringMember(json, "query");
        // A missing times means the rule fires once.
        fault.Times = IntMember(json, "times").value_or(1);
        const auto status = IntMember(json, "status");
        fault.Reason = StringMember(json, "reason");
        fault.Body = StringMember(json, "body");
        fault.StallMs = IntMember(json, "stall_ms").value_or(0);
        fault.Drop = BoolMember(json, "drop").value_or(false);
        fault.Location = StringMember(json, "location");
        fault.Cut = StringMember(json, "cut").value_or("");
        if (!fault.Cut.empty() && fault.Cut != "close" && fault.Cut != "hold")
            throw TBadRequest("cut must be \"close\" or \"hold\"");
        if (fault.Times < 0)
            throw TBadRequest("times must be 0 (forever) or more");
        // Only an explicit status is range-checked; the 302/200 default in Answer needs none.
        if (status && (*status < 200 || *status > 999))
            throw TBadRequest("status must lie between 200 and 999");
        if (fault.StallMs < 0 || fault.StallMs > CMaxStallMs)
            throw TBadRequest("stall_ms must lie between 0 and " + std::to_string(CMaxStallMs));
        if (fault.Reason && !status)
            throw TBadRequest("reason needs a status");
        // Reason and location are written unescaped into the status line and a header, so a line
        // break would split the answer.
        if ((fault.Reason && HasLineBreak(*fault.Reason)) ||
            (fault.Location && HasLineBreak(*fault.Location)))
            throw TBadRequest("reason and location must be single lines");
        if (status)
            fault.Status = static_cast<int>(*status);
        // A rule that neither answers, drops, stalls nor cuts would match requests and change
        // nothing.
        if (!fault.Answers() && !fault.Drop && fault.StallMs == 0 && fault.Cut.empty())
            throw TBadRequest("the rule has no action (status, body, location, cut, stall_ms or drop)");
        fault.ID = FNextFaultID++;
        FFaults.push_back(fault);
        return JsonAnswer(200, {{"id", fault.ID}});
    } catch (const TBadRequest& e) {
        return SimErrorAnswer(400, "bad_request", e.what());
    }
}

// Lists and tasks are dumped in stored order.
std::string TSimStore::StateJson() const {
    TJson state = {{"lists", TJson::array()}, {"tasks", TJson::array()}};
    for (const auto& list : FLists)
        state["lists"].push_back(ListJson(list));
    for (const auto& task : FTasks)
        state["tasks"].push_back(TaskJson(task));
    return state.dump();
}

// Headers become [name, value] pairs rather than an object, so order and repeated names survive.
std::string TSimStore::RequestsJson() const {
    TJson records = TJson::array();
    for (const auto& record : FRecords) {
        TJson headers = TJson::array();
        for (const auto& [name, value] : record.Request.Headers)
            headers.push_back({name, value});
        TJson entry = {{"connection", record.Connection},
                       {"method", record.Request.Method},
                       {"target", record.Request.Target},
                       {"headers", headers},
                       {"body", record.Request.Body}};
        // Only records that carry FullBodySize get body_size.
        if (record.FullBodySize)
            entry["body_size"] = *record.FullBodySize;
        records.push_back(std::move(entry));
    }
    // Bodies and headers are raw bytes; invalid UTF-8 is shown as U+FFFD rather than failing the dump.
    return records.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

} // namespace kelvora
