#include "service/Commands.h"

#include "platform/KeyValue.h"
#include "service/Conversions.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kelvora {

namespace {

struct TParam {
    std::string Name;
    std::string Value;
};

// The handler's parameter step: UTF-8 decoding, then the split into upper-cased name and value.
std::vector<TParam> DecodedParams(const TCommandRequest& Request) {
    std::vector<TParam> params;
    params.reserve(Request.Params.size());
    for (const std::string& raw : Request.Params) {
        TParam p;
        SplitParam(DecodeParam(raw), p.Name, p.Value);
        params.push_back(std::move(p));
    }
    return params;
}

TCloudBackend& RequireClient(const TCloudCache::TWriter& Writer) {
    TCloudBackend* client = Writer.Client();
    if (!client)
        throw std::runtime_error(std::string(NoClientText));
    return *client;
}

// The largest page answered on the I/O thread; a socket takes it at once.
constexpr std::size_t AtHandMaxBytes = 16 * 1024;

// The rows of a whole page; a cache of lists without tasks has no row, not an empty one.
void AddPage(std::shared_ptr<const std::string> Rows, TAnswerLines& Lines) {
    if (!Rows->empty())
        Lines.AddShared(std::move(Rows));
}

std::shared_ptr<const TLists> RequireSnapshot(TCloudCache& Cache) {
    if (!Cache.HasClient())
        throw std::runtime_error(std::string(NoClientText));
    return Cache.Snapshot();
}

// The number whose decimal text is exactly `Text` (no sign but "-", no leading zeros), or nothing:
// the filters of /Tasks compare decimal text, and no such text matches any identifier.
std::optional<std::int64_t> DecimalTextOf(std::string_view Text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (ec != std::errc() || end != Text.data() + Text.size())
        return std::nullopt;
    char digits[24];
    const auto last = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    if (std::string_view(digits, static_cast<std::size_t>(last - digits)) != Text)
        return std::nullopt;
    return value;
}

// One filter of /Tasks, converted once.
struct TTaskFilter {
    enum TKind { fkID, fkList, fkCompleted };
    TKind Kind;
    std::optional<std::int64_t> Number; // fkID, fkList
    bool Completed;                     // fkCompleted

    bool Passes(const TTask& Task) const {
        switch (Kind) {
        case fkID:
            return Number == Task.ID;
        case fkList:
            return Number == Task.List;
        case fkCompleted:
            return Completed == Task.Completed;
        }
        return true;
    }
};

const char* BoolText(bool B) {
    return B ? "True" : "False";
}

// Rows are appended to one string: a /Tasks answer of the whole cache has a row per task, and a
// few temporary strings per row would cost more than the answer's bytes.
void AppendQuoted(std::string& Out, std::string_view Text) {
    Out += '\'';
    for (std::size_t quote; (quote = Text.find('\'')) != std::string_view::npos;
         Text.remove_prefix(quote + 1)) {
        Out.append(Text.data(), quote + 1);
        Out += '\'';
    }
    Out += Text;
    Out += '\'';
}

void AppendQuoted(std::string& Out, std::int64_t Number) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), Number).ptr;
    AppendQuoted(Out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void AppendListRow(std::string& Out, const TList& List) {
    AppendQuoted(Out, List.ID);
    Out += ';';
    AppendQuoted(Out, List.Title);
}

void AppendTaskRow(std::string& Out, const TTask& Task) {
    AppendQuoted(Out, Task.ID);
    Out += ';';
    AppendQuoted(Out, Task.Title);
    Out += ';';
    AppendQuoted(Out, Task.List);
    Out += ';';
    AppendQuoted(Out, BoolText(Task.Starred));
    Out += ';';
    AppendQuoted(Out, BoolText(Task.Completed));
}

// The rows joined by CR LF, without one after the last: the frame ends every line with it.
void RenderAllLists(const TLists& Lists, std::string& Rows) {
    for (const TList& list : Lists) {
        if (!Rows.empty())
            Rows += "\r\n";
        AppendListRow(Rows, list);
    }
}

// About the bytes of a task's row with its line end: its title and what a row adds to a title,
// so that a text sized by it grows at most once.
std::size_t RowBytesAbout(const TTask& Task) {
    return Task.Title.Size() + 48;
}

void RenderAllTasks(const TLists& Lists, std::string& Rows) {
    std::size_t bytes = 0;
    for (const TList& list : Lists)
        for (const TTask& task : list.Tasks)
            bytes += RowBytesAbout(task);
    Rows.reserve(bytes);
    for (const TList& list : Lists) {
        for (const TTask& task : list.Tasks) {
            if (!Rows.empty())
                Rows += "\r\n";
            AppendTaskRow(Rows, task);
        }
    }
}

} // namespace

