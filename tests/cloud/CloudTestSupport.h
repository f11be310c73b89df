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
        auto Client = std::make_unique<TWunderlist>(Authcode, Sim->CloudSettings());
        Sim->ClearRequests();
        Sim->ResetStats();
        return Client;
    }
};

// The cache as "list:task,task|list:..." of IDs, in cache order.
inline std::string CacheShape(const TWunderlist& Client) {
    std::string Shape;
    for (const TList& List : Client.Lists()) {
        Shape += (Shape.empty() ? "" : "|") + std::to_string(List.ID) + ":";
        for (std::size_t I = 0; I < List.Tasks.size(); ++I)
            Shape += (I ? "," : "") + std::to_string(List.Tasks[I].ID);
    }
    return Shape;
}

// "METHOD target" of every request, in arrival order.
inline std::vector<std::string> Targets(const std::vector<SimRequest>& Requests) {
    std::vector<std::string> Out;
    for (const SimRequest& Request : Requests)
        Out.push_back(Request.Method + " " + Request.Target);
    return Out;
}

// A fault rule that answers GET `Path` (with `Query`, when given) with status 200 and `Body`.
inline std::string AnswerRule(const std::string& Path, const std::string& Query, const std::string& Body,
                              int Status = 200) {
    nlohmann::json Rule = {{"method", "GET"}, {"path", Path}, {"status", Status}, {"body", Body}};
    if (!Query.empty())
        Rule["query"] = Query;
    return Rule.dump();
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
