// The real kelvora service, started as the demo starts it, against the simulated cloud.
#include "common/ChildProcess.h"
#include "common/CloudSim.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

std::string CloudSection(const TCloudSettings& C) {
    return "[Cloud]\r\nClientID=" + C.ClientID + "\r\nClientSecret=" + C.ClientSecret +
           "\r\nAPIHost=" + C.APIHost + "\r\nAuthHost=" + C.AuthHost + "\r\nCAFile=" + C.CAFile + "\r\n";
}

std::string BodyOf(const std::string& Answer) {
    const std::size_t at = Answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : Answer.substr(at + 4);
}

// What follows the three header lines of an answer.
std::string PayloadOf(const std::string& Answer) {
    const std::string body = BodyOf(Answer);
    const std::string head = "Kelvora\r\n\r\n---\r\n";
    return body.rfind(head, 0) == 0 ? body.substr(head.size()) : "(no header lines) " + body;
}

std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

// A complete answer: a status line, headers, and exactly Content-Length bytes of body.
bool IsWholeAnswer(const std::string& Answer) {
    const std::size_t end = Answer.find("\r\n\r\n");
    const std::size_t len = Answer.find("Content-Length: ");
    if (Answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos || len == std::string::npos)
        return false;
    return Answer.size() - end - 4 == std::stoul(Answer.substr(len + 16));
}

class TServiceWithCloud {
public:
    explicit TServiceWithCloud(const std::string& AuthCode = "goodcode",
                               const std::string& Seed = TCloudSim::DefaultSeed())
        : FSim(Seed), FPort(FreePort()) {
        FBox.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nPort=" + std::to_string(FPort) +
                                                "\r\nAuthCode=" + AuthCode + "\r\nLogSize=14\r\n" +
                                                CloudSection(FSim.CloudSettings()));
        FService = std::make_unique<TChildProcess>(
            std::vector<std::string>{KELVORA_EXE},
            std::map<std::string, std::string>{{"KELVORA_DATA_DIR", FBox.DataDir()}});
        for (int attempt = 0; attempt < 400; ++attempt) {
            // The cloud commands wait for the start to finish, so /Lists answers only after it.
            if (StatusLineOf(Get("/Lists")) == "HTTP/1.1 200 Kelvora: 200 OK")
                return;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "the service did not answer";
    }

