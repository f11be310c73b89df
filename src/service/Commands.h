#pragma once

#include "service/CloudCache.h"
#include "service/CommandFrame.h"

#include <string>
#include <vector>

namespace kelvora {

// The list and task commands: /Sync, /Lists, /Tasks, /AddTask, /DeleteTask and /EditTask.
class TKelvoraCommands : public TCloudCommands {
public:
    explicit TKelvoraCommands(TCloudCache& Cache) : FCache(Cache) {}
    void Run(const std::string& Path, const TCommandRequest& Request,
             std::vector<std::string>& Lines) override;

private:
    void CmdSync(std::vector<std::string>& Lines);
    void CmdLists(std::vector<std::string>& Lines);
    void CmdTasks(const TCommandRequest& Request, std::vector<std::string>& Lines);
    void CmdAddTask(const TCommandRequest& Request, std::vector<std::string>& Lines);
    void CmdDeleteTask(const TCommandRequest& Request, std::vector<std::string>& Lines);
    void CmdEditTask(const TCommandRequest& Request, std::vector<std::string>& Lines);

    TCloudCache& FCache;
};

// '...' with every single quote inside doubled.
std::string QuoteField(const std::string& Text);
std::string ListRow(const TList& List);
std::string TaskRow(const TTask& Task);

} // namespace kelvora
