#include "caldav/CalDAV.h"

#include "caldav/DAVSession.h"
#include "caldav/DAVXML.h"
#include "caldav/ICalTask.h"
#include "platform/Codepage.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>

namespace kelvora {

namespace {

// The results of success are those of the Wunderlist-style service, which the callers know.
constexpr const char* SyncDone = "HTTP/1.1 200 OK";
constexpr const char* TaskCreated = "HTTP/1.1 201 Created";
constexpr const char* TaskSaved = "HTTP/1.1 200 OK";
constexpr const char* TaskDeleted = "HTTP/1.1 204 No Content";

// Requests of a calendar-multiget; the servers take far more, but an answer stays small.
constexpr std::size_t MultigetBatch = 500;

constexpr const char* ICalType = "Content-Type: text/calendar; charset=utf-8";

void SetFailure(TWLResult& Result, std::string Process, const THTTPAnswer& Answer) {
    Result.Process = std::move(Process);
    Result.Code = Answer.ResultCode();
    Result.Text = FailureText(Answer);
}

void SetOwnFailure(TWLResult& Result, std::string Process, std::string Text) {
    Result.Process = std::move(Process);
    Result.Code = 900;
    Result.Text = std::move(Text);
}

void SetSuccess(TWLResult& Result, std::string Process, std::int32_t Code, const char* Text) {
    Result.Process = std::move(Process);
    Result.Code = Code;
    Result.Text = Text;
}

// A PROPFIND or REPORT that must answer 207 with a multistatus. False, with the result set, when the
// request or the reading fails.
// A multistatus whose only answer for the address itself is an error status (Xandikos answers
// 207 with a 404 inside for an address that does not exist).
bool RefusedInside(const TDAVResponse& Response, const std::string& Process, TWLResult& Result) {
    if (Response.Status < 300)
        return false;
    Result.Process = Process;
    Result.Code = Response.Status;
    Result.Text = Response.StatusLine;
    return true;
}

bool MultiStatus(const THTTPAnswer& Answer, const std::string& Process, const std::string& ParseProcess,
                 TMultiStatus& Into, TWLResult& Result) {
    if (!Answer.Succeeded()) {
        SetFailure(Result, Process, Answer);
        return false;
    }
    try {
        Into = ParseMultiStatus(Answer.Body, Answer.Header("Content-Type"));
    } catch (const std::runtime_error& Error) {
        SetOwnFailure(Result, ParseProcess, Error.what());
        return false;
    }
    return true;
}

std::string WithSlash(std::string Path) {
    if (Path.empty() || Path.back() != '/')
        Path += '/';
    return Path;
}

// The last segment of a path, without a trailing "/".
std::string LastSegment(std::string Path) {
    while (!Path.empty() && Path.back() == '/')
        Path.pop_back();
    return Path.substr(Path.rfind('/') + 1);
}

std::string ETagLine(const char* Name, const std::string& ETag) {
    return std::string(Name) + ": " + ETag;
}

} // namespace

TCalDAV::TCalDAV(TCalDAVConfig Config) : FConfig(std::move(Config)), FIDs(FConfig.IDFile) {}

TCalDAV::~TCalDAV() = default;

std::unique_ptr<TDAVSession> TCalDAV::Connect(const char* InitProcess, TWLResult& Result) const {
    try {
        return std::make_unique<TDAVSession>(FConfig.URL, FConfig.User, FConfig.Password, FConfig.CAFile);
    } catch (const std::runtime_error& Error) {
        SetOwnFailure(Result, InitProcess, Error.what());
        return nullptr;
    }
}

std::string TCalDAV::ResourceKey(const TCollection& Collection, const std::string& Href) const {
    return SanitizeUtf8(TDAVSession::DecodedPath(TDAVSession::Resolve(Collection.URL, Href)));
}

void TCalDAV::Sync(TWLResult& Result) {
    SetSyncMarker(Result, 910);
    FLists.clear();
    SetSyncMarker(Result, 911);
    const std::unique_ptr<TDAVSession> Session = Connect("Init SSL: Sync", Result);
    if (!Session)
        return;

    SetSyncMarker(Result, 912);
    if (FHomeURL.empty() && !Discover(*Session, Result))
        return;
    SetSyncMarker(Result, 913);
    std::vector<TCollection> Found;
    if (!ListCollections(*Session, Found, Result)) {
        // The collections may have moved: the next Sync looks for them again.
        FHomeURL.clear();
        return;
    }
    // What this client holds of each collection goes on; a collection that is gone takes its
    // resources with it.
    for (TCollection& Collection : Found) {
        const auto Known = std::find_if(FCollections.begin(), FCollections.end(),
                                        [&](const TCollection& Old) { return Old.Path == Collection.Path; });
        if (Known == FCollections.end())
            continue;
        Collection.Read = Known->Read;
        Collection.SyncToken = std::move(Known->SyncToken);
        Collection.CTag = std::move(Known->CTag);
        Collection.Resources = std::move(Known->Resources);
    }
    try {
        FIDs.Update([&] {
            for (TCollection& Collection : Found)
                Collection.ID = FIDs.List(Collection.Path);
        });
    } catch (const std::runtime_error& Error) {
        FCollections.clear();
        SetOwnFailure(Result, "Save IDs", Error.what());
        return;
    }
    std::sort(Found.begin(), Found.end(),
              [](const TCollection& A, const TCollection& B) { return A.ID < B.ID; });
    FCollections = std::move(Found);

    SetSyncMarker(Result, 914);
    std::size_t Complete = 0;
    while (Complete < FCollections.size() && ReadCollection(*Session, FCollections[Complete], Result))
        ++Complete;
    const bool AllRead = Complete == FCollections.size();
    const TWLResult Failure = Result;

    SetSyncMarker(Result, 915);
    try {
        AssignTaskIDs(AllRead);
    } catch (const std::runtime_error& Error) {
        Publish(0);
        SetOwnFailure(Result, "Save IDs", Error.what());
        return;
    }
    Publish(Complete);
    if (!AllRead) {
        Result = Failure;
        return;
    }
    SetSuccess(Result, "Sync", 200, SyncDone);
}

bool TCalDAV::Discover(TDAVSession& Session, TWLResult& Result) {
    const std::string Body = PropfindBody(false, false);
    const std::string& Base = Session.BaseURL();
    std::string Final;
    THTTPAnswer Answer;
    // A bare host: RFC 6764's well-known address leads to the CalDAV context, where there is one.
    if (const std::string Path = TDAVSession::DecodedPath(Base); Path.empty() || Path == "/")
        Answer = Session.XMLRequest("PROPFIND", TDAVSession::Resolve(Base, "/.well-known/caldav"), 0, Body,
                                    &Final);
    if (!Answer.Succeeded() && (Answer.Complete || Answer.TransportError.empty()))
        Answer = Session.XMLRequest("PROPFIND", Base, 0, Body, &Final);
    TMultiStatus Status;
    if (!MultiStatus(Answer, "PROPFIND Lists", "PARSE Lists", Status, Result))
        return false;
    if (Status.Responses.empty()) {
        SetOwnFailure(Result, "PARSE Lists", "The server's answer to PROPFIND names no resource");
        return false;
    }
    const TDAVResponse& Here = Status.Responses.front();
    if (RefusedInside(Here, "PROPFIND Lists", Result))
        return false;
    if (Here.IsCalendar && (!Here.HasComponentSet || Here.SupportsVTODO)) {
        FHomeURL = Final;
        FSingleCollection = true;
        return true;
    }
    std::string Home = Here.HomeHref;
    std::string HomeBase = Final;
    if (Home.empty() && !Here.PrincipalHref.empty()) {
        const std::string Principal = TDAVSession::Resolve(Final, Here.PrincipalHref);
        TMultiStatus PrincipalStatus;
        if (!MultiStatus(Session.XMLRequest("PROPFIND", Principal, 0, Body, &HomeBase), "PROPFIND Lists",
                         "PARSE Lists", PrincipalStatus, Result))
            return false;
        if (!PrincipalStatus.Responses.empty())
            Home = PrincipalStatus.Responses.front().HomeHref;
        if (Home.empty()) {
            SetOwnFailure(Result, "PARSE Lists",
                          "The user's principal " + Principal +
                              " names no calendar home (calendar-home-set)");
            return false;
        }
    }
    // Without principal or home the address is taken for the calendar home itself.
    FHomeURL = Home.empty() ? Final : TDAVSession::Resolve(HomeBase, Home);
    FSingleCollection = false;
    return true;
}

bool TCalDAV::ListCollections(TDAVSession& Session, std::vector<TCollection>& Found, TWLResult& Result) {
    TMultiStatus Status;
    std::string Final;
    if (!MultiStatus(Session.XMLRequest("PROPFIND", FHomeURL, FSingleCollection ? 0 : 1,
                                        PropfindBody(FAskSyncToken, FAskCTag), &Final),
                     "PROPFIND Lists", "PARSE Lists", Status, Result))
        return false;
    const std::string HomePath = WithSlash(SanitizeUtf8(TDAVSession::DecodedPath(Final)));
    if (Status.Responses.size() == 1 && RefusedInside(Status.Responses.front(), "PROPFIND Lists", Result))
        return false;
    for (const TDAVResponse& Response : Status.Responses) {
        if (!Response.IsCalendar || (Response.HasComponentSet && !Response.SupportsVTODO))
            continue;
        TCollection Collection;
        Collection.URL = TDAVSession::Resolve(Final, Response.Href);
        Collection.Path = WithSlash(SanitizeUtf8(TDAVSession::DecodedPath(Collection.URL)));
        if (Collection.URL.empty() || (!FSingleCollection && Collection.Path == HomePath))
            continue;
        Collection.Title = Response.DisplayName.empty() ? LastSegment(Collection.Path) : Response.DisplayName;
        Collection.ListedToken = Response.SyncToken;
        Collection.ListedCTag = Response.CTag;
        Found.push_back(std::move(Collection));
    }
    if (FAskSyncToken && FAskCTag && !Found.empty()) {
        const auto All = [&](auto Has) { return std::all_of(Found.begin(), Found.end(), Has); };
        const bool Tokens = All([](const TCollection& C) { return !C.ListedToken.empty(); });
        const bool CTags = All([](const TCollection& C) { return !C.ListedCTag.empty(); });
        FAskSyncToken = Tokens || !CTags;
        FAskCTag = !Tokens;
    }
    return true;
}

bool TCalDAV::ReadCollection(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    if (Collection.Read) {
        if (!Collection.ListedToken.empty() && Collection.ListedToken == Collection.SyncToken)
            return true;
        if (Collection.ListedToken.empty() && !Collection.ListedCTag.empty() &&
            Collection.ListedCTag == Collection.CTag)
            return true;
        if (!Collection.SyncToken.empty()) {
            bool Expired = false;
            if (ReadChanges(Session, Collection, Expired, Result))
                return true;
            if (!Expired)
                return false;
        } else {
            return ReadByETags(Session, Collection, Result);
        }
    }
    return ReadAll(Session, Collection, Result);
}

bool TCalDAV::ReadChanges(TDAVSession& Session, TCollection& Collection, bool& Expired, TWLResult& Result) {
    const std::string Process = "REPORT Tasks: " + Collection.Title;
    const THTTPAnswer Answer =
        Session.XMLRequest("REPORT", Collection.URL, 0, SyncCollectionBody(Collection.SyncToken));
    // A token the server no longer knows (Radicale answers 403, RFC 6578 also allows 409, Xandikos
    // fails with 500) or a server that refuses the report: the whole collection is read instead.
    // Only a refused login ends the step here.
    if (Answer.Complete && Answer.StatusCode >= 400 && Answer.StatusCode != 401 && Answer.StatusCode != 407) {
        Expired = true;
        return false;
    }
    TMultiStatus Status;
    if (!MultiStatus(Answer, Process, "PARSE Tasks: " + Collection.Title, Status, Result))
        return false;
    TResources Resources = Collection.Resources;
    std::vector<std::string> Changed;
    for (const TDAVResponse& Response : Status.Responses) {
        const std::string Key = ResourceKey(Collection, Response.Href);
        if (Key.empty() || WithSlash(Key) == Collection.Path) {
            // The collection itself, with 507: the server cut the list of changes short.
            if (Response.Status == 507) {
                Expired = true;
                return false;
            }
            continue;
        }
        if (Response.Status == 404) {
            Resources.erase(Key);
            continue;
        }
        const auto Known = Resources.find(Key);
        if (Known == Resources.end() || Known->second.ETag.empty() || Known->second.ETag != Response.ETag)
            Changed.push_back(Response.Href);
    }
    if (!Fetch(Session, Collection, Changed, Resources, Result))
        return false;
    Collection.Resources = std::move(Resources);
    Collection.SyncToken = Status.SyncToken.empty() ? Collection.ListedToken : Status.SyncToken;
    Collection.CTag = Collection.ListedCTag;
    return true;
}

bool TCalDAV::ReadByETags(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    TMultiStatus Status;
    if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarQueryBody(false)),
                     "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, Status, Result))
        return false;
    TResources Resources;
    std::vector<std::string> Changed;
    for (const TDAVResponse& Response : Status.Responses) {
        const std::string Key = ResourceKey(Collection, Response.Href);
        if (Key.empty() || WithSlash(Key) == Collection.Path)
            continue;
        const auto Known = Collection.Resources.find(Key);
        if (Known != Collection.Resources.end() && !Known->second.ETag.empty() &&
            Known->second.ETag == Response.ETag)
            Resources.emplace(Key, Known->second);
        else
            Changed.push_back(Response.Href);
    }
    if (!Fetch(Session, Collection, Changed, Resources, Result))
        return false;
    Collection.Resources = std::move(Resources);
    Collection.CTag = Collection.ListedCTag;
    return true;
}