    std::string Get(const std::string& Target) const {
        return Exchange("127.0.0.1", FPort, "GET " + Target + " HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    }
    std::string Payload(const std::string& Target) const { return PayloadOf(Get(Target)); }
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        const std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
        // Messages without their 25-character stamp.
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(end - start >= 25 ? text.substr(start + 25, end - start - 25)
                                              : text.substr(start, end - start));
        return lines;
    }
    nlohmann::json CloudTask(std::int64_t Id) {
        const nlohmann::json state = FSim.State();
        for (const auto& t : state["tasks"])
            if (t["id"] == Id)
                return t;
        return nullptr;
    }

    TSandbox FBox;
    TCloudSim FSim;
    std::uint16_t FPort;
    std::unique_ptr<TChildProcess> FService;
};

const std::string AllTasks = "'101';'Buy milk';'1';'False';'False'\r\n"
                             "'102';'\xC3\x9C"
                             "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n"
                             "'103';'Bread';'1';'False';'True'\r\n"
                             "'201';'Call \"Tom\"';'2';'False';'False'\r\n";

TEST(ServiceCommands, StartWithAGoodCodeServesTheCache) {
    TServiceWithCloud s;
    EXPECT_EQ(s.Get("/Lists"), "HTTP/1.1 200 Kelvora: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 63\r\nConnection: close\r\n\r\n"
                               "Kelvora\r\n\r\n---\r\n'1';'Shopping'\r\n'2';'Tom''s list'\r\n'3';'Work'\r\n");
    const struct {
        const char* Target;
        std::string Payload;
    } reads[] = {
        {"/Tasks", AllTasks},
        {"/Tasks?foo=bar", AllTasks},
        {"/Tasks?completed=true", "'103';'Bread';'1';'False';'True'\r\n"},
        {"/Tasks?list=1&completed=0", "'101';'Buy milk';'1';'False';'False'\r\n"
                                      "'102';'\xC3\x9C"
                                      "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n"},
        {"/Tasks?id=0102", ""},
        {"/Tasks?ID=201", "'201';'Call \"Tom\"';'2';'False';'False'\r\n"},
        {"/Tasks?list=2&list=1", ""},
        {"/AddTask", "Routine needs parameters.\r\n"},
        {"/AddTask?title=Milk", "Parameters mismach.\r\n"},
        {"/AddTask?list=1", "Parameters mismach.\r\n"},
        {"/DeleteTask?id=5&x=1", "Parameter count mismatch\r\n"},
        {"/DeleteTask", "Parameter count mismatch\r\n"},
        {"/EditTask", "Routine needs parameters.\r\n"},
        {"/EditTask?title=X", "ID not given.\r\n"},
        {"/EditTask?id=99999", "ID not valid.\r\n"},
    };
    for (const auto& r : reads)
        EXPECT_EQ(s.Payload(r.Target), r.Payload) << r.Target;
    const auto log = s.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Service started") << "a good start logs nothing else";
}

TEST(ServiceCommands, ValuesThatDoNotConvertAnswer500AndReachNoCloud) {
    TServiceWithCloud s;
    s.FSim.ClearRequests();
    const char* targets[] = {"/Tasks?completed=maybe",
                             "/AddTask?title=A&list=",
                             "/AddTask?title=A&list=12x",
                             "/AddTask?title=A&list=99999999999999999999",
                             "/DeleteTask?id=abc",
                             "/DeleteTask?%C3%BC",
                             "/EditTask?id=101&starred=maybe",
                             "/EditTask?id=1.5"};
    for (const char* target : targets) {
        const std::string answer = s.Get(target);
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 500 Kelvora: 500 Internal Server Error") << target;
        EXPECT_NE(PayloadOf(answer).find(" --- <Internal Server Error>\r\n"), std::string::npos) << target;
    }
    EXPECT_TRUE(s.FSim.Requests().empty());
    EXPECT_EQ(s.Payload("/Tasks?id=101"), "'101';'Buy milk';'1';'False';'False'\r\n")
        << "nothing written back";
    EXPECT_EQ(s.Log().back(), "Server Error: '1.5' is not a valid integer value");
}

// Every filter of /Tasks is converted, whatever the others match and in whatever order they come:
// a bad truth value is a 500 as soon as there is a task to test, and the answer does not depend on
// the order of the parameters.
TEST(ServiceCommands, TaskFiltersAreAllConvertedInAnyOrder) {
    TServiceWithCloud s;
    const char* const failing[] = {
        "/Tasks?id=999&completed=maybe", "/Tasks?completed=maybe&id=999",
        "/Tasks?list=3&completed=maybe", "/Tasks?list=1&completed=true&completed=maybe",
        "/Tasks?x=1&completed=maybe",
    };
    for (const char* target : failing)
        EXPECT_EQ(StatusLineOf(s.Get(target)), "HTTP/1.1 500 Kelvora: 500 Internal Server Error") << target;
    EXPECT_EQ(s.Log().back(), "Server Error: 'maybe' is not a valid boolean value");

    const struct {
        std::vector<std::string> Params;
        std::string Payload;
    } cases[] = {
        {{"list=1", "completed=0"},
         "'101';'Buy milk';'1';'False';'False'\r\n'102';'\xC3\x9C"
         "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n"},
        {{"id=101", "list=1", "foo=bar"}, "'101';'Buy milk';'1';'False';'False'\r\n"},
        {{"id=101", "list=2"}, ""},
        {{"completed=true", "completed=1"}, "'103';'Bread';'1';'False';'True'\r\n"},
        {{"completed=true", "completed=false"}, ""},
        {{"id=-0", "list=+1", "=x"}, ""},
    };
    for (const auto& c : cases) {
        for (const bool reversed : {false, true}) {
            std::string target = "/Tasks";
            for (std::size_t i = 0; i < c.Params.size(); ++i)
                target += (i ? "&" : "?") + c.Params[reversed ? c.Params.size() - 1 - i : i];
            EXPECT_EQ(s.Payload(target), c.Payload) << target;
        }
    }
}

// With lists but no task, no filter is ever tested: not even a bad value fails.
TEST(ServiceCommands, FiltersOnListsWithoutTasksAnswerTheHeaderLinesOnly) {
    const std::string seed = R"({"client_id":"0123456789abcdef0123","client_secret":")" +
                             std::string(60, 'a') +
                             R"(","codes":["goodcode"],"lists":[{"id":1,"title":"Empty"}],"tasks":[]})";
    TServiceWithCloud s("goodcode", seed);
    for (const char* target : {"/Tasks?completed=maybe", "/Tasks?id=1", "/Tasks"}) {
        const std::string answer = s.Get(target);
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 Kelvora: 200 OK") << target;
        EXPECT_EQ(PayloadOf(answer), "") << target;
    }
}

