/*
 * Builds the plain-text answers of the command server. Every answer starts with the same frame
 * head. After it comes a fixed page (the alive page, help or cron help), the payload lines of a
 * cloud command, a 405 line or a 500 line. HTTPServerCommandAtHand answers only what needs no
 * waiting and otherwise returns false. HTTPServerCommandGet always leaves a complete answer and
 * turns any exception into a 500 that keeps the lines added before it. TAnswerLines writes CR
 * LF-ended lines into the response body. Fixed texts live in static storage and go into the body
 * by view, not by copy.
 */
#include "service/CommandFrame.h"

#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/KeyValue.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <array>
#include <exception>
#include <initializer_list>
#include <stdexcept>

namespace kelvora {

namespace {

// FormatHead puts these phrases after the numeric code in the status line, so each reads as a
// reason with the frame's prefix.
constexpr std::string_view ReasonOK = "Kelvora: 200 OK";
constexpr std::string_view ReasonMethodNotAllowed = "Kelvora: 405 Method Not Allowed";
constexpr std::string_view ReasonServerError = "Kelvora: 500 Internal Server Error";

// The frame's own lines of every answer, each ended by CR LF.
constexpr std::string_view HeadLines = "Kelvora\r\n\r\n---\r\n";
// A 500 log line quotes at most this much of the error's message; the conversions already cut
// what they quote from a request to QuotedChars, so this only bounds messages from elsewhere.
constexpr std::size_t MaxLoggedMessageChars = 1000;

// IsWriterCommandPath takes this list minus /Lists and /Tasks, so any path added here counts as a
// writer unless it is excluded there too.
constexpr std::array<std::string_view, 6> CloudCommandPaths = {"/Sync",    "/Lists",      "/Tasks",
                                                               "/AddTask", "/DeleteTask", "/EditTask"};

// Built once, on the first call. AppendFixed keeps only a view of the text, so the text must
// outlive every body that holds it; the function-local static does.
const std::string& HelpText() {
    // Each line of a help page is ended by CR LF; the frame adds one more after the whole page.
    static const std::string text = JoinLines({
        "",
        "",
        "Syntax: IP:Port/Command?Parameter1=Value1&Parameter2=Value2",
        "",
        "",
        "",
        "--  /Help",
        "Shows this help.",
        "",
        "",
        "--  /Sync",
        "Forces a manual sync with the cloud.",
        "",
        "",
        "--  /Lists",
        "Shows an overview of all lists and their attributes.",
        "",
        "",
        "--  /Tasks",
        "Shows an overview of all tasks and their attributes. It is possible to filter this list in "
        "URL-parameter syntax. Two or more filters may be combined. The filter options are:",
        "",
        "    id        - show the specified task only. (task id)",
        "    list      - show all tasks which belong to the defined list ID. (list id)",
        "    completed - show completed tasks. (true/false)",
        "",
        "",
        "--  /AddTask",
        "Add a new task. Both parameters are required. The title needs to be URL-encoded.",
        "",
        "    title     - specifies the shown title of the task. (string, URL-encoded)",
        "    list      - specifies to which list the task should belong. (list id)",
        "",
        "",
        "--  /EditTask",
        "Allows to modify a specified task. It is necessary to provide a valid id here. One or more "
        "parameter can be modified at once. The given title needs to be URL-encoded.",
        "",
        "    id        - ID of the taskt to modify. (task id)",
        "    title     - modifies the shown title. (string, URL-encoded)",
        "    position  - modifies the order of a list. (float)",
        "    list      - specifies to which list the task should belong. (list id)",
        "    starred   - is this task important? (true/false)",
        "    completed - is this task completed? (true/false)",
        "",
        "",
        "--  /DeleteTask",
        "Deletes the task with the given id.",
        "    id        - specifies the task to be deleted. (task id)",
    });
    return text;
}

// Built once, like HelpText, so AddFixedPage can hand out a view that stays valid.
const std::string& CronHelpText() {
    static const std::string text = JoinLines({
        "",
        "Simplified cron syntax as known from linux operating systems. Fields are separated by blank spaces. "
        "Note that seconds and years are not supported. Fields are: \"minutes\", \"hours\", \"days\", "
        "\"months\", \"weekdays\". Every field MUST be specified. Use * if you don't mind that field.",
        "",
        "",
        "",
        "--  fix value",
        "You can define a single value for a specific field. A single 7 in the minute field will cause a "
        "check whether the current time contains exact 7 minutes.",
        "",
        "",
        "--  enumeration (,)",
        "You can combine several values separated by commas. Important! Do not use blank spaces after "
        "commas! Use it like this: 12,16,40,56",
        "",
        "",
        "--  range (-)",
        "You can define ranges from value to value which will act like a long list with all values between "
        "start value and end value. Start and End value will be included in that list. 20-25 is equal to "
        "20,21,22,23,24,25",
        "",
        "",
        "--  modulo (/)",
        "You can use the modulo option which means devidable by value. So /10 minutes will be equal to "
        "0,10,20,30,40,50",
        "",
        "",
        "--  combine all this",
        "You can combine these options separated by commas. Important! Do not use blank spaces after commas! "
        "Using it like this 0-5,/10,8 in minutes field will be equal to 0,1,2,3,4,5,8,10,20,30,40,50",
        "",
        "",
        "--  weekdays",
        "the last field defines the weekdays. You can define it by value beginning with 1 for monday to 7 "
        "for sunday or by name e.g. Mo,Tu,We,Th,Fr,Sa,Su. German weekdays (Mo,Di,Mi,Do,Fr,Sa,So) are "
        "supported too. It's possible to define ranges here. a range like Mo-Fr will be fine.",
        "",
        "",
        "",
        "",
        "Exaples:",
        "0 * * * *",
        "   Every hour exact at 0 minutes on every single day of the year.",
        "10 12 * * *",
        "   Every day exactly at 12:10",
        "0 3,15 * * Mo",
        "   Every mondyday 03:00 and 15:00",
        "0,30 6,18 1 * *",
        "   Every first day of the month at 06:00, 06:30, 18:00 and 18:30",
        "/3 6 * 11 1",
        "   Every three minutes at 6 o'clock (which means ending at 7 o'clock) on every monday in november",
        "",
        "",
    });
    return text;
}

// The alive page does not change while the program runs: the version is read once.
const std::string& AliveText() {
    // The text is concatenated once. RunningVersionText is itself read only once, so later calls
    // change nothing.
    static const std::string text =
        "Yes, I'm awake and ready for up to anything.\r\n\r\n\r\nVersion: " + RunningVersionText();
    return text;
}

// The lines added so far stay in the body. Never throws: when even this answer cannot be made
// (memory exhausted), the three header lines alone go out with the 500 status.
void SetServerError(TCommandResponse& Response, std::string_view Message) noexcept {
    // The code is set outside the try, so the answer carries status 500 even if everything after
    // it fails.
    Response.Code = 500;
    try {
        Response.Reason = ReasonServerError;
        WriteLog(LogFile(), "Server Error: " + LogSafe(Message, MaxLoggedMessageChars));
        // The body is still empty when StartAnswer threw before appending the head, for example
        // while assigning the content type. This keeps the head first in every 500 body.
        if (Response.Body.Size() == 0)
            Response.Body.AppendFixed(HeadLines);
        // The line is added whole or not at all; a throw here falls to the catch below.
        TAnswerLines(Response.Body).Add(FormatLongTime(Clock().Now()) + " --- <Internal Server Error>");
    } catch (...) {
        // Drops the partial lines, so the fallback body is the head alone.
        Response.Body.Clear();
        try {
            Response.Body.AppendFixed(HeadLines);
        } catch (...) {
            // Not even these bytes: the status alone must do.
        }
    }
}

} // namespace

// Exact, case-sensitive match: "/tasks" gives false.
bool IsCloudCommandPath(std::string_view Path) {
    for (std::string_view command : CloudCommandPaths)
        if (Path == command)
            return true;
    return false;
}

bool IsWriterCommandPath(std::string_view Path) {
    // "/Sync" gives true, "/Tasks" gives false, and "/Help" gives false because it is not a cloud
    // path at all.
    return IsCloudCommandPath(Path) && Path != "/Lists" && Path != "/Tasks";
}

void TAnswerLines::Add(std::string_view Line) {
    // The view is captured, not the text; this holds because AddWritten calls the writer before it
    // returns.
    AddWritten([Line](std::string& Out) { Out += Line; });
}

void TAnswerLines::AddShared(std::shared_ptr<const std::string> Line) {
    // The shared text stays alive through the pointer the body keeps. The terminator goes in as a
    // separate static piece.
    FBody.AppendShared(std::move(Line));
    FBody.AppendFixed("\r\n");
}

void TAnswerLines::Reserve(std::size_t Bytes) {
    // Tail opens a new string piece when the last piece is shared or fixed. The reservation
    // therefore helps only the Add calls that follow with no such piece in between.
    std::string& out = FBody.Tail();
    out.reserve(out.size() + Bytes);
}

namespace {

// The alive page, /Help and /Cron, sent from where they lie with no copy per answer; false for
// every other path.
bool AddFixedPage(const std::string& Path, TResponseBody& Body) {
    // An empty path and "/" both give the alive page.
    if (Path.empty() || Path == "/")
        Body.AppendFixed(AliveText());
    else if (Path == "/Help")
        Body.AppendFixed(HelpText());
    else if (Path == "/Cron")
        Body.AppendFixed(CronHelpText());
    else
        return false;
    Body.AppendFixed("\r\n");
    return true;
}

void StartAnswer(TCommandResponse& Response) {
    // Clearing first lets a reused response start empty, so the head is always the first piece.
    Response.Body.Clear();
    Response.ContentType = "text/plain; charset=utf-8";
    Response.Body.AppendFixed(HeadLines);
}

} // namespace

bool HTTPServerCommandAtHand(const TCommandRequest& Request, TCommandResponse& Response,
                             TCloudCommands* Commands) {
    // The response is changed even when false is returned: head and content type are set, but the
    // code is not. The caller must therefore not send it as it stands.
    StartAnswer(Response);
    TAnswerLines lines(Response.Body);
    // Fixed pages are tried first. A cloud path is tried only with a client, and RunAtHand
    // returning false makes the whole call false.
    if (!AddFixedPage(Request.Path, Response.Body) &&
        !(Commands && IsCloudCommandPath(Request.Path) && Commands->RunAtHand(Request.Path, Request, lines)))
        return false;
    Response.Code = 200;
    Response.Reason = ReasonOK;
    return true;
}

void HTTPServerCommandGet(const TCommandRequest& Request, TCommandResponse& Response,
                          TCloudCommands* Commands) {
    const std::string& path = Request.Path;
    // This Clear is outside the try. If StartAnswer throws, SetServerError then finds an empty
    // body and adds the head itself.
    Response.Body.Clear();
    try {
        StartAnswer(Response);
        TAnswerLines lines(Response.Body);
        if (AddFixedPage(path, Response.Body)) {
            // The page is the whole answer.
        } else if (IsCloudCommandPath(path)) {
            // The message becomes e.what() in the catch below, so the 500 is logged with this
            // text.
            if (!Commands)
                throw std::runtime_error(std::string(NoClientText));
            Commands->Run(path, Request, lines);
        } else {
            // Any other path lands here, including a case variant such as "/help".
            lines.Add(FormatLongTime(Clock().Now()) + " --- <Method Not Allowed>");
            Response.Code = 405;
            Response.Reason = ReasonMethodNotAllowed;
            // The path comes from the request, so LogSafe cuts the quoted text to QuotedChars.
            WriteLog(LogFile(), "Method Not Allowed: " + LogSafe(path, QuotedChars));
            // Returning skips the 200 below, keeping the 405.
            return;
        }
        // Reached only after a fixed page or a command that returned normally.
        Response.Code = 200;
        Response.Reason = ReasonOK;
    } catch (const std::exception& e) {
        // Lines that Run added before throwing stay in the body, followed by the error line.
        SetServerError(Response, e.what());
    } catch (...) {
        SetServerError(Response, "Unknown error");
    }
}

const std::string& RunningVersionText() {
    // The executable's file is read on the first call only; later calls return the kept text.
    static const std::string version = GetFileVersionText(ExecutablePath());
    return version;
}

std::string DecodeParam(const std::string& RawBytes) {
    return SanitizeUtf8(RawBytes);
}

void SplitParam(const std::string& Decoded, std::string& Name, std::string& Value) {
    const auto pair = SplitKeyValue(Decoded);
    // Without a pair, "abc" gives Name "" and Value "abc".
    if (!pair) {
        Name.clear();
        Value = Decoded;
        return;
    }
    // "list=7" gives Name "LIST" and Value "7", so callers compare names in upper case.
    Name = UpperAscii(pair->first);
    Value = pair->second;
}

} // namespace kelvora