bool TCalDAV::ReadAll(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    TMultiStatus Status;
    if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarQueryBody(true)),
                     "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, Status, Result))
        return false;
    TResources Resources;
    for (const TDAVResponse& Response : Status.Responses)
        Take(Collection, Response.Href, Response.ETag, Response.CalendarData, Resources);
    Collection.Resources = std::move(Resources);
    // The token was read before the data, so a change in between is only fetched once more.
    Collection.SyncToken = Collection.ListedToken;
    Collection.CTag = Collection.ListedCTag;
    Collection.Read = true;
    return true;
}

bool TCalDAV::Fetch(TDAVSession& Session, const TCollection& Collection,
                    const std::vector<std::string>& Hrefs, TResources& Into, TWLResult& Result) {
    for (std::size_t Start = 0; Start < Hrefs.size(); Start += MultigetBatch) {
        const std::vector<std::string> Batch(
            Hrefs.begin() + static_cast<std::ptrdiff_t>(Start),
            Hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(Hrefs.size(), Start + MultigetBatch)));
        TMultiStatus Status;
        if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarMultigetBody(Batch)),
                         "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, Status,
                         Result))
            return false;
        for (const TDAVResponse& Response : Status.Responses) {
            // Gone since it was listed: the next Sync hears of it.
            if (Response.Status == 404)
                Into.erase(ResourceKey(Collection, Response.Href));
            else
                Take(Collection, Response.Href, Response.ETag, Response.CalendarData, Into);
        }
    }
    return true;
}

