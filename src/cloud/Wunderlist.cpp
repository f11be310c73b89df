#include "cloud/Wunderlist.h"

#include "cloud/HTTPClient.h"
#include "cloud/JSONWriter.h"
#include "platform/Codepage.h"

#include <exception>
#include <malloc.h>
#include <optional>

namespace kelvora {

namespace {

// The connections a Sync reads the tasks over at once: enough to keep the client and the service
// both busy, few enough to be a fair guest.
constexpr std::size_t SyncConnections = 4;

// Fills Task, its title aside, when the object's "type" is "task"; tells whether it was one. The
// members are read in the order of the task's fields, so a reader error leaves those before it set.
bool ReadTaskFields(const TJSONObject& Object, TTask& Task, std::optional<std::string>& Title) {
    if (Object.GetText("type") != "task")
        return false;
    Task.ID = Object.GetInt64("id");
    Title = Object.GetText("title");
    Task.List = Object.GetInt64("list_id");
    Task.Starred = Object.GetBoolean("starred");
    Task.Completed = Object.GetBoolean("completed");
    Task.Revision = static_cast<std::int32_t>(static_cast<std::uint32_t>(Object.GetInt64("revision")));
    return true;
}

// Fills Task when the object's "type" is "task"; tells whether it was one.
bool ReadTask(const TJSONObject& Object, TTask& Task) {
    std::optional<std::string> title;
    try {
        ReadTaskFields(Object, Task, title);
    } catch (const TJSONError&) {
        if (title)
            Task.Title = *title;
        throw;
    }
    if (title)
        Task.Title = *title;
    return title.has_value();
}

// Appends the tasks of one tasks answer, up to the end or the first null element. Their titles
// share one block, since the cache keeps them for hours; after a reader error the tasks read before
// it are kept all the same.
void ReadTasks(const THTTPAnswer& Answer, std::vector<TTask>& Tasks) {
    const std::size_t first = Tasks.size();
    std::vector<std::string> titles;
    const auto setTitles = [&] {
        std::vector<TCompactText> packed = TCompactText::Pack(titles);
        for (std::size_t i = 0; i < packed.size(); ++i)
            Tasks[first + i].Title = std::move(packed[i]);
    };
    try {
        const std::string text = SanitizeUtf8(Answer.Body);
        TJSONArray elements = TJSONArray::Parse(text);
        while (const std::optional<TJSONObject> element = elements.NextObject()) {
            TTask task;
            std::optional<std::string> title;
            if (ReadTaskFields(*element, task, title)) {
                Tasks.push_back(std::move(task));
                titles.push_back(std::move(*title));
            }
        }
    } catch (const TJSONError&) {
        setTitles();
        throw;
    }
    setTitles();
}

void SetFailure(TWLResult& Result, std::string Process, const THTTPAnswer& Answer) {
    Result.Process = std::move(Process);
    Result.Code = Answer.ResultCode();
    Result.Text = Answer.ResultText();
}

// A step of the client itself failed: an answer the JSON reader could not read.
void SetReaderFailure(TWLResult& Result, std::string Process, const TJSONError& Error) {
    Result.Process = std::move(Process);
    Result.Code = 900;
    Result.Text = Error.what();
}

// The token goes into a request header; a line break in it would smuggle in headers of its own.
bool IsUsableToken(std::string_view Token) {
    for (const char c : Token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

std::string TaskPath(std::int64_t ID) {
    return "/api/v1/tasks/" + std::to_string(ID);
}

} // namespace

TWunderlist::TWunderlist(std::string Authcode, TCloudSettings Config)
    : FAuthcode(std::move(Authcode)), FToken("-"), FConfig(std::move(Config)) {
    TWLResult ignored;
    Sync(ignored);
}

TWunderlist::~TWunderlist() = default;

bool TWunderlist::InitSSL(THTTPClient& Client, const char* Process, TWLResult& Result) {
    try {
        Client.InitSSL();
        return true;
    } catch (const std::exception& error) {
        Result.Process = Process;
        Result.Code = 900;
        Result.Text = error.what();
        return false;
    }
}

void TWunderlist::Sync(TWLResult& Result) {
    Fetch(Result);
    // The answers, their copies and the connections' buffers are gone by now; without this glibc keeps
    // their pages for the hours until the next Sync, as much again as the cache itself.
    malloc_trim(0);
}

void TWunderlist::Fetch(TWLResult& Result) {
    SetSyncMarker(Result, 910);
    FLists.clear();
    SetSyncMarker(Result, 911);
    THTTPClient client(FConfig, FToken);
    if (!InitSSL(client, "Init SSL: Sync", Result))
        return;

    SetSyncMarker(Result, 912);
    // Written by the JSON writer, so a code with a quotation mark cannot change the request.
    const std::string tokenRequest = TJSONObjectWriter()
                                         .AddPair("client_id", FConfig.ClientID)
                                         .AddPair("client_secret", FConfig.ClientSecret)
                                         .AddPair("code", FAuthcode)
                                         .ToJSON();
    THTTPAnswer answer = client.Post(FConfig.AuthHost, "AuthHost", "/oauth/access_token", tokenRequest);
    if (!answer.Succeeded()) {
        SetFailure(Result, "Authentication", answer);
        return;
    }
    std::string newToken;
    try {
        const std::string text = SanitizeUtf8(answer.Body);
        newToken = TJSONObject::Parse(text).GetText("access_token");
        if (!IsUsableToken(newToken))
            throw TJSONError("TJSONObject[\"access_token\"] holds control characters.");
    } catch (const TJSONError& error) {
        // A success status must not reach the caller here: it would read as a successful Sync.
        SetReaderFailure(Result, "Authentication", error);
        return;
    }
    FToken = std::move(newToken);
    client.SetToken(FToken);

    SetSyncMarker(Result, 913);
    answer = client.Get(FConfig.APIHost, "APIHost", "/api/v1/lists");
    if (!answer.Succeeded()) {
        SetFailure(Result, "GET Lists", answer);
        return;
    }
    try {
        const std::string text = SanitizeUtf8(answer.Body);
        TJSONArray elements = TJSONArray::Parse(text);
        while (const std::optional<TJSONObject> element = elements.NextObject()) {
            if (element->GetText("type") != "list")
                continue;
            TList list;
            list.ID = element->GetInt64("id");
            list.Title = element->GetText("title");
            FLists.push_back(std::move(list));
        }
    } catch (const TJSONError& error) {
        SetReaderFailure(Result, "PARSE Lists", error);
        return;
    }
    FLists.shrink_to_fit();

    SetSyncMarker(Result, 914);
    // The open and then the completed tasks of every list, fetched over a few connections at once;
    // the answers are read strictly in this order, so the cache, the markers and the first failure
    // are those of one request after the other.
    std::vector<std::string> paths;
    paths.reserve(2 * FLists.size());
    for (const TList& list : FLists)
        for (const char* completed : {"false", "true"})
            paths.push_back("/api/v1/tasks?list_id=" + std::to_string(list.ID) + "&completed=" + completed);
    std::size_t next = 0;
    bool failed = false;
    client.GetEach(FConfig.APIHost, "APIHost", paths, SyncConnections, [&](THTTPAnswer& Got) {
        TList& list = FLists[next / 2];
        const bool completed = next % 2 == 1;
        ++next;
        answer = std::move(Got);
        if (!answer.Succeeded()) {
            SetFailure(Result, "GET Tasks: " + list.Title, answer);
            failed = true;
            return false;
        }
        try {
            ReadTasks(answer, list.Tasks);
        } catch (const TJSONError& error) {
            SetReaderFailure(Result, completed ? "PARSE Completed Tasks" : "PARSE Tasks", error);
            failed = true;
            return false;
        }
        if (!completed)
            SetSyncMarker(Result, 915);
        else
            // The cache lives for hours; spare capacity from growing the list would be held all along.
            list.Tasks.shrink_to_fit();
        return true;
    });
    if (failed)
        return;

    Result.Process = "Sync";
    Result.Code = answer.StatusCode;
    Result.Text = answer.StatusLine;
}

void TWunderlist::NewTask(const std::string& ATitle, std::int64_t AListId, bool AStarred, TWLResult& Result) {
    THTTPClient client(FConfig, FToken);
    if (!InitSSL(client, "Init SSL: New Task", Result))
        return;
    Result.Process = "New Task";
    const std::string body = TJSONObjectWriter()
                                 .AddPair("list_id", AListId)
                                 .AddPair("title", ATitle)
                                 .AddPair("starred", AStarred)
                                 .ToJSON();
    const THTTPAnswer answer = client.Post(FConfig.APIHost, "APIHost", "/api/v1/tasks", body);
    if (!answer.Succeeded()) {
        Result.Code = 900;
        Result.Text = answer.ErrorMessage();
        return;
    }
    Result.Code = answer.StatusCode;
    Result.Text = answer.StatusLine;
}

void TWunderlist::Save(std::int64_t ATaskId, TWLResult& Result) {
    Result.Process = "Save";
    TTask record = FindTask(ATaskId);
    THTTPClient client(FConfig, FToken);
    if (!InitSSL(client, "Init SSL: Save", Result))
        return;
    // list_id goes last, so that a task moved to another list by the caller moves at the service too.
    const std::string body = TJSONObjectWriter()
                                 .AddPair("revision", record.Revision)
                                 .AddPair("title", record.Title)
                                 .AddPair("completed", record.Completed)
                                 .AddPair("starred", record.Starred)
                                 .AddPair("list_id", record.List)
                                 .ToJSON();
    const THTTPAnswer answer = client.Patch(FConfig.APIHost, "APIHost", TaskPath(record.ID), body);
    if (!answer.Succeeded()) {
        Result.Code = answer.ResultCode();
        Result.Text = answer.ResultText();
        return;
    }
    TaskFromJSON(SanitizeUtf8(answer.Body), record);
    for (TList& list : FLists) {
        if (list.ID != record.List)
            continue;
        for (TTask& task : list.Tasks)
            if (task.ID == record.ID)
                task = record;
    }
    Result.Code = answer.StatusCode;
    Result.Text = answer.StatusLine;
}

void TWunderlist::Delete(std::int64_t ATaskId, TWLResult& Result) {
    const TTask record = FindTask(ATaskId);
    THTTPClient client(FConfig, FToken);
    if (!InitSSL(client, "Init SSL: Delete", Result))
        return;
    Result.Process = "Delete";
    const THTTPAnswer answer = client.Delete(
        FConfig.APIHost, "APIHost", TaskPath(record.ID) + "?revision=" + std::to_string(record.Revision));
    Result.Code = answer.ResultCode();
    Result.Text = answer.ResultText();
}

void TaskFromJSON(const std::string& Text, TTask& Task) {
    ReadTask(TJSONObject::Parse(Text), Task);
}

} // namespace kelvora
