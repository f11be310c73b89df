#include "service/KelvoraService.h"

#include "common/ChildProcess.h"
#include "common/ClockScope.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

std::string SettingsText(std::int64_t Port) {
    return "[Wunderlist]\r\nPort=" + std::to_string(Port) + "\r\nLogSize=14\r\n[Purgelot]\r\nMode=7\r\n";
}

std::vector<std::string> LogLinesOf(const std::string& Path) {
    std::vector<std::string> lines;
    const std::string text = FileExists(Path) ? ReadFileBytes(Path) : std::string();
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string LastLogLine() {
    const auto lines = LogLinesOf(LogFile());
    return lines.empty() ? "(empty log)" : lines.back();
}

std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

const std::string AliveRequest = "GET / HTTP/1.1\r\nHost: kelvora\r\n\r\n";

class ServiceFixture : public ::testing::Test {
protected:
    TSandbox FSandbox;
    TClockScope FClock{MakeDateTime(2026, 12, 14, 15, 0, 46)};
};

TEST_F(ServiceFixture, StartLogsCutsTheLogAndListensOnPort) {
    const std::uint16_t port = FreePort();
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
    FSandbox.WriteFile("data/Kelvora.log", "20.11.2026 10:00:00 ->   too old\r\n"
                                           "01.12.2026 10:00:00 ->   recent\r\n"
                                           "no stamp\r\n");
    boost::asio::io_context loop;
    TKelvoraService service(loop);
    service.ServiceStart();
    EXPECT_EQ(service.Settings().Port, port);
    EXPECT_EQ(service.Settings().LogSize, 14);
    // The record starts zeroed, so an unknown cleaner mode leaves it off.
    EXPECT_EQ(service.Settings().CleanerMode, cmOff);
    EXPECT_EQ(service.ServerPort(), port);
    // Without a "Cloud" section the client's token exchange gets no answer.
    EXPECT_EQ(LogLinesOf(LogFile()), (std::vector<std::string>{"01.12.2026 10:00:00 ->   recent",
                                                               "14.12.2026 15:00:46 ->   Service started",
                                                               "14.12.2026 15:00:46 ->   Authentication: "}));
    EXPECT_FALSE(service.SyncTimerEnabled());
    EXPECT_FALSE(service.CleanerTimerEnabled());
    EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK");
    EXPECT_EQ(StatusLineOf(Exchange("::1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK");

    service.ServiceStop();
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Service stopped");
    EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
}

TEST_F(ServiceFixture, APortInUseFailsTheStartAfterTheStartLine) {
    TPortBlocker blocker;
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(blocker.Port()));
    boost::asio::io_context loop;
    TKelvoraService service(loop);
    try {
        service.ServiceStart();
        FAIL() << "the start succeeded on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot listen on port " + std::to_string(blocker.Port()) + ": Address already in use");
    }
    EXPECT_EQ(LastLogLine(), "14.12.2026 15:00:46 ->   Service started");
}

// A log that cannot be cut (here a folder in its place) does not keep the service from running.
TEST_F(ServiceFixture, AFailedLogCutDoesNotFailTheStart) {
    const std::uint16_t port = FreePort();
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
    ASSERT_TRUE(ForceDirectories(LogFile()));
    boost::asio::io_context loop;
    TKelvoraService service(loop);
    service.ServiceStart();
    EXPECT_EQ(service.ServerPort(), port);
    EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK");
    service.ServiceStop();
}

// The service face of the real program: data folder from the environment, settings from there.
class ServiceProcess : public ::testing::Test {
protected:
    std::map<std::string, std::string> Environment() const {
        return {{"KELVORA_DATA_DIR", FSandbox.DataDir()}};
    }
    // The answer to the request once the started service answers it with 200, or its last answer
    // after 10 s.
    static std::string AnswerOnceUp(std::uint16_t Port, const std::string& Request = AliveRequest) {
        std::string answer;
        for (int attempt = 0; attempt < 200 && StatusLineOf(answer) != "HTTP/1.1 200 Kelvora: 200 OK";
             ++attempt) {
            std::this_thread::sleep_for(50ms);
            answer = Exchange("127.0.0.1", Port, Request);
        }
        return answer;
    }
    TSandbox FSandbox;
};

TEST_F(ServiceProcess, RunsUntilAStopSignalThenLogsTheStopAndExitsZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::uint16_t port = FreePort();
        FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
        TChildProcess service({KELVORA_EXE}, Environment());
        const std::string answer = AnswerOnceUp(port);
        EXPECT_EQ(StatusLineOf(answer), "HTTP/1.1 200 Kelvora: 200 OK");
        EXPECT_NE(answer.find("Version: 1.2.11\r\n"), std::string::npos);
        service.Signal(signal);
        EXPECT_EQ(service.Wait(20s), 0);
        const auto lines = LogLinesOf(LogFile());
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines[lines.size() - 3].ends_with(" ->   Service started"));
        EXPECT_TRUE(lines.back().ends_with(" ->   Service stopped"));
        EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
    }
}