void TCalDAV::Take(const TCollection& Collection, const std::string& Href, const std::string& ETag,
                   const std::string& Data, TResources& Into) {
    const std::string Key = ResourceKey(Collection, Href);
    if (Key.empty() || WithSlash(Key) == Collection.Path)
        return;
    TResource Resource;
    Resource.Href = Href;
    Resource.ETag = ETag;
    Resource.Data = SanitizeUtf8(Data);
    TICalTask Task;
    switch (ReadICalTask(Resource.Data, Task)) {
    case TICalKind::Task:
        Resource.IsTask = true;
        Resource.UID = SanitizeUtf8(Task.UID);
        Resource.Task.Title = std::move(Task.Title);
        Resource.Task.Starred = Task.Starred;
        Resource.Task.Completed = Task.Completed;
        Resource.Task.Revision = Task.Sequence;
        break;
    case TICalKind::Other:
        break;
    case TICalKind::Unreadable:
        // Addresses and titles come from the server: they must not end the line or forge another.
        WriteLog(LogFile(),
                 LogSafe("CalDAV: skipped " + TDAVSession::Resolve(Collection.URL, Href) + " of list \"" +
                         Collection.Title + "\": its iCalendar data cannot be read"));
        break;
    }
    // A task keeps its ID while its resource is read again.
    if (const auto Old = Into.find(Key); Old != Into.end() && Old->second.IsTask && Resource.IsTask)
        Resource.Task.ID = Old->second.Task.ID;
    else if (const auto Held = Collection.Resources.find(Key); Held != Collection.Resources.end())
        Resource.Task.ID = Held->second.Task.ID;
    Into.insert_or_assign(Key, std::move(Resource));
}