std::string QuoteField(const std::string& Text) {
    std::string out;
    AppendQuoted(out, Text);
    return out;
}

std::string ListRow(const TList& List) {
    std::string out;
    AppendListRow(out, List);
    return out;
}

std::string TaskRow(const TTask& Task) {
    std::string out;
    AppendTaskRow(out, Task);
    return out;
}

std::shared_ptr<const std::string>
TKelvoraCommands::TRenderedRows::For(const std::shared_ptr<const TLists>& Lists) {
    std::lock_guard<std::mutex> guard(FLock);
    // A weak reference: an expired one never matches, even if a new cache reuses the address.
    if (!FRows || FSource.lock() != Lists) {
        auto rows = std::make_shared<std::string>();
        FRender(*Lists, *rows);
        FRows = std::move(rows);
        FSource = Lists;
    }
    return FRows;
}

std::shared_ptr<const std::string>
TKelvoraCommands::TRenderedRows::Rendered(const std::shared_ptr<const TLists>& Lists) {
    const std::unique_lock<std::mutex> guard(FLock, std::try_to_lock);
    if (!guard.owns_lock() || !FRows || FSource.lock() != Lists)
        return nullptr;
    return FRows;
}

TKelvoraCommands::TKelvoraCommands(TCloudCache& Cache)
    : FCache(Cache), FAllLists(RenderAllLists), FAllTasks(RenderAllTasks) {}

void TKelvoraCommands::Run(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) {
    FCache.WaitStarted();
    if (Path == "/Sync")
        CmdSync(Lines);
    else if (Path == "/Lists")
        CmdLists(Lines);
    else if (Path == "/Tasks")
        CmdTasks(Request, Lines);
    else if (Path == "/AddTask")
        CmdAddTask(Request, Lines);
    else if (Path == "/DeleteTask")
        CmdDeleteTask(Request, Lines);
    else if (Path == "/EditTask")
        CmdEditTask(Request, Lines);
}

bool TKelvoraCommands::RunAtHand(const std::string& Path, const TCommandRequest& Request,
                                 TAnswerLines& Lines) {
    const bool lists = Path == "/Lists";
    if (!(lists || (Path == "/Tasks" && Request.Params.empty())) || !FCache.Started() || !FCache.HasClient())
        return false;
    const auto snapshot = FCache.Snapshot();
    if (snapshot->empty()) {
        Lines.Add("#Nothing found");
        return true;
    }
    auto rows = (lists ? FAllLists : FAllTasks).Rendered(snapshot);
    // A large page goes from a handler thread: copying it into the socket would hold up every
    // other connection of the I/O thread.
    if (!rows || rows->size() > AtHandMaxBytes)
        return false;
    AddPage(std::move(rows), Lines);
    return true;
}

void TKelvoraCommands::CmdSync(TAnswerLines& Lines) {
    const auto writer = FCache.PublishingWriter();
    TWLResult result;
    RequireClient(writer).Sync(result);
    Lines.Add(result.Text);
}

void TKelvoraCommands::CmdLists(TAnswerLines& Lines) {
    const auto lists = RequireSnapshot(FCache);
    if (lists->empty()) {
        Lines.Add("#Nothing found");
        return;
    }
    AddPage(FAllLists.For(lists), Lines);
}