TEST_F(ServiceProcess, APortInUseEndsTheStartWithAMessageAndANonZeroExit) {
    TPortBlocker blocker;
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(blocker.Port()));
    // Standard error joins standard output so the message can be read.
    const TRunResult result =
        RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>&1", KELVORA_EXE}, Environment(), {}, 60s);
    EXPECT_EQ(result.Exit, 1);
    EXPECT_EQ(result.Out, "kelvora: cannot start the service: Cannot listen on port " +
                              std::to_string(blocker.Port()) + ": Address already in use\n");
    EXPECT_TRUE(LastLogLine().ends_with(" ->   Service started"));
}

// Only -C and -CONSOLE, in any letter case, ask for the console; every other argument leaves the
// service, which here fails its start on a port in use.
TEST_F(ServiceProcess, OnlyTheConsoleSwitchesLeaveTheServiceFace) {
    TPortBlocker blocker;
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(blocker.Port()));
    const std::string serviceFailure = "kelvora: cannot start the service: Cannot listen on port " +
                                       std::to_string(blocker.Port()) + ": Address already in use\n";
    for (const char* arg : {"/C", "--C", "-CON", "-CONSOLE-", "C", "-c ", "x"}) {
        SCOPED_TRACE(arg);
        const TRunResult result = RunProgram({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", KELVORA_EXE, arg},
                                             Environment(), {}, 60s);
        EXPECT_EQ(result.Exit, 1);
        EXPECT_EQ(result.Out, serviceFailure);
    }
#ifdef KELVORA_WITH_CONSOLE
    GTEST_SKIP() << "this build has the console";
#else
    // Without a console every spelling of the switch, among other arguments too, says so and
    // ends with 2; nothing claims in the log that a console was called.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-C"}, {"-console"}, {"x", "-c", "y"}, {"-Console", "-C"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KELVORA_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        const TRunResult result = RunProgram(argv, Environment(), {}, 60s);
        EXPECT_EQ(result.Exit, 2);
        EXPECT_EQ(result.Out, "kelvora: this build has no configuration console; use kelvoractl on servers "
                              "without a desktop.\n");
    }
    for (const std::string& line : LogLinesOf(LogFile()))
        EXPECT_FALSE(line.ends_with("Console called")) << line;
#endif
}

// The alive page shows the version of the program that was started, also after its file was
// replaced (a package upgrade) before anybody asked for the page.
TEST_F(ServiceProcess, TheAlivePageKeepsTheVersionAfterTheProgramFileIsReplaced) {
    FSandbox.WriteFile("bin/kelvora", ReadFileBytes(KELVORA_EXE));
    ASSERT_EQ(::chmod(FSandbox.Path("bin/kelvora").c_str(), 0755), 0);
    const std::uint16_t port = FreePort();
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
    TChildProcess service({FSandbox.Path("bin/kelvora")}, Environment());
    const std::string help = AnswerOnceUp(port, "GET /Help HTTP/1.1\r\n\r\n");
    ASSERT_EQ(StatusLineOf(help), "HTTP/1.1 200 Kelvora: 200 OK");
    // The upgrade writes the new file beside the old one and renames it over it.
    FSandbox.WriteFile("bin/kelvora.new", ReadFileBytes(KELVORA_EXE));
    ASSERT_EQ(::rename(FSandbox.Path("bin/kelvora.new").c_str(), FSandbox.Path("bin/kelvora").c_str()), 0);
    EXPECT_NE(Exchange("127.0.0.1", port, AliveRequest).find("\r\nVersion: 1.2.11\r\n"), std::string::npos);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(20s), 0);
}

// The real program keeps its bounds for slow clients: a request must be complete 30 s after its
// connection came, and one address holds at most 512 connections, its newest pushing out its
// oldest; others are served meanwhile.
TEST_F(ServiceProcess, TheServiceBoundsSlowClients) {
    const std::uint16_t port = FreePort();
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
    TChildProcess service({KELVORA_EXE}, Environment());
    const std::string answer = AnswerOnceUp(port);
    ASSERT_EQ(StatusLineOf(answer), "HTTP/1.1 200 Kelvora: 200 OK");
    const auto started = std::chrono::steady_clock::now();
    TRawConnection trickler("127.0.0.1", port, "127.0.0.3");
    ASSERT_TRUE(trickler.Send("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 1000\r\n\r\na="));

    std::vector<std::unique_ptr<TRawConnection>> idle;
    for (int i = 0; i < 512; ++i) {
        idle.push_back(std::make_unique<TRawConnection>("127.0.0.1", port, "127.0.0.2"));
        ASSERT_TRUE(idle.back()->Connected());
    }
    EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest, "127.0.0.2")),
              "HTTP/1.1 200 Kelvora: 200 OK");
    EXPECT_TRUE(idle[0]->WaitForClose(10s)) << "the 513th connection pushes out the first";
    EXPECT_FALSE(idle[1]->WaitForClose(0ms));

    // One byte of the body a second, each well within any idle time-out.
    bool cut = false;
    auto cutAfter = std::chrono::steady_clock::duration::zero();
    while (!cut && std::chrono::steady_clock::now() - started < 120s) {
        trickler.Send("x");
        cut = trickler.WaitForClose(1s);
        cutAfter = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK");
    }
    EXPECT_TRUE(cut);
    EXPECT_GE(cutAfter, 29s) << "cut before its 30 s were over";
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(20s), 0);
}