void TCalDAV::AssignTaskIDs(bool Complete) {
    FIDs.Update([&] {
        std::unordered_set<std::string> Lists;
        std::unordered_set<std::string> Claimed;
        std::vector<std::pair<TCollection*, TResource*>> Rest;
        // A UID's ID stays with the resource that had it, also when a copy appears elsewhere.
        for (TCollection& Collection : FCollections) {
            Lists.insert(Collection.Path);
            for (auto& [Key, Resource] : Collection.Resources) {
                if (!Resource.IsTask)
                    continue;
                if (!Resource.UID.empty() && Resource.Task.ID != 0 &&
                    FIDs.KnownTask(Resource.UID) == Resource.Task.ID && Claimed.insert(Resource.UID).second)
                    continue;
                Rest.emplace_back(&Collection, &Resource);
            }
        }
        for (auto [Collection, Resource] : Rest) {
            const std::string ResourcePath = Collection->Path + LastSegment(Resource->Href);
            std::string Key = Resource->UID.empty() ? "\n" + ResourcePath : Resource->UID;
            if (!Claimed.insert(Key).second) {
                Key = Resource->UID + "\n" + ResourcePath;
                Claimed.insert(Key);
            }
            Resource->Task.ID = FIDs.Task(Key);
        }
        if (Complete)
            FIDs.KeepOnly(Lists, Claimed);
    });
}

