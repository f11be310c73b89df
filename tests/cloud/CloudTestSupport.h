#pragma once

#include "cloud/Wunderlist.h"
#include "common/CloudSim.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvora::test {

// The suite's simulator, with clients made against it.
class SimTest : public CloudSimSuite {
protected:
    // A client made against the simulator, its first Sync done; the record of requests is cleared.
    std::unique_ptr<TWunderlist> NewClient(const std::string& Authcode = "goodcode") const {
        auto client = std::make_unique<TWunderlist>(Authcode, Sim->CloudSettings());
        Sim->ClearRequests();
        Sim->ResetStats();
        return client;
    }
};

// The cache as "list:task,task|list:..." of IDs, in cache order.
inline std::string CacheShape(const TWunderlist& Client) {
    std::string shape;
    for (const TList& list : Client.Lists()) {
        shape += (shape.empty() ? "" : "|") + std::to_string(list.ID) + ":";
        for (std::size_t i = 0; i < list.Tasks.size(); ++i)
            shape += (i ? "," : "") + std::to_string(list.Tasks[i].ID);
    }
    return shape;
}

// "METHOD target" of every request, in arrival order.
inline std::vector<std::string> Targets(const std::vector<TSimRequest>& Requests) {
    std::vector<std::string> out;
    for (const TSimRequest& request : Requests)
        out.push_back(request.Method + " " + request.Target);
    return out;
}

// A fault rule that answers GET `Path` (with `Query`, when given) with status 200 and `Body`.
inline std::string AnswerRule(const std::string& Path, const std::string& Query, const std::string& Body,
                              int Status = 200) {
    nlohmann::json rule = {{"method", "GET"}, {"path", Path}, {"status", Status}, {"body", Body}};
    if (!Query.empty())
        rule["query"] = Query;
    return rule.dump();
}

// The text of a task object as the service writes it.
inline std::string TaskObject(std::int64_t ID, const std::string& Title, std::int64_t List,
                              bool Completed = false, int Revision = 1) {
    return nlohmann::json{{"id", ID},         {"title", Title},         {"list_id", List},
                          {"starred", false}, {"completed", Completed}, {"revision", Revision},
                          {"type", "task"}}
        .dump();
}

inline std::string ListObject(std::int64_t ID, const std::string& Title) {
    return nlohmann::json{
        {"id", ID}, {"title", Title}, {"list_type", "list"}, {"type", "list"}, {"revision", 1}}
        .dump();
}

// A loopback port on which nothing listens.
int ClosedPort();

} // namespace kelvora::test