void TKelvoraCommands::CmdTasks(const TCommandRequest& Request, TAnswerLines& Lines) {
    const auto lists = RequireSnapshot(FCache);
    if (lists->empty()) {
        Lines.Add("#Nothing found");
        return;
    }
    if (Request.Params.empty()) {
        AddPage(FAllTasks.For(lists), Lines);
        return;
    }
    // Without any task no filter is ever tested, so not even a bad value fails.
    if (std::none_of(lists->begin(), lists->end(), [](const TList& List) { return !List.Tasks.empty(); }))
        return;
    // Every filter is converted before the first task is tested, so a bad value fails whatever
    // the order of the parameters and whatever the other filters match. Other names always pass
    // and are dropped here, so the walk costs nothing for them.
    std::vector<TTaskFilter> filters;
    for (const TParam& p : DecodedParams(Request)) {
        if (p.Name == "ID")
            filters.push_back({TTaskFilter::fkID, DecimalTextOf(p.Value), false});
        else if (p.Name == "LIST")
            filters.push_back({TTaskFilter::fkList, DecimalTextOf(p.Value), false});
        else if (p.Name == "COMPLETED")
            filters.push_back({TTaskFilter::fkCompleted, std::nullopt, ParamToBool(p.Value)});
    }
    // The matching rows are written straight into the answer, which is sized for them first.
    std::vector<const TTask*> matches;
    std::size_t bytes = 0;
    for (const TList& list : *lists)
        for (const TTask& task : list.Tasks)
            if (std::all_of(filters.begin(), filters.end(),
                            [&task](const TTaskFilter& F) { return F.Passes(task); })) {
                matches.push_back(&task);
                bytes += RowBytesAbout(task);
            }
    Lines.Reserve(bytes);
    for (const TTask* task : matches)
        Lines.AddWritten([task](std::string& Out) { AppendTaskRow(Out, *task); });
}

void TKelvoraCommands::CmdAddTask(const TCommandRequest& Request, TAnswerLines& Lines) {
    if (Request.Params.empty()) {
        Lines.Add("Routine needs parameters.");
        return;
    }
    std::string title;
    std::int64_t listID = 0;
    for (const TParam& p : DecodedParams(Request)) {
        if (p.Name == "TITLE")
            title = p.Value;
        else if (p.Name == "LIST")
            listID = ParamToInt64(p.Value);
    }
    if (title.empty() || listID == 0) {
        Lines.Add("Parameters mismach.");
        return;
    }
    const auto writer = FCache.Writer();
    TWLResult result;
    RequireClient(writer).NewTask(title, listID, false, result);
    Lines.Add(result.Text);
}

void TKelvoraCommands::CmdDeleteTask(const TCommandRequest& Request, TAnswerLines& Lines) {
    if (Request.Params.size() != 1) {
        Lines.Add("Parameter count mismatch");
        return;
    }
    // The HTTP layer's decoding only; the name is not looked at.
    const std::string& raw = Request.Params.front();
    const auto pair = SplitKeyValue(raw);
    const std::int64_t taskID = ParamToInt64(pair ? pair->second : raw);
    const auto writer = FCache.Writer();
    TWLResult result;
    RequireClient(writer).Delete(taskID, result);
    Lines.Add(result.Text);
}

void TKelvoraCommands::CmdEditTask(const TCommandRequest& Request, TAnswerLines& Lines) {
    if (Request.Params.empty()) {
        Lines.Add("Routine needs parameters.");
        return;
    }
    const std::vector<TParam> params = DecodedParams(Request);
    const TParam* lastID = nullptr;
    for (const TParam& p : params)
        if (p.Name == "ID")
            lastID = &p;
    const std::int64_t taskID = lastID ? ParamToInt64(lastID->Value) : 0;
    if (taskID == 0) {
        Lines.Add("ID not given.");
        return;
    }
    auto writer = FCache.PublishingWriter();
    TCloudBackend& client = RequireClient(writer);
    bool found = false;
    TLists& lists = client.Lists();
    for (std::size_t l = 0; l < lists.size(); ++l) {
        for (std::size_t t = 0; t < lists[l].Tasks.size(); ++t) {
            if (lists[l].Tasks[t].ID != taskID)
                continue;
            found = true;
            TTask edited = lists[l].Tasks[t];
            for (const TParam& p : params) {
                if (p.Name == "TITLE")
                    edited.Title = p.Value;
                else if (p.Name == "LIST")
                    edited.List = ParamToInt64(p.Value);
                else if (p.Name == "STARRED")
                    edited.Starred = ParamToBool(p.Value);
                else if (p.Name == "COMPLETED")
                    edited.Completed = ParamToBool(p.Value);
            }
            lists[l].Tasks[t] = edited;
            // Readers see the edited task while the cloud is asked, and the cloud's answer after
            // (the writer publishes when it ends).
            writer.Publish();
            TWLResult result;
            client.Save(taskID, result);
            Lines.Add(result.Text);
        }
    }
    if (!found)
        Lines.Add("ID not valid.");
}

} // namespace kelvora