void TCalDAV::Publish(std::size_t Complete) {
    FLists.clear();
    FLists.reserve(FCollections.size());
    for (std::size_t Index = 0; Index < FCollections.size(); ++Index) {
        const TCollection& Collection = FCollections[Index];
        TList List;
        List.ID = Collection.ID;
        List.Title = Collection.Title;
        if (Index < Complete) {
            for (const auto& [Key, Resource] : Collection.Resources) {
                if (!Resource.IsTask)
                    continue;
                TTask Task = Resource.Task;
                Task.List = Collection.ID;
                List.Tasks.push_back(std::move(Task));
            }
            std::sort(List.Tasks.begin(), List.Tasks.end(),
                      [](const TTask& A, const TTask& B) { return A.ID < B.ID; });
        }
        FLists.push_back(std::move(List));
    }
}

TCalDAV::TCollection* TCalDAV::CollectionByID(std::int64_t ID) {
    for (TCollection& Collection : FCollections)
        if (Collection.ID == ID)
            return &Collection;
    return nullptr;
}

TCalDAV::TCollection* TCalDAV::LocateTask(std::int64_t ID, std::string& Key) {
    if (ID == 0)
        return nullptr;
    for (TCollection& Collection : FCollections)
        for (const auto& [ResourceKey, Resource] : Collection.Resources)
            if (Resource.IsTask && Resource.Task.ID == ID) {
                Key = ResourceKey;
                return &Collection;
            }
    return nullptr;
}

