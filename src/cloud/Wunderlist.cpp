#include "cloud/Wunderlist.h"

#include "cloud/HTTPClient.h"
#include "cloud/JSONWriter.h"
#include "platform/Codepage.h"

#include <exception>
#include <optional>

namespace kelvora {

namespace {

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

void SetSyncMarker(TWLResult& Result, std::int32_t Marker) {
    Result.Code = Marker;
    Result.Text = "Error: Unexpexted (" + std::to_string(Marker) + ")";
}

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
    // One tasks request of a list and its reading; false, with the result set, when either fails.
    const auto FetchTasks = [&](TList& List, const char* Completed, const char* ParseProcess) {
        Answer = Client.Get(FConfig.APIHost, "APIHost",
                            "/api/v1/tasks?list_id=" + std::to_string(List.ID) + "&completed=" + Completed);
        if (!Answer.Succeeded()) {
            SetFailure(Result, "GET Tasks: " + List.Title, Answer);
            return false;
        }
        try {
            ReadTasks(Answer, List.Tasks);
        } catch (const TJSONError& Error) {
            SetReaderFailure(Result, ParseProcess, Error);
            return false;
        }
        return true;
    };
    for (TList& List : FLists) {
        if (!FetchTasks(List, "false", "PARSE Tasks"))
            return;
        SetSyncMarker(Result, 915);
        if (!FetchTasks(List, "true", "PARSE Completed Tasks"))
            return;
        // The cache lives for hours; spare capacity from growing the list would be held all along.
        List.Tasks.shrink_to_fit();
    }

    Result.Process = "Sync";
    Result.Code = Answer.StatusCode;
    Result.Text = Answer.StatusLine;
}

// The task operations keep their established parameter names (aTitle, aListID, aStarred,
// aTaskID), hence NOLINT.
// NOLINTNEXTLINE(readability-identifier-naming)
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

// NOLINTNEXTLINE(readability-identifier-naming)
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

// NOLINTNEXTLINE(readability-identifier-naming)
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

TWLResult TWunderlist::Sync() {
    TWLResult Result;
    Sync(Result);
    return Result;
}

// NOLINTNEXTLINE(readability-identifier-naming)
TWLResult TWunderlist::NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred) {
    TWLResult Result;
    NewTask(aTitle, aListID, aStarred, Result);
    return Result;
}

// NOLINTNEXTLINE(readability-identifier-naming)
TWLResult TWunderlist::Save(std::int64_t aTaskID) {
    TWLResult Result;
    Save(aTaskID, Result);
    return Result;
}

// NOLINTNEXTLINE(readability-identifier-naming)
TWLResult TWunderlist::Delete(std::int64_t aTaskID) {
    TWLResult Result;
    Delete(aTaskID, Result);
    return Result;
}

// NOLINTNEXTLINE(readability-identifier-naming)
TTask TWunderlist::FindTask(std::int64_t aTaskID) const {
    TTask Found;
    for (const TList& List : FLists)
        for (const TTask& Task : List.Tasks)
            if (Task.ID == aTaskID)
                Found = Task;
    return Found;
}

void TaskFromJSON(const std::string& Text, TTask& Task) {
    ReadTask(TJSONObject::Parse(Text), Task);
}

} // namespace kelvora
