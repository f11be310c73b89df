#include "cloud/Wunderlist.h"

#include "cloud/HTTPClient.h"
#include "cloud/JSONWriter.h"
#include "platform/Codepage.h"

#include <exception>
#include <optional>

namespace kelvora {

namespace {

// The connections a Sync reads the tasks over at once: enough to keep the client and the service
// both busy, few enough to be a fair guest.
constexpr std::size_t SyncConnections = 4;

// Fills Task when the object's "type" is "task"; tells whether it was one.
bool ReadTask(const TJSONObject& Object, TTask& Task) {
    if (Object.GetText("type") != "task")
        return false;
    Task.ID = Object.GetInt64("id");
    Task.Title = Object.GetText("title");
    Task.List = Object.GetInt64("list_id");
    Task.Starred = Object.GetBoolean("starred");
    Task.Completed = Object.GetBoolean("completed");
    Task.Revision = static_cast<std::int32_t>(static_cast<std::uint32_t>(Object.GetInt64("revision")));
    return true;
}

// Appends the tasks of one tasks answer, up to the end or the first null element.
void ReadTasks(const THTTPAnswer& Answer, std::vector<TTask>& Tasks) {
    const std::string Text = SanitizeUtf8(Answer.Body);
    TJSONArray Elements = TJSONArray::Parse(Text);
    while (const std::optional<TJSONObject> Element = Elements.NextObject()) {
        TTask Task;
        if (ReadTask(*Element, Task))
            Tasks.push_back(std::move(Task));
    }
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
    for (const char C : Token)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
            return false;
    return true;
}

std::string TaskPath(std::int64_t ID) {
    return "/api/v1/tasks/" + std::to_string(ID);
}

} // namespace

TWunderlist::TWunderlist(std::string Authcode, TCloudSettings Config)
    : FAuthcode(std::move(Authcode)), FToken("-"), FConfig(std::move(Config)) {
    TWLResult Ignored;
    Sync(Ignored);
}

TWunderlist::~TWunderlist() = default;

bool TWunderlist::InitSSL(THTTPClient& Client, const char* Process, TWLResult& Result) {
    try {
        Client.InitSSL();
        return true;
    } catch (const std::exception& Error) {
        Result.Process = Process;
        Result.Code = 900;
        Result.Text = Error.what();
        return false;
    }
}

void TWunderlist::Sync(TWLResult& Result) {
    SetSyncMarker(Result, 910);
    FLists.clear();
    SetSyncMarker(Result, 911);
    THTTPClient Client(FConfig, FToken);
    if (!InitSSL(Client, "Init SSL: Sync", Result))
        return;

    SetSyncMarker(Result, 912);
    // Written by the JSON writer, so a code with a quotation mark cannot change the request.
    const std::string TokenRequest = TJSONObjectWriter()
                                         .AddPair("client_id", FConfig.ClientID)
                                         .AddPair("client_secret", FConfig.ClientSecret)
                                         .AddPair("code", FAuthcode)
                                         .ToJSON();
    THTTPAnswer Answer = Client.Post(FConfig.AuthHost, "AuthHost", "/oauth/access_token", TokenRequest);
    if (!Answer.Succeeded()) {
        SetFailure(Result, "Authentication", Answer);
        return;
    }
    std::string NewToken;
    try {
        const std::string Text = SanitizeUtf8(Answer.Body);
        NewToken = TJSONObject::Parse(Text).GetText("access_token");
        if (!IsUsableToken(NewToken))
            throw TJSONError("TJSONObject[\"access_token\"] holds control characters.");
    } catch (const TJSONError& Error) {
        // A success status must not reach the caller here: it would read as a successful Sync.
        SetReaderFailure(Result, "Authentication", Error);
        return;
    }
    FToken = std::move(NewToken);
    Client.SetToken(FToken);

    SetSyncMarker(Result, 913);
    Answer = Client.Get(FConfig.APIHost, "APIHost", "/api/v1/lists");
    if (!Answer.Succeeded()) {
        SetFailure(Result, "GET Lists", Answer);
        return;
    }
    try {
        const std::string Text = SanitizeUtf8(Answer.Body);
        TJSONArray Elements = TJSONArray::Parse(Text);
        while (const std::optional<TJSONObject> Element = Elements.NextObject()) {
            if (Element->GetText("type") != "list")
                continue;
            TList List;
            List.ID = Element->GetInt64("id");
            List.Title = Element->GetText("title");
            FLists.push_back(std::move(List));
        }
    } catch (const TJSONError& Error) {
        SetReaderFailure(Result, "PARSE Lists", Error);
        return;
    }
    FLists.shrink_to_fit();

    SetSyncMarker(Result, 914);
    // The open and then the completed tasks of every list, fetched over a few connections at once;
    // the answers are read strictly in this order, so the cache, the markers and the first failure
    // are those of one request after the other.
    std::vector<std::string> Paths;
    Paths.reserve(2 * FLists.size());
    for (const TList& List : FLists)
        for (const char* Completed : {"false", "true"})
            Paths.push_back("/api/v1/tasks?list_id=" + std::to_string(List.ID) + "&completed=" + Completed);
    std::size_t Next = 0;
    bool Failed = false;
    Client.GetEach(FConfig.APIHost, "APIHost", Paths, SyncConnections, [&](THTTPAnswer& Got) {
        TList& List = FLists[Next / 2];
        const bool Completed = Next % 2 == 1;
        ++Next;
        Answer = std::move(Got);
        if (!Answer.Succeeded()) {
            SetFailure(Result, "GET Tasks: " + List.Title, Answer);
            Failed = true;
            return false;
        }
        try {
            ReadTasks(Answer, List.Tasks);
        } catch (const TJSONError& Error) {
            SetReaderFailure(Result, Completed ? "PARSE Completed Tasks" : "PARSE Tasks", Error);
            Failed = true;
            return false;
        }
        if (!Completed)
            SetSyncMarker(Result, 915);
        else
            // The cache lives for hours; spare capacity from growing the list would be held all along.
            List.Tasks.shrink_to_fit();
        return true;
    });
    if (Failed)
        return;

    Result.Process = "Sync";
    Result.Code = Answer.StatusCode;
    Result.Text = Answer.StatusLine;
}

void TWunderlist::NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred, TWLResult& Result) {
    THTTPClient Client(FConfig, FToken);
    if (!InitSSL(Client, "Init SSL: New Task", Result))
        return;
    Result.Process = "New Task";
    const std::string Body = TJSONObjectWriter()
                                 .AddPair("list_id", aListID)
                                 .AddPair("title", aTitle)
                                 .AddPair("starred", aStarred)
                                 .ToJSON();
    const THTTPAnswer Answer = Client.Post(FConfig.APIHost, "APIHost", "/api/v1/tasks", Body);
    if (!Answer.Succeeded()) {
        Result.Code = 900;
        Result.Text = Answer.ErrorMessage();
        return;
    }
    Result.Code = Answer.StatusCode;
    Result.Text = Answer.StatusLine;
}