// A thousand clients from eight other loopback addresses each trickle a request header, a byte a
// second, well within any idle time-out: meanwhile IP-Symcon's address keeps getting answers, no
// trickler is pushed out (no address reaches its bound), and each is cut at the deadline of its
// request, not before.
TEST_F(ServiceProcess, IPSymconIsAnsweredWhileAThousandClientsTrickleFromOtherAddresses) {
    constexpr int Tricklers = 1000;
    constexpr int Addresses = 8;
    // Every trickler is a descriptor of this process.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < Tricklers + 200) {
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(Tricklers + 200)) << "too few descriptors allowed";

    const std::uint16_t port = FreePort();
    FSandbox.WriteFile("data/Settings.cfg", SettingsText(port));
    TChildProcess service({KELVORA_EXE}, Environment());
    const std::string answer = AnswerOnceUp(port);
    ASSERT_EQ(StatusLineOf(answer), "HTTP/1.1 200 Kelvora: 200 OK");

    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TRawConnection>> tricklers;
    for (int i = 0; i < Tricklers; ++i) {
        tricklers.push_back(std::make_unique<TRawConnection>("127.0.0.1", port,
                                                             "127.0.0." + std::to_string(2 + i % Addresses)));
        ASSERT_TRUE(tricklers.back()->Connected()) << "trickler " << i;
        ASSERT_TRUE(tricklers.back()->Send("GET /Lists HTTP/1.1\r\nX-Trickle: ")) << "trickler " << i;
    }

    int open = Tricklers;
    int probes = 0;
    auto firstCut = std::chrono::steady_clock::duration::max();
    while (open > 0 && std::chrono::steady_clock::now() - begun < 120s) {
        std::this_thread::sleep_for(1s);
        for (std::unique_ptr<TRawConnection>& trickler : tricklers) {
            if (!trickler)
                continue;
            if (trickler->WaitForClose(0ms)) {
                firstCut = std::min(firstCut, std::chrono::steady_clock::now() - begun);
                trickler.reset();
                --open;
            } else {
                trickler->Send("x");
            }
        }
        EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK")
            << "probe " << probes;
        ++probes;
    }
    EXPECT_EQ(open, 0) << "tricklers outlived the deadline";
    EXPECT_GE(firstCut, 29s) << "a trickler was cut before its 30 s were over";
    EXPECT_GE(probes, 29);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(20s), 0);
}

} // namespace
} // namespace kelvora::test

namespace kelvora::test {
namespace {

// The program puts a console shortcut next to itself once and never rewrites an existing one.
TEST(ProgramStart, CreatesTheConsoleShortcutOnce) {
    TSandbox box;
    box.WriteFile("bin/kelvora", ReadFileBytes(KELVORA_EXE));
    ASSERT_EQ(::chmod(box.Path("bin/kelvora").c_str(), 0755), 0);
    // A port in use makes the start fail at once, after the paths are fixed.
    TPortBlocker blocker;
    box.WriteFile("data/Settings.cfg", SettingsText(blocker.Port()));
    const std::map<std::string, std::string> env{{"KELVORA_DATA_DIR", box.DataDir()}};

    EXPECT_EQ(RunProgram({box.Path("bin/kelvora")}, env).Exit, 1);
    EXPECT_EQ(box.ReadFile("bin/Kelvora Console.desktop"),
              "[Desktop Entry]\nType=Application\nName=Kelvora Console\nExec=\"" + box.Path("bin/kelvora") +
                  "\" -Console\nPath=" + box.Path("bin/") + "\nTerminal=false\n");

    box.WriteFile("bin/Kelvora Console.desktop", "stale");
    EXPECT_EQ(RunProgram({box.Path("bin/kelvora")}, env).Exit, 1);
    EXPECT_EQ(box.ReadFile("bin/Kelvora Console.desktop"), "stale");
}

} // namespace
} // namespace kelvora::test