// A task that the cloud lists in two lists is in the cache twice: the edit walks the whole cache,
// changes every copy and saves each, one answer line each (which copy the cloud client then sends
// is its own affair).
TEST(ServiceCommands, AnEditReachesEveryCachedCopyOfTheTask) {
    TServiceWithCloud s;
    s.FSim.AddFault(
        R"({"method":"GET","path":"/api/v1/tasks","query":"list_id=2&completed=false",)"
        R"("body":"[{\"id\":101,\"created_at\":\"2016-11-08T15:00:46.000Z\",\"title\":\"Buy milk\",)"
        R"(\"list_id\":1,\"starred\":false,\"completed\":false,\"revision\":1,\"type\":\"task\"}]"})");
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.Payload("/Tasks?id=101"),
              "'101';'Buy milk';'1';'False';'False'\r\n'101';'Buy milk';'1';'False';'False'\r\n");
    s.FSim.ClearRequests();
    const std::string answer = s.Payload("/EditTask?id=101&title=Oat+milk");
    std::vector<std::string> saves;
    for (const TSimRequest& r : s.FSim.Requests())
        saves.push_back(r.Method + " " + r.Target);
    EXPECT_EQ(saves, (std::vector<std::string>{"PATCH /api/v1/tasks/101", "PATCH /api/v1/tasks/101"}));
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 2) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nHTTP/1.1 ", 0), 0u) << answer;
    // The copy in the second list was edited before its save.
    const std::string rows = s.Payload("/Tasks?id=101");
    EXPECT_TRUE(rows.ends_with("'101';'Oat milk';'1';'False';'False'\r\n")) << rows;
}

// Bad requests quote the client's text in their log lines only up to a bound, so a flood of them
// cannot grow the log by a mebibyte a request.
TEST(ServiceCommands, AFloodOfBadRequestsKeepsTheLogLinesShort) {
    TServiceWithCloud s;
    const std::size_t before = ReadFileBytes(LogFile()).size();
    const std::string huge(1024 * 1024 - 64, '7');
    const auto post = [&](const std::string& Path, const std::string& Form) {
        return Exchange("127.0.0.1", s.FPort,
                        "POST " + Path +
                            " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " +
                            std::to_string(Form.size()) + "\r\n\r\n" + Form);
    };
    const std::string longPath = "/" + std::string(8000, 'p');
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(StatusLineOf(post("/AddTask", "title=A&list=x" + huge)),
                  "HTTP/1.1 500 Kelvora: 500 Internal Server Error");
        EXPECT_EQ(StatusLineOf(post("/Tasks", "completed=" + huge)),
                  "HTTP/1.1 500 Kelvora: 500 Internal Server Error");
        EXPECT_EQ(StatusLineOf(post("/EditTask", "id=101&starred=%0D%0A" + huge)),
                  "HTTP/1.1 500 Kelvora: 500 Internal Server Error");
        EXPECT_EQ(StatusLineOf(s.Get(longPath)), "HTTP/1.1 405 Kelvora: 405 Method Not Allowed");
    }
    const auto log = s.Log();
    ASSERT_GE(log.size(), 20u);
    std::size_t longest = 0;
    for (std::size_t i = log.size() - 20; i < log.size(); ++i)
        longest = std::max(longest, log[i].size());
    ASSERT_LE(longest, 300u) << "a log line quotes too much of a request";
    EXPECT_EQ(log[log.size() - 4],
              "Server Error: 'x" + std::string(199, '7') + "...' is not a valid integer value");
    EXPECT_EQ(log[log.size() - 2],
              "Server Error: '%0D%0A" + std::string(198, '7') + "...' is not a valid boolean value");
    EXPECT_EQ(log.back(), "Method Not Allowed: /" + std::string(199, 'p') + "...");
    EXPECT_LT(ReadFileBytes(LogFile()).size() - before, 20u * 350);
}