bool TCalDAV::Refresh(TDAVSession& Session, TCollection& Collection, const std::string& Key,
                      TWLResult& Result) {
    TResource& Resource = Collection.Resources.at(Key);
    if (!Resource.ETag.empty())
        return true;
    const THTTPAnswer Answer = Session.Request("GET", TDAVSession::Resolve(Collection.URL, Resource.Href),
                                               {"Accept: text/calendar"}, {});
    if (!Answer.Succeeded()) {
        Result.Code = Answer.ResultCode();
        Result.Text = FailureText(Answer);
        return false;
    }
    TResources Into;
    Take(Collection, Resource.Href, Answer.Header("ETag"), Answer.Body, Into);
    if (Into.count(Key) == 0 || !Into.at(Key).IsTask || Into.at(Key).ETag.empty()) {
        Result.Code = 900;
        Result.Text = "The task's resource " + Resource.Href + " cannot be read again";
        return false;
    }
    Into.at(Key).Task.ID = Resource.Task.ID;
    Resource = std::move(Into.at(Key));
    return true;
}

void TCalDAV::NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred, TWLResult& Result) {
    const std::unique_ptr<TDAVSession> Session = Connect("Init SSL: New Task", Result);
    if (!Session)
        return;
    Result.Process = "New Task";
    const TCollection* Collection = CollectionByID(aListID);
    if (!Collection) {
        Result.Code = 900;
        Result.Text = "No list with ID " + std::to_string(aListID);
        return;
    }
    const std::string UID = NewICalUID();
    const THTTPAnswer Answer =
        Session->Request("PUT", TDAVSession::Resolve(Collection->URL, UID + ".ics"),
                         {ICalType, "If-None-Match: *"}, NewICalTask(UID, aTitle, aStarred));
    if (!Answer.Succeeded()) {
        Result.Code = 900;
        Result.Text = FailureText(Answer);
        return;
    }
    SetSuccess(Result, "New Task", 201, TaskCreated);
}

