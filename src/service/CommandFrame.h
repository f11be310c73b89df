#pragma once

#include "service/CommandServer.h"

#include <memory>
#include <string>
#include <string_view>

namespace kelvora {

// The payload lines of an answer, each ended by CR LF, written straight into its body. A line is
// added whole or not at all.
class TAnswerLines {
public:
    explicit TAnswerLines(TResponseBody& Body) : FBody(Body) {}

    void Add(std::string_view Line);
    // A line rendered once and shared by many answers; it is sent from where it lies.
    void AddShared(std::shared_ptr<const std::string> Line);
    // `Write(std::string& Out)` appends the text of one line to `Out`.
    template <class TWrite> void AddWritten(TWrite&& Write) {
        std::string& out = FBody.Tail();
        const std::size_t start = out.size();
        try {
            Write(out);
            out += "\r\n";
        } catch (...) {
            out.resize(start);
            throw;
        }
    }
    // Room for this many more bytes of lines, so that the body grows once.
    void Reserve(std::size_t Bytes);

private:
    TResponseBody& FBody;
};

// The commands that work on the cloud client: /Sync, /Lists, /Tasks, /AddTask, /DeleteTask and
// /EditTask. Run adds the payload lines of the command at `Path`; an error it raises becomes the
// 500 answer, keeping the lines added so far.
class TCloudCommands {
public:
    virtual ~TCloudCommands() = default;
    virtual void Run(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) = 0;
    // Adds the same lines as Run when they are at hand without waiting for anything (a lock, the
    // start, the rendering of a page) and tells whether it did; false leaves Lines as they were.
    virtual bool RunAtHand(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) {
        (void)Path;
        (void)Request;
        (void)Lines;
        return false;
    }
};

// The error of a cloud command while there is no client.
inline constexpr std::string_view NoClientText = "Wunderlist client not available";

// True for the six paths served by TCloudCommands (exact, letter case significant).
bool IsCloudCommandPath(std::string_view Path);
// True for those of them that use the client itself and so may wait for the cloud: /Sync,
// /AddTask, /DeleteTask and /EditTask.
bool IsWriterCommandPath(std::string_view Path);

// Answers one request: the alive page, /Help, /Cron, the cloud commands (through `Commands`;
// without a client they fail with the 500 answer), or 405 for any other path. Logs the 405 and
// 500 answers. Never throws.
// The answer of HTTPServerCommandGet when it is at hand without waiting: the fixed pages and the
// cloud commands whose RunAtHand gives it. False, with Response unspecified, when it is not.
bool HTTPServerCommandAtHand(const TCommandRequest& Request, TCommandResponse& Response,
                             TCloudCommands* Commands);

void HTTPServerCommandGet(const TCommandRequest& Request, TCommandResponse& Response,
                          TCloudCommands* Commands);

// The version text of the running program, read from its file at the first call and kept: a
// package upgrade may replace the file while the service runs. The service calls it at start.
const std::string& RunningVersionText();

// Reads the bytes of one request parameter as UTF-8; invalid sequences become U+FFFD.
std::string DecodeParam(const std::string& RawBytes);
// Splits a decoded parameter at its first "=" into the name, its letters a-z upper-cased, and the
// value. Without "=" the name is empty and the value is the whole text.
void SplitParam(const std::string& Decoded, std::string& Name, std::string& Value);

} // namespace kelvora
