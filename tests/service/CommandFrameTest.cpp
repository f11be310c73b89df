/*
 * Tests the command frame: the HTTP command server, the fixed pages it serves itself (alive page,
 * /Help, /Cron), the 405 and 500 answers together with the log lines they write, and how query and
 * form parameters are decoded before a cloud command sees them. FrameFixture runs a TCommandServer
 * whose handler is HTTPServerCommandGet, inside a sandbox and under a fixed clock, and sends raw
 * HTTP through Exchange. FCommands stays null, so cloud commands fail, until a test points it at a
 * TFakeCloudCommands, which echoes each decoded parameter as a NAME=value line. Log lines are read
 * back from LogFile() by splitting on CRLF.
 */
#include "service/CommandFrame.h"

#include "common/ClockScope.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace kelvora::test {
namespace {

// Every answer body begins with this head, both the fixed pages and the error answers.
const std::string Head = "Kelvora\r\n\r\n---\r\n";

// Compared byte for byte with the served page. HelpAndCronPagesByteForByte first asserts its line
// count, so an accidental edit of this literal shows up as a count mismatch.
const std::string HelpPage =
    "\r\n\r\n"
    "Syntax: IP:Port/Command?Parameter1=Value1&Parameter2=Value2\r\n"
    "\r\n\r\n\r\n"
    "--  /Help\r\n"
    "Shows this help.\r\n"
    "\r\n\r\n"
    "--  /Sync\r\n"
    "Forces a manual sync with the cloud.\r\n"
    "\r\n\r\n"
    "--  /Lists\r\n"
    "Shows an overview of all lists and their attributes.\r\n"
    "\r\n\r\n"
    "--  /Tasks\r\n"
    "Shows an overview of all tasks and their attributes. It is possible to filter this list in "
    "URL-parameter "
    "syntax. Two or more filters may be combined. The filter options are:\r\n"
    "\r\n"
    "    id        - show the specified task only. (task id)\r\n"
    "    list      - show all tasks which belong to the defined list ID. (list id)\r\n"
    "    completed - show completed tasks. (true/false)\r\n"
    "\r\n\r\n"
    "--  /AddTask\r\n"
    "Add a new task. Both parameters are required. The title needs to be URL-encoded.\r\n"
    "\r\n"
    "    title     - specifies the shown title of the task. (string, URL-encoded)\r\n"
    "    list      - specifies to which list the task should belong. (list id)\r\n"
    "\r\n\r\n"
    "--  /EditTask\r\n"
    "Allows to modify a specified task. It is necessary to provide a valid id here. One or more parameter "
    "can "
    "be modified at once. The given title needs to be URL-encoded.\r\n"
    "\r\n"
    "    id        - ID of the taskt to modify. (task id)\r\n"
    "    title     - modifies the shown title. (string, URL-encoded)\r\n"
    "    position  - modifies the order of a list. (float)\r\n"
    "    list      - specifies to which list the task should belong. (list id)\r\n"
    "    starred   - is this task important? (true/false)\r\n"
    "    completed - is this task completed? (true/false)\r\n"
    "\r\n\r\n"
    "--  /DeleteTask\r\n"
    "Deletes the task with the given id.\r\n"
    "    id        - specifies the task to be deleted. (task id)\r\n";

const std::string CronPage =
    "\r\n"
    "Simplified cron syntax as known from linux operating systems. Fields are separated by blank spaces. "
    "Note "
    "that seconds and years are not supported. Fields are: \"minutes\", \"hours\", \"days\", \"months\", "
    "\"weekdays\". Every field MUST be specified. Use * if you don't mind that field.\r\n"
    "\r\n\r\n\r\n"
    "--  fix value\r\n"
    "You can define a single value for a specific field. A single 7 in the minute field will cause a check "
    "whether the current time contains exact 7 minutes.\r\n"
    "\r\n\r\n"
    "--  enumeration (,)\r\n"
    "You can combine several values separated by commas. Important! Do not use blank spaces after commas! "
    "Use "
    "it like this: 12,16,40,56\r\n"
    "\r\n\r\n"
    "--  range (-)\r\n"
    "You can define ranges from value to value which will act like a long list with all values between start "
    "value and end value. Start and End value will be included in that list. 20-25 is equal to "
    "20,21,22,23,24,25\r\n"
    "\r\n\r\n"
    "--  modulo (/)\r\n"
    "You can use the modulo option which means devidable by value. So /10 minutes will be equal to "
    "0,10,20,30,40,50\r\n"
    "\r\n\r\n"
    "--  combine all this\r\n"
    "You can combine these options separated by commas. Important! Do not use blank spaces after commas! "
    "Using "
    "it like this 0-5,/10,8 in minutes field will be equal to 0,1,2,3,4,5,8,10,20,30,40,50\r\n"
    "\r\n\r\n"
    "--  weekdays\r\n"
    "the last field defines the weekdays. You can define it by value beginning with 1 for monday to 7 for "
    "sunday or by name e.g. Mo,Tu,We,Th,Fr,Sa,Su. German weekdays (Mo,Di,Mi,Do,Fr,Sa,So) are supported too. "
    "It's possible to define ranges here. a range like Mo-Fr will be fine.\r\n"
    "\r\n\r\n\r\n\r\n"
    "Exaples:\r\n"
    "0 * * * *\r\n"
    "   Every hour exact at 0 minutes on every single day of the year.\r\n"
    "10 12 * * *\r\n"
    "   Every day exactly at 12:10\r\n"
    "0 3,15 * * Mo\r\n"
    "   Every mondyday 03:00 and 15:00\r\n"
    "0,30 6,18 1 * *\r\n"
    "   Every first day of the month at 06:00, 06:30, 18:00 and 18:30\r\n"
    "/3 6 * 11 1\r\n"
    "   Every three minutes at 6 o'clock (which means ending at 7 o'clock) on every monday in november\r\n"
    "\r\n\r\n";

// Counts CRLF pairs only; a lone "\n" is not counted. The search resumes two bytes past each
// match, so "\r\n\r\n" counts as 2 and an empty text gives 0.
std::size_t CountLines(const std::string& Text) {
    std::size_t n = 0;
    for (std::size_t at = Text.find("\r\n"); at != std::string::npos; at = Text.find("\r\n", at + 2))
        ++n;
    return n;
}

// Content-Length is always the size of Body, even when WithBody is false. This matches a HEAD
// answer, which announces the GET body but sends none.
std::string Answer(int Code, const std::string& Reason, const std::string& Body, bool WithBody = true) {
    return "HTTP/1.1 " + std::to_string(Code) + " " + Reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(Body.size()) +
           "\r\nConnection: close\r\n\r\n" + (WithBody ? Body : "");
}

// If there is no CRLF, find gives npos and substr returns the whole text.
std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

// The payload is given without its final line break: Ok("x") expects the body Head + "x\r\n".
std::string Ok(const std::string& Payload) {
    return Answer(200, "Kelvora: 200 OK", Head + Payload + "\r\n");
}

// Records what reaches the cloud commands and answers with preset lines, or fails after them.
class TFakeCloudCommands : public TCloudCommands {
public:
    // Records the call under the lock because Run is called from the server's handler. Only after
    // all lines are added does it throw, so the failure tests can check that partial lines
    // survive.
    void Run(const std::string& Path, const TCommandRequest& Request, TAnswerLines& Lines) override {
        {
            std::lock_guard<std::mutex> guard(FLock);
            Calls.push_back(Path + " " + Request.Method);
        }
        // Each parameter goes through the same DecodeParam and SplitParam the frame exposes. The
        // lines therefore show what a real command would receive, in the order Request.Params
        // holds them.
        for (const std::string& raw : Request.Params) {
            std::string name;
            std::string value;
            SplitParam(DecodeParam(raw), name, value);
            Lines.Add(name + "=" + value);
        }
        for (const std::string& line : Extra)
            Lines.Add(line);
        // Failure is checked first, so a test must clear it before ThrowOther can reach the throw
        // of a non-standard value.
        if (!Failure.empty())
            throw std::runtime_error(Failure);
        if (ThrowOther)
            throw 42;
    }
    // Entries have the form "Path Method", for example "/AddTask HEAD". Tests read them only after
    // the request has been answered.
    std::vector<std::string> Calls;
    std::vector<std::string> Extra;
    std::string Failure;
    bool ThrowOther = false;

private:
    std::mutex FLock;
};

class FrameFixture : public ::testing::Test {
protected:
    // Port 0 lets the server choose its own port; Request reads the bound port back through
    // FServer.Port().
    FrameFixture() { FServer.Activate(0); }
    // The server is stopped before the fixture's members go away, so no handler can still read
    // FCommands during destruction.
    ~FrameFixture() override { FServer.Deactivate(); }
    // Sends a request with only a Host header and no body; the caller supplies the method and
    // target.
    std::string Request(const std::string& MethodAndTarget, const char* Host = "127.0.0.1") {
        return Exchange(Host, FServer.Port(), MethodAndTarget + " HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    }
    // A missing log file yields no lines, which is how the tests check that nothing was logged.
    // Trailing text without a final CRLF is not returned.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        if (!FileExists(LogFile()))
            return lines;
        const std::string text = ReadFileBytes(LogFile());
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    std::string LastLogLine() const {
        const auto lines = LogLines();
        return lines.empty() ? "(empty log)" : lines.back();
    }

    TSandbox FSandbox;
    // This time appears twice in the expected output: as "15:00:46 ---" in error bodies and as the
    // full date stamp in log lines.
    TClockScope FClock{MakeDateTime(2026, 12, 14, 15, 0, 46)};
    // Declared before FServer, so it is already null when the server starts. The handler lambda
    // reads it on each request, so a test may assign it after construction.
    TCloudCommands* FCommands = nullptr;
    TCommandServer FServer{
        [this](const TCommandRequest& Rq, TCommandResponse& Rs) { HTTPServerCommandGet(Rq, Rs, FCommands); }};
};

TEST_F(FrameFixture, AlivePageOnBothAddressFamilies) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(Request("GET /", host), "HTTP/1.1 200 Kelvora: 200 OK\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Content-Length: 83\r\n"
                                          "Connection: close\r\n"
                                          "\r\n"
                                          "Kelvora\r\n"
                                          "\r\n"
                                          "---\r\n"
                                          "Yes, I'm awake and ready for up to anything.\r\n"
                                          "\r\n"
                                          "\r\n"
                                          "Version: 1.2.11\r\n");
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(FrameFixture, HelpAndCronPagesByteForByte) {
    // Guards the literals above before they are used as expected pages.
    ASSERT_EQ(CountLines(HelpPage), 47u);
    ASSERT_EQ(CountLines(CronPage), 44u);
    EXPECT_EQ(Request("GET /Help"), Ok(HelpPage));
    EXPECT_EQ(Request("GET /Cron"), Ok(CronPage));
    // The fixed pages ignore parameters and the method.
    EXPECT_EQ(Request("GET /Help?x=1&y"), Ok(HelpPage));
    // Even POST with a query string gets the cron page.
    EXPECT_EQ(Request("POST /Cron?x=1"), Ok(CronPage));
    // HEAD announces the length of the body GET would send.
    EXPECT_EQ(Request("HEAD /Help"), Answer(200, "Kelvora: 200 OK", Head + HelpPage + "\r\n", false));
    EXPECT_TRUE(LogLines().empty());
}

// The path is percent-decoded before it is matched ("%48" becomes "H", "%72" becomes "r"), and the
// query is ignored. "/?x=1" is still the alive page.
TEST_F(FrameFixture, PathsMatchExactlyAfterDecoding) {
    const struct {
        const char* Target;
        std::string Payload;
    } pages[] = {
        {"/", "Yes, I'm awake and ready for up to anything.\r\n\r\n\r\nVersion: 1.2.11"},
        {"/?x=1", "Yes, I'm awake and ready for up to anything.\r\n\r\n\r\nVersion: 1.2.11"},
        {"/%48elp", HelpPage},
        {"/C%72on?x", CronPage},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.Target);
        EXPECT_EQ(Request(std::string("GET ") + page.Target), Ok(page.Payload));
    }
}

// Matching is exact and case-sensitive, so "/help", "/HELP" and "/Help/" are all refused. The log
// records the decoded path without its query: in "/a%20b+c", "%20" becomes a space while "+" stays
// as it is.
TEST_F(FrameFixture, UnrecognisedPathsAnswer405AndAreLogged) {
    EXPECT_EQ(Request("GET /help"),
              Answer(405, "Kelvora: 405 Method Not Allowed", Head + "15:00:46 --- <Method Not Allowed>\r\n"));
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Method Not Allowed: /help");

    const struct {
        const char* Target;
        const char* Logged;
    } cases[] = {
        {"/Help/", "/Help/"},   {"/HELP", "/HELP"},       {"/Tasks/", "/Tasks/"},
        {"/cron", "/cron"},     {"/Sync/x?y", "/Sync/x"}, {"//", "//"},
        {"/a%20b+c", "/a b+c"}, {"/x?Help", "/x"},        {"/%C3%A4", "/\xE4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        EXPECT_EQ(
            Request(std::string("GET ") + c.Target),
            Answer(405, "Kelvora: 405 Method Not Allowed", Head + "15:00:46 --- <Method Not Allowed>\r\n"));
        // The log is written in the ANSI code page (Windows-1252 in the tests).
        EXPECT_EQ(LastLogLine(), std::string("14.12.2026 15:00:46 ->   Method Not Allowed: ") + c.Logged);
    }
}

// The encoded CR and LF stay in percent form in the log while "%20" and "%3E" are decoded, so the
// request produces exactly one log line and no fake "Service stopped" entry.
TEST_F(FrameFixture, AClientCannotForgeLogLines) {
    Request("GET /x%0D%0A14.12.2026%2015:00:46%20-%3E%20%20%20Service%20stopped%0Ay");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "14.12.2026 15:00:46 ->   Method Not Allowed: /x%0D%0A14.12.2026 15:00:46 ->   "
                        "Service stopped%0Ay");
}

// With FCommands null, each cloud command answers 500 and logs one line: the first request plus
// five more paths gives 6 lines.
TEST_F(FrameFixture, CloudCommandsWithoutClientAnswer500) {
    EXPECT_EQ(Request("GET /Tasks?list=4711"), Answer(500, "Kelvora: 500 Internal Server Error",
                                                      Head + "15:00:46 --- <Internal Server Error>\r\n"));
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Server Error: Wunderlist client not available");
    for (const char* path : {"/Sync", "/Lists", "/AddTask", "/DeleteTask", "/EditTask"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(StatusLineOf(Request(std::string("GET ") + path)),
                  "HTTP/1.1 500 Kelvora: 500 Internal Server Error");
    }
    EXPECT_EQ(LogLines().size(), 6u);
}

// The fake's line reaches the body unchanged, multibyte UTF-8 included, and a successful command
// writes nothing to the log.
TEST_F(FrameFixture, CloudCommandsAddTheirLinesInUtf8) {
    TFakeCloudCommands commands;
    FCommands = &commands;
    commands.Extra = {"'1';'K\xC3\xA4se';'4711';'False';'False'"};
    for (const char* path : {"/Sync", "/Lists", "/Tasks", "/AddTask", "/DeleteTask", "/EditTask"})
        EXPECT_EQ(Request(std::string("GET ") + path), Ok("'1';'K\xC3\xA4se';'4711';'False';'False'"));
    EXPECT_EQ(commands.Calls, (std::vector<std::string>{"/Sync GET", "/Lists GET", "/Tasks GET",
                                                        "/AddTask GET", "/DeleteTask GET", "/EditTask GET"}));
    EXPECT_TRUE(LogLines().empty());
}

// HEAD still runs the command, recorded with method HEAD. Parameter names come back upper-cased
// (TITLE, LIST).
TEST_F(FrameFixture, HeadRunsTheCommandButSendsNoBody) {
    TFakeCloudCommands commands;
    FCommands = &commands;
    EXPECT_EQ(Request("HEAD /AddTask?title=Milk&list=4711"),
              Answer(200, "Kelvora: 200 OK", Head + "TITLE=Milk\r\nLIST=4711\r\n", false));
    EXPECT_EQ(commands.Calls, std::vector<std::string>{"/AddTask HEAD"});
}

// In parameters '+' becomes a space, unlike in the path. A lone byte that is not valid UTF-8, such
// as "%DC", becomes the UTF-8 replacement character. In the POST case the form-body parameters
// appear before the query's id=7.
TEST_F(FrameFixture, ParametersArriveAsTheTextTheClientEncoded) {
    TFakeCloudCommands commands;
    FCommands = &commands;
    EXPECT_EQ(Request("GET /AddTask?title=%C3%9Cbung+f%C3%BCr+alle&list=4711"),
              Ok("TITLE=\xC3\x9C"
                 "bung f\xC3\xBCr alle\r\nLIST=4711"));
    EXPECT_EQ(Request("GET /AddTask?title=%DCbung"), Ok("TITLE=\xEF\xBF\xBD"
                                                        "bung"));
    const std::string form = "title=K%C3%A4se&list=1";
    EXPECT_EQ(Exchange("::1", FServer.Port(),
                       "POST /EditTask?id=7 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form),
              Ok("TITLE=K\xC3\xA4se\r\nLIST=1\r\nID=7"));
}

// The lines added before the throw stay in the body, followed by the timed error line. The
// exception's message goes to the log.
TEST_F(FrameFixture, AFailingCommandKeepsItsLinesAndAnswers500) {
    TFakeCloudCommands commands;
    FCommands = &commands;
    commands.Extra = {"partial"};
    commands.Failure = "'abc' is not a valid integer value";
    EXPECT_EQ(Request("GET /Tasks?id=abc"),
              Answer(500, "Kelvora: 500 Internal Server Error",
                     Head + "ID=abc\r\npartial\r\n15:00:46 --- <Internal Server Error>\r\n"));
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Server Error: 'abc' is not a valid integer value");

    commands.Failure.clear();
    commands.ThrowOther = true;
    EXPECT_EQ(StatusLineOf(Request("GET /Lists")), "HTTP/1.1 500 Kelvora: 500 Internal Server Error");
    // A thrown value that is not a standard exception is logged as "Unknown error".
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Server Error: Unknown error");
}

// SplitParam splits at the first '=': with no '=', the name is empty and the whole text is the
// value. Only ASCII letters of the name are upper-cased, so multibyte characters are kept. Percent
// escapes are not decoded at this stage, so "%41" stays as it is.
TEST(CommandParams, DecodeAndSplit) {
    const struct {
        std::string Raw;
        const char* Name;
        const char* Value;
    } cases[] = {
        {"title=\xC3\x9C"
         "bung",
         "TITLE",
         "\xC3\x9C"
         "bung"},
        {"title=\xDC"
         "bung",
         "TITLE",
         "\xEF\xBF\xBD"
         "bung"},
        {"t=\xC3", "T", "\xEF\xBF\xBD"},
        {"t=\xC0\xAF", "T", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"t=\xED\xA0\x80", "T", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"t=\xF0\x9F\x98\x80", "T", "\xF0\x9F\x98\x80"},
        {"Completed=true", "COMPLETED", "true"},
        {"l\xC3\xA4st=1", "L\xC3\xA4ST", "1"},
        {"a=b=c", "A", "b=c"},
        {"=v", "", "v"},
        {"name=", "NAME", ""},
        {"noequals", "", "noequals"},
        {"", "", ""},
        {"Id=%41", "ID", "%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Raw);
        // The "stale" presets show that both outputs are overwritten in every case, including
        // empty input.
        std::string name = "stale";
        std::string value = "stale";
        SplitParam(DecodeParam(c.Raw), name, value);
        EXPECT_EQ(name, c.Name);
        EXPECT_EQ(value, c.Value);
    }
}

// A command that fails while writing a line leaves none of it in the answer, and the lines before
// it whole, shared ones included.
TEST(AnswerLines, ALineIsAddedWholeOrNotAtAll) {
    // A callback passed to AddWritten that throws leaves none of its partial text in the body; the
    // lines added before it, the shared one included, stay whole.
    TResponseBody body;
    TAnswerLines lines(body);
    lines.Add("first");
    lines.AddShared(std::make_shared<const std::string>("shared"));
    lines.AddWritten([](std::string& Out) { Out += "written"; });
    EXPECT_THROW(lines.AddWritten([](std::string& out) {
        out += "half a row";
        throw std::runtime_error("out of memory");
    }),
                 std::runtime_error);
    lines.Add("last");
    EXPECT_EQ(body.Text(), "first\r\nshared\r\nwritten\r\nlast\r\n");
    // Size stays in step with the text even after the discarded write.
    EXPECT_EQ(body.Size(), body.Text().size());
}

// The fixed pages are at hand, the same bytes as from a handler thread; a path that would be
// refused, or a cloud command that is not at hand, is left to the handler, which logs what it must.
TEST(CommandAtHand, FixedPagesOnlyAndNothingLogged) {
    // The sandbox places LogFile() inside it, so the final check covers only this test.
    TSandbox box;
    TFakeCloudCommands commands;
    for (const char* path : {"", "/", "/Help", "/Cron"}) {
        SCOPED_TRACE(path);
        TCommandRequest request;
        request.Method = "GET";
        request.Path = path;
        TCommandResponse atHand;
        // For these four paths the response is ready without a handler thread, and it must match
        // HTTPServerCommandGet field by field.
        ASSERT_TRUE(HTTPServerCommandAtHand(request, atHand, &commands));
        TCommandResponse handled;
        HTTPServerCommandGet(request, handled, &commands);
        EXPECT_EQ(atHand.Code, handled.Code);
        EXPECT_EQ(atHand.Reason, handled.Reason);
        EXPECT_EQ(atHand.ContentType, handled.ContentType);
        EXPECT_EQ(atHand.Body.Text(), handled.Body.Text());
    }
    for (const char* path : {"/Lists", "/Tasks", "/Sync", "/Nothing"}) {
        SCOPED_TRACE(path);
        TCommandRequest request;
        request.Method = "GET";
        request.Path = path;
        TCommandResponse response;
        EXPECT_FALSE(HTTPServerCommandAtHand(request, response, &commands));
        // Cloud paths and unknown paths are declined both with and without a commands object, so
        // the handler does the refusing and the logging.
        EXPECT_FALSE(HTTPServerCommandAtHand(request, response, nullptr));
    }
    // Answering at hand never calls Run.
    EXPECT_TRUE(commands.Calls.empty());
    EXPECT_FALSE(FileExists(LogFile()));
}

// Called directly, an empty path gets the alive page. A null commands pointer is enough here
// because that page uses no cloud command.
TEST(CommandParams, HandlerCalledDirectlyAnswersTheEmptyPathWithTheAlivePage) {
    TSandbox sandbox;
    TCommandRequest request;
    request.Method = "GET";
    TCommandResponse response;
    HTTPServerCommandGet(request, response, nullptr);
    EXPECT_EQ(response.Code, 200);
    EXPECT_EQ(response.Reason, "Kelvora: 200 OK");
    EXPECT_EQ(response.ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(response.Body.Text(),
              Head + "Yes, I'm awake and ready for up to anything.\r\n\r\n\r\nVersion: 1.2.11\r\n");
}

} // namespace
} // namespace kelvora::test