void TWunderlist::Save(std::int64_t aTaskID, TWLResult& Result) {
    Result.Process = "Save";
    TTask Record = FindTask(aTaskID);
    THTTPClient Client(FConfig, FToken);
    if (!InitSSL(Client, "Init SSL: Save", Result))
        return;
    // list_id goes last, so that a task moved to another list by the caller moves at the service too.
    const std::string Body = TJSONObjectWriter()
                                 .AddPair("revision", Record.Revision)
                                 .AddPair("title", Record.Title)
                                 .AddPair("completed", Record.Completed)
                                 .AddPair("starred", Record.Starred)
                                 .AddPair("list_id", Record.List)
                                 .ToJSON();
    const THTTPAnswer Answer = Client.Patch(FConfig.APIHost, "APIHost", TaskPath(Record.ID), Body);
    if (!Answer.Succeeded()) {
        Result.Code = Answer.ResultCode();
        Result.Text = Answer.ResultText();
        return;
    }
    TaskFromJSON(SanitizeUtf8(Answer.Body), Record);
    for (TList& List : FLists) {
        if (List.ID != Record.List)
            continue;
        for (TTask& Task : List.Tasks)
            if (Task.ID == Record.ID)
                Task = Record;
    }
    Result.Code = Answer.StatusCode;
    Result.Text = Answer.StatusLine;
}

void TWunderlist::Delete(std::int64_t aTaskID, TWLResult& Result) {
    const TTask Record = FindTask(aTaskID);
    THTTPClient Client(FConfig, FToken);
    if (!InitSSL(Client, "Init SSL: Delete", Result))
        return;
    Result.Process = "Delete";
    const THTTPAnswer Answer = Client.Delete(
        FConfig.APIHost, "APIHost", TaskPath(Record.ID) + "?revision=" + std::to_string(Record.Revision));
    Result.Code = Answer.ResultCode();
    Result.Text = Answer.ResultText();
}

void TaskFromJSON(const std::string& Text, TTask& Task) {
    ReadTask(TJSONObject::Parse(Text), Task);
}

} // namespace kelvora
