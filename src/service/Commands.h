#pragma once

#include "service/CloudCache.h"
#include "service/CommandFrame.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora {

// The list and task commands: /Sync, /Lists, /Tasks, /AddTask, /DeleteTask and /EditTask.
class TKelvoraCommands : public TCloudCommands {
public:
    explicit TKelvoraCommands(TCloudCache& Cache);
    void Run(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) override;
    // /Lists and /Tasks without parameters once the start is over and their page, a small one, is
    // rendered for the published cache.
    bool RunAtHand(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) override;

private:
    void CmdSync(TAnswerLines& Lines);
    void CmdLists(TAnswerLines& Lines);
    void CmdTasks(const TCommandRequest& Request, TAnswerLines& Lines);
    void CmdAddTask(const TCommandRequest& Request, TAnswerLines& Lines);
    void CmdDeleteTask(const TCommandRequest& Request, TAnswerLines& Lines);
    void CmdEditTask(const TCommandRequest& Request, TAnswerLines& Lines);

    // The rows of /Lists and of /Tasks without parameters, rendered once per published cache and
    // sent from there to every reader of that cache.
    class TRenderedRows {
    public:
        using TRender = void (*)(const TLists& Lists, std::string& Rows);
        explicit TRenderedRows(TRender Render) : FRender(Render) {}
        std::shared_ptr<const std::string> For(const std::shared_ptr<const TLists>& Lists);
        // The rows of `Lists` when they are rendered already and nobody renders just now, else null.
        std::shared_ptr<const std::string> Rendered(const std::shared_ptr<const TLists>& Lists);

    private:
        const TRender FRender;
        std::mutex FLock;
        std::weak_ptr<const TLists> FSource;
        std::shared_ptr<const std::string> FRows;
    };

    TCloudCache& FCache;
    TRenderedRows FAllLists;
    TRenderedRows FAllTasks;
};

// '...' with every single quote inside doubled.
std::string QuoteField(const std::string& Text);
std::string ListRow(const TList& List);
std::string TaskRow(const TTask& Task);

} // namespace kelvora