TEST(ServiceCommands, TaskChangesReachTheCloud) {
    TServiceWithCloud s;
    // An umlaut and a euro sign, percent-encoded as UTF-8, and "+" for a blank.
    EXPECT_EQ(s.Payload("/AddTask?title=%C3%84pfel+%E2%82%AC&list=2"), "HTTP/1.1 201 Created\r\n");
    EXPECT_EQ(s.CloudTask(202)["title"], "\xC3\x84pfel \xE2\x82\xAC");
    EXPECT_EQ(s.Payload("/Tasks?list=2"), "'201';'Call \"Tom\"';'2';'False';'False'\r\n")
        << "not cached before a Sync";
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.Payload("/Tasks?id=202"), "'202';'\xC3\x84pfel \xE2\x82\xAC';'2';'False';'False'\r\n");

    // A change of list reaches the cloud; the cache keeps the task in its old list until a Sync.
    EXPECT_EQ(s.Payload("/EditTask?id=101&title=Milk%20%26%20honey&list=3&starred=true&starred=false"),
              "HTTP/1.1 200 OK\r\n");
    const auto edited = s.CloudTask(101);
    EXPECT_EQ(edited["title"], "Milk & honey");
    EXPECT_EQ(edited["list_id"], 3);
    EXPECT_EQ(edited["starred"], false);
    EXPECT_EQ(s.Payload("/Tasks?completed=false"),
              "'101';'Milk & honey';'3';'False';'False'\r\n"
              "'102';'\xC3\x9C"
              "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n"
              "'201';'Call \"Tom\"';'2';'False';'False'\r\n"
              "'202';'\xC3\x84pfel \xE2\x82\xAC';'2';'False';'False'\r\n");

    // A refused Save leaves the edit in the cache until the next Sync replaces it.
    s.FSim.AddFault(R"({"method":"PATCH","path":"/api/v1/tasks/102","status":500})");
    EXPECT_EQ(s.Payload("/EditTask?id=102&completed=1"), "HTTP/1.1 500 Internal Server Error\r\n");
    EXPECT_EQ(s.Payload("/Tasks?id=102"), "'102';'\xC3\x9C"
                                          "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'True'\r\n");
    EXPECT_EQ(s.CloudTask(102)["completed"], false);
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.Payload("/Tasks?id=102"), "'102';'\xC3\x9C"
                                          "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n");

    // HEAD runs the command too, without sending the body.
    const std::string head =
        Exchange("127.0.0.1", s.FPort, "HEAD /AddTask?title=Head&list=3 HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    EXPECT_EQ(StatusLineOf(head), "HTTP/1.1 200 Kelvora: 200 OK");
    EXPECT_EQ(BodyOf(head), "");
    EXPECT_EQ(s.CloudTask(203)["title"], "Head");

    // The name of a /DeleteTask parameter is not looked at; the cached revision is sent.
    EXPECT_EQ(s.Payload("/DeleteTask?103"), "HTTP/1.1 204 No Content\r\n");
    EXPECT_TRUE(s.CloudTask(103).is_null());
    EXPECT_EQ(s.Payload("/DeleteTask?x=103"), "HTTP/1.1 404 Not Found\r\n")
        << "still cached, gone in the cloud";
}

