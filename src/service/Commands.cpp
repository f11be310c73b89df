#include "service/Commands.h"

#include "service/Conversions.h"

#include <stdexcept>

namespace kelvora {

namespace {

const char* NoClient = "Wunderlist client not available";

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

TWunderlist& RequireClient(TCloudCache& cache) {
    TWunderlist* client = cache.Client();
    if (!client)
        throw std::runtime_error(NoClient);
    return *client;
}

std::shared_ptr<const TLists> RequireSnapshot(TCloudCache& cache) {
    if (!cache.HasClient())
        throw std::runtime_error(NoClient);
    return cache.Snapshot();
}

const char* BoolText(bool b) {
    return b ? "True" : "False";
}

} // namespace

std::string QuoteField(const std::string& Text) {
    std::string out = "'";
    for (char c : Text) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'";
}

std::string ListRow(const TList& List) {
    return QuoteField(std::to_string(List.ID)) + ";" + QuoteField(List.Title);
}

std::string TaskRow(const TTask& Task) {
    return QuoteField(std::to_string(Task.ID)) + ";" + QuoteField(Task.Title) + ";" +
           QuoteField(std::to_string(Task.List)) + ";" + QuoteField(BoolText(Task.Starred)) + ";" +
           QuoteField(BoolText(Task.Completed));
}

void TKelvoraCommands::Run(const std::string& Path, const TCommandRequest& Request,
                           std::vector<std::string>& Lines) {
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

void TKelvoraCommands::CmdSync(std::vector<std::string>& Lines) {
    auto lock = FCache.LockWriter();
    TWunderlist& client = RequireClient(FCache);
    TWLResult result;
    try {
        client.Sync(result);
    } catch (...) {
        FCache.Publish();
        throw;
    }
    FCache.Publish();
    Lines.push_back(result.Text);
}

void TKelvoraCommands::CmdLists(std::vector<std::string>& Lines) {
    const auto lists = RequireSnapshot(FCache);
    if (lists->empty()) {
        Lines.push_back("#Nothing found");
        return;
    }
    for (const TList& list : *lists)
        Lines.push_back(ListRow(list));
}

void TKelvoraCommands::CmdTasks(const TCommandRequest& Request, std::vector<std::string>& Lines) {
    const auto lists = RequireSnapshot(FCache);
    if (lists->empty()) {
        Lines.push_back("#Nothing found");
        return;
    }
    const std::vector<TParam> params = DecodedParams(Request);
    for (const TList& list : *lists) {
        for (const TTask& task : list.Tasks) {
            bool shown = true;
            for (const TParam& p : params) {
                if (p.Name == "ID")
                    shown = std::to_string(task.ID) == p.Value;
                else if (p.Name == "LIST")
                    shown = std::to_string(task.List) == p.Value;
                else if (p.Name == "COMPLETED")
                    shown = ParamToBool(p.Value) == task.Completed;
                if (!shown)
                    break;
            }
            if (shown)
                Lines.push_back(TaskRow(task));
        }
    }
}

void TKelvoraCommands::CmdAddTask(const TCommandRequest& Request, std::vector<std::string>& Lines) {
    if (Request.Params.empty()) {
        Lines.push_back("Routine needs parameters.");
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
        Lines.push_back("Parameters mismach.");
        return;
    }
    auto lock = FCache.LockWriter();
    TWunderlist& client = RequireClient(FCache);
    TWLResult result;
    client.NewTask(title, listID, false, result);
    Lines.push_back(result.Text);
}

void TKelvoraCommands::CmdDeleteTask(const TCommandRequest& Request, std::vector<std::string>& Lines) {
    if (Request.Params.size() != 1) {
        Lines.push_back("Parameter count mismatch");
        return;
    }
    // The HTTP layer's decoding only; the name is not looked at.
    const std::string& raw = Request.Params.front();
    const std::size_t eq = raw.find('=');
    const std::int64_t taskID = ParamToInt64(eq == std::string::npos ? raw : raw.substr(eq + 1));
    auto lock = FCache.LockWriter();
    TWunderlist& client = RequireClient(FCache);
    TWLResult result;
    client.Delete(taskID, result);
    Lines.push_back(result.Text);
}

void TKelvoraCommands::CmdEditTask(const TCommandRequest& Request, std::vector<std::string>& Lines) {
    if (Request.Params.empty()) {
        Lines.push_back("Routine needs parameters.");
        return;
    }
    const std::vector<TParam> params = DecodedParams(Request);
    const TParam* lastID = nullptr;
    for (const TParam& p : params)
        if (p.Name == "ID")
            lastID = &p;
    const std::int64_t taskID = lastID ? ParamToInt64(lastID->Value) : 0;
    if (taskID == 0) {
        Lines.push_back("ID not given.");
        return;
    }
    auto lock = FCache.LockWriter();
    TWunderlist& client = RequireClient(FCache);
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
            // Readers see the edited task while the cloud is asked, and the cloud's answer after.
            FCache.Publish();
            TWLResult result;
            try {
                client.Save(taskID, result);
            } catch (...) {
                FCache.Publish();
                throw;
            }
            FCache.Publish();
            Lines.push_back(result.Text);
        }
    }
    if (!found)
        Lines.push_back("ID not valid.");
}

} // namespace kelvora