void TCalDAV::Save(std::int64_t aTaskID, TWLResult& Result) {
    Result.Process = "Save";
    const TTask Record = FindTask(aTaskID);
    const std::unique_ptr<TDAVSession> Session = Connect("Init SSL: Save", Result);
    if (!Session)
        return;
    std::string Key;
    TCollection* From = LocateTask(Record.ID, Key);
    if (!From) {
        Result.Code = 900;
        Result.Text = "No task with ID " + std::to_string(aTaskID);
        return;
    }
    TCollection* To = Record.List == From->ID ? From : CollectionByID(Record.List);
    if (!To) {
        Result.Code = 900;
        Result.Text = "No list with ID " + std::to_string(Record.List);
        return;
    }
    if (!Refresh(*Session, *From, Key, Result))
        return;
    TResource& Resource = From->Resources.at(Key);
    std::optional<std::string> Edited;
    try {
        Edited = EditICalTask(Resource.Data, Record.Title, Record.Starred, Record.Completed);
    } catch (const std::runtime_error& Error) {
        Result.Code = 900;
        Result.Text = Error.what();
        return;
    }
    const std::string& Data = Edited ? *Edited : Resource.Data;
    const std::string OldURL = TDAVSession::Resolve(From->URL, Resource.Href);
    TResource Stored = Resource;
    if (To == From) {
        if (Edited) {
            const THTTPAnswer Answer =
                Session->Request("PUT", OldURL, {ICalType, ETagLine("If-Match", Resource.ETag)}, Data);
            if (!Answer.Succeeded()) {
                Result.Code = Answer.ResultCode();
                Result.Text = FailureText(Answer);
                return;
            }
            Stored.ETag = Answer.Header("ETag");
        }
    } else {
        // PUT into the new list, then DELETE from the old one; a copy left behind when the DELETE
        // is refused is removed again, so that the task never exists twice.
        const std::string NewURL = TDAVSession::Resolve(To->URL, LastSegment(OldURL));
        const THTTPAnswer Put = Session->Request("PUT", NewURL, {ICalType, "If-None-Match: *"}, Data);
        if (!Put.Succeeded()) {
            Result.Code = Put.ResultCode();
            Result.Text = FailureText(Put);
            return;
        }
        const THTTPAnswer Removed =
            Session->Request("DELETE", OldURL, {ETagLine("If-Match", Resource.ETag)}, {});
        if (!Removed.Succeeded()) {
            const std::string NewETag = Put.Header("ETag");
            std::vector<std::string> Condition;
            if (!NewETag.empty())
                Condition.push_back(ETagLine("If-Match", NewETag));
            const THTTPAnswer Undone = Session->Request("DELETE", NewURL, Condition, {});
            if (!Undone.Succeeded())
                WriteLog(LogFile(),
                         LogSafe("CalDAV: task " + std::to_string(Record.ID) + " is now in both \"" +
                                 From->Title + "\" and \"" + To->Title +
                                 "\": its copy could not be removed again (" + FailureText(Undone) + ")"));
            Result.Code = Removed.ResultCode();
            Result.Text = FailureText(Removed);
            return;
        }
        Stored.Href = NewURL;
        Stored.ETag = Put.Header("ETag");
    }
    Stored.Data = Data;
    if (TICalTask Task; ReadICalTask(Data, Task) == TICalKind::Task)
        Stored.Task.Revision = Task.Sequence;
    Stored.Task.Title = Record.Title;
    Stored.Task.Starred = Record.Starred;
    Stored.Task.Completed = Record.Completed;
    From->Resources.erase(Key);
    To->Resources.insert_or_assign(ResourceKey(*To, Stored.Href), Stored);
    for (TList& List : FLists) {
        if (List.ID != Record.List)
            continue;
        for (TTask& Task : List.Tasks)
            if (Task.ID == Record.ID)
                Task.Revision = Stored.Task.Revision;
    }
    SetSuccess(Result, "Save", 200, TaskSaved);
}

void TCalDAV::Delete(std::int64_t aTaskID, TWLResult& Result) {
    const TTask Record = FindTask(aTaskID);
    const std::unique_ptr<TDAVSession> Session = Connect("Init SSL: Delete", Result);
    if (!Session)
        return;
    Result.Process = "Delete";
    std::string Key;
    TCollection* Collection = LocateTask(Record.ID, Key);
    if (!Collection) {
        Result.Code = 900;
        Result.Text = "No task with ID " + std::to_string(aTaskID);
        return;
    }
    if (!Refresh(*Session, *Collection, Key, Result))
        return;
    const TResource& Resource = Collection->Resources.at(Key);
    const THTTPAnswer Answer =
        Session->Request("DELETE", TDAVSession::Resolve(Collection->URL, Resource.Href),
                         {ETagLine("If-Match", Resource.ETag)}, {});
    if (!Answer.Succeeded()) {
        Result.Code = Answer.ResultCode();
        Result.Text = FailureText(Answer);
        return;
    }
    Collection->Resources.erase(Key);
    SetSuccess(Result, "Delete", 204, TaskDeleted);
}

TWLResult TCalDAV::Sync() {
    TWLResult Result;
    Sync(Result);
    return Result;
}

TWLResult TCalDAV::NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred) {
    TWLResult Result;
    NewTask(aTitle, aListID, aStarred, Result);
    return Result;
}

TWLResult TCalDAV::Save(std::int64_t aTaskID) {
    TWLResult Result;
    Save(aTaskID, Result);
    return Result;
}

TWLResult TCalDAV::Delete(std::int64_t aTaskID) {
    TWLResult Result;
    Delete(aTaskID, Result);
    return Result;
}

TTask TCalDAV::FindTask(std::int64_t aTaskID) const {
    TTask Found;
    for (const TList& List : FLists)
        for (const TTask& Task : List.Tasks)
            if (Task.ID == aTaskID)
                Found = Task;
    return Found;
}

} // namespace kelvora