// /Lists and /Tasks without parameters answer from the cache as it is after every change: an
// added task after the Sync, an edit at once, a Sync that fails half-way or at the start.
TEST(ServiceCommands, WholeCacheAnswersFollowEveryChangeOfTheCache) {
    TServiceWithCloud s;
    const std::string allLists = "'1';'Shopping'\r\n'2';'Tom''s list'\r\n'3';'Work'\r\n";
    EXPECT_EQ(s.Payload("/Tasks"), AllTasks);
    EXPECT_EQ(s.Payload("/Lists"), allLists);

    EXPECT_EQ(s.Payload("/AddTask?title=O'Neill's+'tools'&list=3"), "HTTP/1.1 201 Created\r\n");
    EXPECT_EQ(s.Payload("/Tasks"), AllTasks) << "not cached before a Sync";
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 200 OK\r\n");
    const std::string added = "'202';'O''Neill''s ''tools''';'3';'False';'False'\r\n";
    EXPECT_EQ(s.Payload("/Tasks"), AllTasks + added);

    EXPECT_EQ(s.Payload("/EditTask?id=201&starred=true"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.Payload("/Tasks"), "'101';'Buy milk';'1';'False';'False'\r\n"
                                   "'102';'\xC3\x9C"
                                   "bung f\xC3\xBCr \xC3\x84pfel';'1';'True';'False'\r\n"
                                   "'103';'Bread';'1';'False';'True'\r\n"
                                   "'201';'Call \"Tom\"';'2';'True';'False'\r\n" +
                                       added);

    // The first tasks request fails: every list stays, none has a task, and no row is shown.
    s.FSim.AddFault(R"({"method":"GET","path":"/api/v1/tasks","status":500})");
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 500 Internal Server Error\r\n");
    EXPECT_EQ(s.Payload("/Tasks"), "");
    EXPECT_EQ(s.Payload("/Lists"), allLists);

    s.FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","status":500})");
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 500 Internal Server Error\r\n");
    EXPECT_EQ(s.Payload("/Tasks"), "#Nothing found\r\n");
    EXPECT_EQ(s.Payload("/Lists"), "#Nothing found\r\n");

    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.Payload("/Lists"), allLists);
    EXPECT_EQ(s.Payload("/Tasks?foo=bar"), s.Payload("/Tasks"));
}

TEST(ServiceCommands, IdsAbove32BitsAreKeptWhole) {
    const std::string seed =
        R"({"client_id":"0123456789abcdef0123","client_secret":")" + std::string(60, 'a') +
        R"(","codes":["goodcode"],"lists":[{"id":4294967297,"title":"Big"},{"id":1,"title":"Small"}],)"
        R"("tasks":[{"id":4294967297,"title":"big","list_id":4294967297,"revision":1},)"
        R"({"id":1,"title":"small","list_id":1,"revision":1}]})";
    TServiceWithCloud s("goodcode", seed);
    EXPECT_EQ(s.Payload("/AddTask?title=x&list=4294967297"), "HTTP/1.1 201 Created\r\n");
    EXPECT_EQ(s.CloudTask(4294967298)["list_id"], 4294967297LL);
    EXPECT_EQ(s.Payload("/EditTask?id=4294967297&title=bigger"), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.CloudTask(4294967297)["title"], "bigger");
    EXPECT_EQ(s.CloudTask(1)["title"], "small");
    EXPECT_EQ(s.Payload("/DeleteTask?id=4294967297"), "HTTP/1.1 204 No Content\r\n");
    EXPECT_TRUE(s.CloudTask(4294967297).is_null());
    EXPECT_FALSE(s.CloudTask(1).is_null());
}

