#pragma once

#include "service/CommandServer.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// The commands that work on the cloud client: /Sync, /Lists, /Tasks, /AddTask, /DeleteTask and
// /EditTask. Run adds the payload lines of the command at `Path`; an error it raises becomes the
// 500 answer, keeping the lines added so far.
class TCloudCommands {
public:
    virtual ~TCloudCommands() = default;
    virtual void Run(const std::string& Path, const TCommandRequest& Request,
                     std::vector<std::string>& Lines) = 0;
};

// True for the six paths served by TCloudCommands (exact, letter case significant).
bool IsCloudCommandPath(std::string_view Path);
// True for those of them that use the client itself and so may wait for the cloud: /Sync,
// /AddTask, /DeleteTask and /EditTask.
bool IsWriterCommandPath(std::string_view Path);

// Answers one request: the alive page, /Help, /Cron, the cloud commands (through `Commands`;
// without a client they fail with the 500 answer), or 405 for any other path. Logs the 405 and
// 500 answers. Never throws.
void HTTPServerCommandGet(const TCommandRequest& Request, TCommandResponse& Response,
                          TCloudCommands* Commands);

// The version text of the running program, read from its file at the first call and kept: a
// package upgrade may replace the file while the service runs. The service calls it at start.
const std::string& RunningVersionText();

// Reads the bytes of one request parameter as UTF-8; invalid sequences become U+FFFD.
std::string DecodeParam(const std::string& rawBytes);
// Splits a decoded parameter at its first "=" into the name, its letters a-z upper-cased, and the
// value. Without "=" the name is empty and the value is the whole text.
void SplitParam(const std::string& decoded, std::string& Name, std::string& Value);

} // namespace kelvora