TEST(ServiceCommands, AWrongCodeLeavesTheServiceRunningWithAnEmptyCache) {
    TServiceWithCloud s("wrongcode");
    EXPECT_EQ(s.Payload("/Lists"), "#Nothing found\r\n");
    EXPECT_EQ(s.Payload("/Tasks?completed=maybe"), "#Nothing found\r\n");
    const auto log = s.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Service started");
    EXPECT_EQ(log.back(), "Authentication: HTTP/1.1 400 Bad Request");
    EXPECT_EQ(s.Payload("/Sync"), "HTTP/1.1 400 Bad Request\r\n");
}

TEST(ServiceCommands, AReaderDuringAStalledSyncGetsThePreviousCache) {
    TServiceWithCloud s;
    s.FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","stall_ms":10000})");
    auto sync = std::async(std::launch::async, [&] {
        TRawConnection connection("127.0.0.1", s.FPort);
        connection.Send("GET /Sync HTTP/1.1\r\nHost: kelvora\r\n\r\n");
        return PayloadOf(connection.ReadToClose(60s));
    });
    // Wait until the stalled request has reached the cloud.
    for (int i = 0; i < 200 && s.FSim.Requests().size() < 2; ++i)
        std::this_thread::sleep_for(25ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Payload("/Tasks"), AllTasks);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the reader must not wait for the stall";
    EXPECT_EQ(sync.get(), "HTTP/1.1 200 OK\r\n");
}

// Writers waiting for a stalled cloud take none of the threads that readers need: with 200 of
// them waiting, /Lists and /Tasks are answered while the cloud still stalls.
TEST(ServiceCommands, WritersWaitingForAStalledCloudLeaveReadersAnswerable) {
    TServiceWithCloud s;
    s.FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","stall_ms":60000})");
    s.FSim.ClearRequests();
    std::vector<std::unique_ptr<TRawConnection>> writers;
    const auto write = [&](const std::string& Target) {
        writers.push_back(std::make_unique<TRawConnection>("127.0.0.1", s.FPort));
        return writers.back()->Send("GET " + Target + " HTTP/1.1\r\n\r\n");
    };
    // The first /Sync reaches the cloud, which holds it; the other writers queue behind it.
    ASSERT_TRUE(write("/Sync"));
    for (int i = 0; i < 400 && s.FSim.Requests().empty(); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_FALSE(s.FSim.Requests().empty());
    for (int i = 1; i < 200; ++i)
        ASSERT_TRUE(write(i % 2 ? "/Sync" : "/AddTask?title=W&list=3"));
    // Time for the server to read them all and hand them to its threads.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.Payload("/Lists"), "'1';'Shopping'\r\n'2';'Tom''s list'\r\n'3';'Work'\r\n");
    EXPECT_EQ(s.Payload("/Tasks"), AllTasks);
    EXPECT_EQ(s.Payload("/"), "Yes, I'm awake and ready for up to anything.\r\n\r\n\r\nVersion: 1.2.11\r\n");
    // Answered while the cloud still holds the synchronisation: no writer has had its answer.
    for (auto& w : writers)
        EXPECT_FALSE(w->WaitForClose(0ms));
    s.FSim.ClearFaults();
    writers.clear();
}

TEST(ServiceCommands, StopWhileRequestsAreInFlight) {
    TServiceWithCloud s;
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0};
    std::atomic<int> broken{0};
    std::vector<std::thread> clients;
    for (const char* target : {"/Lists", "/Tasks", "/Sync", "/Tasks?completed=true"})
        clients.emplace_back([&, target] {
            while (!stop) {
                const std::string answer = s.Get(target);
                if (answer == "(connection refused)")
                    continue;
                if (answer.empty())
                    continue; // closed before any byte: the server had stopped listening
                (IsWholeAnswer(answer) ? whole : broken)++;
            }
        });
    std::this_thread::sleep_for(500ms);
    s.FService->Signal(SIGTERM);
    EXPECT_EQ(s.FService->Wait(60s), 0);
    stop = true;
    for (auto& c : clients)
        c.join();
    EXPECT_GT(whole.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(s.Log().back(), "Service stopped");
}

} // namespace
} // namespace kelvora::test
