/*
 * Drives TCommandServer over real loopback sockets: a fixture starts it on port 0, reads the port
 * in use back through Port(), and wraps each handler so every call is counted in FCalls. Requests
 * go out as raw bytes through Exchange or TRawConnection, and the raw answers are split with
 * BodyOf and StatusLineOf. Echo writes back what the server decoded, FixedAnswer returns set
 * bytes, and TGate holds handlers inside the server so that thread bounds, lanes and answers given
 * without a handler thread can be observed while threads are busy. Limits go through SetLimits
 * before Activate.
 */
#include "service/CommandServer.h"

#include "common/RawHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Both loopback addresses, so tests that loop over them cover IPv4 and IPv6 alike.
const char* const Hosts[] = {"127.0.0.1", "::1"};

// A server whose handler is set per test; counts the requests that reach it.
class ServerFixture : public ::testing::Test {
protected:
    // Each call replaces any earlier server, since assigning FServer destroys the one it held; the
    // large-answer test relies on this to start a fresh server per case. FCalls is raised before
    // the handler runs, so a handler that throws still counts.
    void Start(TCommandHandler Handler) {
        FServer = std::make_unique<TCommandServer>(
            [this, Handler](const TCommandRequest& Rq, TCommandResponse& Rs) {
                ++FCalls;
                Handler(Rq, Rs);
            });
        FServer->Activate(0);
    }
    std::uint16_t Port() const { return FServer->Port(); }
    // Returns whatever Exchange gives back, which is text such as "(connection refused)" or an
    // empty string when no proper answer comes, so failures show up as mismatched strings.
    std::string Get(const std::string& Request, const char* Host = "127.0.0.1") {
        return Exchange(Host, Port(), Request);
    }

    // Atomic because the wrapper raises it on server threads while the test body reads it.
    std::atomic<int> FCalls{0};
    std::unique_ptr<TCommandServer> FServer;
};

TCommandHandler FixedAnswer(std::string Body) {
    // Body is captured by value, so the returned handler owns its text after FixedAnswer returns.
    return [Body](const TCommandRequest&, TCommandResponse& Rs) {
        Rs.Code = 200;
        // The reason is written verbatim after the code in the status line, as in "HTTP/1.1 200
        // Kelvora: 200 OK" below.
        Rs.Reason = "Kelvora: 200 OK";
        Rs.ContentType = "text/plain; charset=utf-8";
        Rs.Body = Body;
    };
}

// Writes what the handler received: the method, the path, the query and each parameter in brackets.
void Echo(const TCommandRequest& Rq, TCommandResponse& Rs) {
    Rs.Code = 200;
    Rs.Reason = "OK";
    Rs.ContentType = "text/plain";
    Rs.Body = Rq.Method + "|" + Rq.Path + "|" + Rq.Query + "|";
    for (const std::string& p : Rq.Params)
        Rs.Body += "[" + p + "]";
}

// Everything after the first blank line; an answer without one yields "(no header end)", which
// makes the comparison fail visibly.
std::string BodyOf(const std::string& Answer) {
    const std::size_t end = Answer.find("\r\n\r\n");
    return end == std::string::npos ? "(no header end)" : Answer.substr(end + 4);
}

// With no CRLF, find gives npos and substr keeps the whole text, so markers such as "(connection
// refused)" pass through unchanged.
std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

// Content-Length 6 counts bytes, not letters: "h", the two bytes of the UTF-8 umlaut and "llo"
// make 1 + 2 + 3.
TEST_F(ServerFixture, AnswersWithExactBytesAndClosesOnBothAddressFamilies) {
    Start(FixedAnswer("h\xC3\xA4llo"));
    for (const char* host : Hosts) {
        SCOPED_TRACE(host);
        // The client asks to keep the connection; the server closes it all the same.
        EXPECT_EQ(Get("GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", host),
                  "HTTP/1.1 200 Kelvora: 200 OK\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 6\r\n"
                  "Connection: close\r\n"
                  "\r\n"
                  "h\xC3\xA4llo");
    }
}

TEST_F(ServerFixture, HeadSendsTheHeadersOfGetWithoutTheBody) {
    Start(FixedAnswer("twelve bytes"));
    // "twelve bytes" is 12 bytes, so HEAD announces Content-Length 12 yet sends nothing after the
    // blank line.
    EXPECT_EQ(Get("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n"), "HTTP/1.1 200 Kelvora: 200 OK\r\n"
                                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                                          "Content-Length: 12\r\n"
                                                          "Connection: close\r\n"
                                                          "\r\n");
    // The handler runs for HEAD too; only the body is dropped on the way out.
    EXPECT_EQ(FCalls, 1);
}

// An answer far larger than the socket takes at once, to a client that reads only after a pause:
// the server sends part of it, then the rest as the client reads. Every byte must arrive once, in
// order, whether the body is one text of its own or pieces shared with other answers and fixed
// ones; HEAD announces the same length and sends nothing of it.
TEST_F(ServerFixture, ALargeAnswerArrivesWholeAtAClientThatReadsLate) {
    // 8 MiB whose byte at each index is computed from that index, so a lost, doubled or shifted
    // stretch changes the content, which a run of one repeated byte would not reveal.
    auto big = std::make_shared<std::string>(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big->size(); ++i)
        (*big)[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The same const string is appended twice in the pieces case, so one buffer feeds two parts of
    // a single answer.
    const std::shared_ptr<const std::string> shared = big;
    const std::string between(300000, 'x');
    const struct {
        const char* Name;
        std::function<void(TResponseBody&)> Fill;
        std::string Expected;
    } cases[] = {
        {"one own text", [&](TResponseBody& B) { B = *shared; }, *shared},
        {"pieces",
         [&](TResponseBody& B) {
             B.AppendFixed("Kelvora\r\n");
             B.AppendShared(shared);
             // Tail() takes text of the answer's own; the expected bytes show it lands right after
             // the first shared piece.
             B.Tail() = between;
             // An empty shared piece adds no bytes to the expected answer.
             B.AppendShared(std::make_shared<const std::string>());
             B.AppendShared(shared);
             B.AppendFixed("\r\n");
         },
         "Kelvora\r\n" + *shared + between + *shared + "\r\n"},
    };
    for (const auto& c : cases) {
        // Code is left unset here yet the status line reads 200, so 200 is what an untouched
        // response carries.
        Start([&c](const TCommandRequest&, TCommandResponse& Rs) {
            Rs.Reason = "Kelvora: 200 OK";
            Rs.ContentType = "text/plain; charset=utf-8";
            c.Fill(Rs.Body);
        });
        // Content-Length is the full expected size for GET and HEAD alike.
        const std::string head = "HTTP/1.1 200 Kelvora: 200 OK\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(c.Expected.size()) +
                                 "\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(c.Name) + " " + method);
            TRawConnection conn("127.0.0.1", Port());
            ASSERT_TRUE(conn.Send(std::string(method) + " /big HTTP/1.1\r\n\r\n"));
            // The pause lets the server fill the socket buffers before the client reads, so it
            // must go on sending as the client drains them.
            std::this_thread::sleep_for(300ms);
            const std::string answer = conn.ReadToClose(30s);
            ASSERT_EQ(answer.substr(0, head.size()), head);
            // HEAD must bring the head alone.
            const std::string expected = std::string(method) == "GET" ? c.Expected : std::string();
            EXPECT_EQ(answer.size(), head.size() + expected.size());
            // compare inside EXPECT_TRUE keeps a mismatch from printing both multi-megabyte
            // strings.
            EXPECT_TRUE(answer.compare(head.size(), std::string::npos, expected) == 0)
                << "the body differs from the handler's";
        }
    }
}

// PHP's stream functions speak HTTP/1.0 unless told otherwise.
TEST_F(ServerFixture, AnHTTP10RequestIsAnswered) {
    Start(FixedAnswer("x"));
    // The status line says HTTP/1.1 even to an HTTP/1.0 request.
    EXPECT_EQ(StatusLineOf(Get("GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 Kelvora: 200 OK");
}

TEST_F(ServerFixture, AHandlerThatThrowsGivesA500) {
    Start([](const TCommandRequest&, TCommandResponse&) { throw std::runtime_error("boom"); });
    // The server supplies the 500 and its reason itself, since the handler left no response.
    EXPECT_EQ(StatusLineOf(Get("GET / HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 500 Internal Server Error");
}

struct TDecodeCase {
    const char* Name;
    std::string Request;
    std::string Expected; // Method|Path|Query|[param]...
};

// Query stays raw in Rq.Query while Params hold decoded pieces; in query and form body a plus
// becomes a blank, in the path it stays; an escape that is not % with two hex digits is kept, so
// "%%41" gives "%" then "A". Empty pieces between ampersands count, a trailing one does not; form
// parameters come before query ones, and an empty form body still gives one empty parameter while
// an empty query gives none. Only a form Content-Type on POST, matched regardless of letter case
// and parameters, makes the body count.
TEST_F(ServerFixture, DecodesTargetAndParameters) {
    Start(Echo);
    // Header shared by the POST cases whose body is a form.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const TDecodeCase cases[] = {
        {"plus and %20 become blanks", "GET /x?a=b+c%20d HTTP/1.1\r\n\r\n", "GET|/x|a=b+c%20d|[a=b c d]"},
        {"an escaped plus stays a plus", "GET /x?a=1%2B1 HTTP/1.1\r\n\r\n", "GET|/x|a=1%2B1|[a=1+1]"},
        {"UTF-8 escapes arrive as raw bytes", "GET /x?t=%C3%9Cbung HTTP/1.1\r\n\r\n",
         "GET|/x|t=%C3%9Cbung|[t=\xC3\x9C"
         "bung]"},
        {"a Latin-1 escape arrives as its byte", "GET /x?t=%DCbung HTTP/1.1\r\n\r\n",
         "GET|/x|t=%DCbung|[t=\xDC"
         "bung]"},
        {"lower-case hex digits", "GET /x?a=%c3%a4 HTTP/1.1\r\n\r\n", "GET|/x|a=%c3%a4|[a=\xC3\xA4]"},
        {"escapes of control bytes", "GET /x?a=%00%0D%0A HTTP/1.1\r\n\r\n",
         "GET|/x|a=%00%0D%0A|[a=" + std::string(1, '\0') + "\r\n]"},
        {"malformed escapes stay as they stand", "GET /x?a=%G1&b=50%&c=%4&d=%%41 HTTP/1.1\r\n\r\n",
         "GET|/x|a=%G1&b=50%&c=%4&d=%%41|[a=%G1][b=50%][c=%4][d=%A]"},
        {"empty pieces count, a trailing & adds nothing", "GET /x?&a&&b& HTTP/1.1\r\n\r\n",
         "GET|/x|&a&&b&|[][a][][b]"},
        {"a lone & is one empty parameter", "GET /x?& HTTP/1.1\r\n\r\n", "GET|/x|&|[]"},
        {"no query, no parameters", "GET /x HTTP/1.1\r\n\r\n", "GET|/x||"},
        {"an empty query, no parameters", "GET /x? HTTP/1.1\r\n\r\n", "GET|/x||"},
        {"the path is percent-decoded but keeps its plus", "GET /A%20b+c%3Fd?e HTTP/1.1\r\n\r\n",
         "GET|/A b+c?d|e|[e]"},
        {"the target splits at the first ?", "GET /x?a=?b HTTP/1.1\r\n\r\n", "GET|/x|a=?b|[a=?b]"},
        {"raw bytes above 0x7F pass through", "GET /\xC3\xA4?a=\xFF HTTP/1.1\r\n\r\n",
         "GET|/\xC3\xA4|a=\xFF|[a=\xFF]"},
        {"POST form body, then the query",
         "POST /x?c=3 HTTP/1.1\r\n" + form + "Content-Length: 12\r\n\r\na=1&b=%C3%A4",
         "POST|/x|c=3|[a=1][b=\xC3\xA4][c=3]"},
        {"POST form body without query", "POST /x HTTP/1.1\r\n" + form + "Content-Length: 7\r\n\r\na=1+2&b",
         "POST|/x||[a=1 2][b]"},
        {"POST empty form body before a query",
         "POST /x?q=1 HTTP/1.1\r\n" + form + "Content-Length: 0\r\n\r\n", "POST|/x|q=1|[][q=1]"},
        {"form type with parameters and other letter case",
         "POST /x HTTP/1.1\r\nContent-Type: Application/X-WWW-Form-URLencoded ; charset=UTF-8\r\n"
         "Content-Length: 3\r\n\r\na=1",
         "POST|/x||[a=1]"},
        {"chunked form body",
         "POST /x HTTP/1.1\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
         "POST|/x||[a=1]"},
        {"POST with another content type ignores the body",
         "POST /x?b=2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1",
         "POST|/x|b=2|[b=2]"},
        {"POST without content type ignores the body", "POST /x?b=2 HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
         "POST|/x|b=2|[b=2]"},
        {"GET ignores a form body", "GET /x?b=2 HTTP/1.1\r\n" + form + "Content-Length: 3\r\n\r\na=1",
         "GET|/x|b=2|[b=2]"},
    };
    for (const TDecodeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(BodyOf(Get(c.Request)), c.Expected);
    }
}

struct TRejectCase {
    const char* Name;
    std::string Request;
    const char* StatusLine;
};

// None of these reaches the handler: unsupported methods, matched case-sensitively, get 405, bad
// syntax or non-HTTP bytes 400, an oversized header block 431 and an announced body over 1 MiB
// 413, without that body having been sent.
TEST_F(ServerFixture, RequestsTheHandlerNeverSeesGetAProperStatusAndAClose) {
    Start(Echo);
    // 9000 bytes of value alone exceed the 8 KiB (8192-byte) header bound.
    const std::string bigHeader = "X-Big: " + std::string(9000, 'a') + "\r\n";
    // The last case announces 1048577 bytes, one over 1048576; the two-length case is refused
    // because its values differ.
    const TRejectCase cases[] = {
        {"PUT", "PUT /Help HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE", "DELETE /Help HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"an unknown method", "BREW /pot HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"methods are case-sensitive", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"a request line without target", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a bad version", "GET / HTTP/9.x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a blank in a header name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a Content-Length that is no number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two different Content-Lengths",
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
        {"a broken chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"TLS spoken to plain HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         "HTTP/1.1 400 Bad Request"},
        {"a header block over 8 KiB", "GET / HTTP/1.1\r\n" + bigHeader + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a declared body over 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const TRejectCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string answer = Get(c.Request);
        EXPECT_EQ(StatusLineOf(answer), c.StatusLine);
        // The answer must not carry the "(connection left open)" text, so the server closes after
        // each rejection.
        EXPECT_EQ(answer.find("(connection left open)"), std::string::npos);
    }
    EXPECT_EQ(FCalls, 0);
    // A 405 names the allowed methods in an Allow header.
    EXPECT_NE(Get("PUT / HTTP/1.1\r\n\r\n").find("\r\nAllow: GET, HEAD, POST\r\n"), std::string::npos);
}

TEST_F(ServerFixture, BodyAndHeaderLimitsAreInclusive) {
    Start([](const TCommandRequest& Rq, TCommandResponse& Rs) {
        Rs.Reason = "OK";
        // Reports the parameter count and the size of the first parameter, so the body shows how
        // much of the form arrived.
        Rs.Body = std::to_string(Rq.Params.size()) + " " +
                  std::to_string(Rq.Params.empty() ? 0 : Rq.Params[0].size());
    });
    // A form body of exactly 1 MiB is read whole.
    const std::string body = "a=" + std::string(1024 * 1024 - 2, 'x');
    // "a=" plus 1048574 x's is 1048576 bytes, exactly 1 MiB; one parameter of that same length
    // arrives, so the bound admits a body equal to it.
    EXPECT_EQ(
        BodyOf(Get("POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body)),
        "1 1048576");
    // A chunked body that grows past 1 MiB is refused while it arrives.
    TRawConnection c("127.0.0.1", Port());
    c.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 0x10000 is 65536 bytes per chunk; 16 chunks reach exactly 1 MiB and the 17th passes it,
    // while the loop stops early once Send fails after the server closes.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    for (int i = 0; i < 17 && c.Send(chunk); ++i) {
    }
    // The 413 comes without the terminating zero chunk ever being sent.
    EXPECT_EQ(StatusLineOf(c.ReadToClose()), "HTTP/1.1 413 Payload Too Large");
    // A header block just below 8 KiB passes.
    const std::string header = "X-Big: " + std::string(7900, 'a') + "\r\n";
    // Request line, "X-Big: ", 7900 bytes and the CRLFs come to 7927 bytes, under 8192; with no
    // content type set the status reads "200 OK".
    EXPECT_EQ(StatusLineOf(Get("GET / HTTP/1.1\r\n" + header + "\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
    Start(Echo);
    TRawConnection c("127.0.0.1", Port());
    c.Send("POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
           "Expect: 100-continue\r\n\r\n");
    // 25 is the length of "HTTP/1.1 100 Continue\r\n\r\n": 8 + 1 + 3 + 1 + 8 + 4.
    EXPECT_EQ(c.ReadAtLeast(25), "HTTP/1.1 100 Continue\r\n\r\n");
    // The body goes out only once the interim answer was seen.
    c.Send("a=1");
    EXPECT_EQ(BodyOf(c.ReadToClose()), "POST|/x||[a=1]");
}

TEST_F(ServerFixture, SilentClientsAreDisconnected) {
    // A server of its own, so limits are set before Activate and no call counting is involved.
    auto server = std::make_unique<TCommandServer>(Echo);
    server->SetLimits({.RequestTimeout = 300ms});
    server->Activate(0);
    TRawConnection silent("127.0.0.1", server->Port());
    TRawConnection halfway("127.0.0.1", server->Port());
    // Stops in the middle of a header line, so the deadline must also cover a request begun but
    // not finished.
    halfway.Send("GET / HTTP/1.1\r\nHost:");
    // Neither ever completes a request; both must be closed by the 300 ms timeout, and 10 s leaves
    // room for scheduling.
    EXPECT_TRUE(silent.WaitForClose(10s));
    EXPECT_TRUE(halfway.WaitForClose(10s));
}

// A client that sends its request piece by piece, each piece well within the deadline, is cut
// when the whole request has not arrived by then: header lines one at a time, a body a byte at a
// time (also after 100-continue). Other clients are served all the while.
TEST_F(ServerFixture, ATricklingClientIsCutAtTheRequestDeadline) {
    // Set on FServer directly so SetLimits can come between construction and Activate while Port()
    // still reads from it.
    FServer = std::make_unique<TCommandServer>(FixedAnswer("ok"));
    FServer->SetLimits({.RequestTimeout = 1s});
    FServer->Activate(0);
    const struct {
        const char* Name;
        std::string Start;
        std::string Piece;
    } cases[] = {
        {"header lines", "GET / HTTP/1.1\r\n", "X-Slow: x\r\n"},
        {"body",
         "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 100000\r\n\r\na=",
         "x"},
        {"body after 100-continue",
         "POST / HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawConnection slow("127.0.0.1", Port());
        ASSERT_TRUE(slow.Send(c.Start));
        bool cut = false;
        int served = 0;
        // Far longer than the deadline: without it the client would be kept for ever.
        for (int i = 0; i < 150 && !cut; ++i) {
            slow.Send(c.Piece);
            // Waiting up to 100 ms for the close also paces the pieces, about one every 100 ms,
            // each well inside the 1 s deadline on its own.
            cut = slow.WaitForClose(100ms);
            // Every tenth round, from i = 0, an ordinary request is sent meanwhile; served counts
            // those answered with "ok".
            if (i % 10 == 0 && BodyOf(Get("GET / HTTP/1.1\r\n\r\n")) == "ok")
                ++served;
        }
        EXPECT_TRUE(cut);
        // At least one such answer shows the slow client did not hold up the others.
        EXPECT_GT(served, 0);
    }
}

// Every connection is taken by a client that sends nothing: a fresh client pushes out the oldest
// of them and is answered.
TEST_F(ServerFixture, AtTheConnectionLimitAFreshClientIsAnswered) {
    FServer = std::make_unique<TCommandServer>(FixedAnswer("ok"));
    // The 60 s timeout is far beyond the waits here, so only the bound of 20 connections can close
    // the idle ones.
    FServer->SetLimits({.RequestTimeout = 60s, .MaxConnections = 20});
    FServer->Activate(0);
    std::vector<std::unique_ptr<TRawConnection>> idle;
    // These 20 idle connections fill the bound.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port()));
        // Half of them have begun a request.
        if (i % 2 == 1)
            idle.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    // Three rounds: each fresh client is answered, idle[fresh], the oldest still open, is closed
    // for it, and a new idle connection brings the count back to 20.
    for (int fresh = 0; fresh < 3; ++fresh) {
        SCOPED_TRACE(fresh);
        TRawConnection c("127.0.0.1", Port());
        c.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(BodyOf(c.ReadToClose(10s)), "ok");
        EXPECT_TRUE(idle[fresh]->WaitForClose(10s)) << "the oldest one makes room";
        // Back at the limit for the next one.
        idle.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port()));
    }
    // idle[3] is the next oldest and still open after three rounds, so each fresh client pushed
    // out exactly one; WaitForClose(0ms) checks without waiting.
    EXPECT_FALSE(idle[3]->WaitForClose(0ms));
}

// One address holds at most its share of the connections: its newest connection pushes out its
// own oldest one, never another address's, and another address is served.
TEST_F(ServerFixture, SlowClientsOfOneAddressDoNotBlockAnother) {
    FServer = std::make_unique<TCommandServer>(FixedAnswer("ok"));
    // 100 connections in all, at most 50 from one address.
    FServer->SetLimits({.RequestTimeout = 60s, .MaxConnections = 100, .MaxConnectionsPerPeer = 50});
    FServer->Activate(0);
    std::vector<std::unique_ptr<TRawConnection>> first;
    for (int i = 0; i < 100; ++i) {
        // The third argument sets the client's own address, so connections come from distinct
        // loopback addresses.
        first.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port(), "127.0.0.1"));
        first.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    // Answered after every earlier connection was accepted.
    EXPECT_EQ(BodyOf(Exchange("127.0.0.1", Port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.2")), "ok");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(first[i]->WaitForClose(i < 50 ? 10s : 0ms), i < 50) << "connection " << i;

    std::vector<std::unique_ptr<TRawConnection>> second;
    for (int i = 0; i < 40; ++i)
        second.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port(), "127.0.0.2"));
    for (int i = 0; i < 10; ++i)
        first.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port(), "127.0.0.1"));
    EXPECT_EQ(BodyOf(Exchange("127.0.0.1", Port(), "GET / HTTP/1.1\r\n\r\n", "127.0.0.3")), "ok");
    for (int i = 0; i < 40; ++i)
        EXPECT_FALSE(second[i]->WaitForClose(0ms)) << "connection " << i << " of the second address";
    for (int i = 50; i < 60; ++i)
        EXPECT_TRUE(first[i]->WaitForClose(10s)) << "connection " << i;
}

// 500 idle connections alternating between IPv4 and IPv6, every third with a begun request, under
// default limits; the ordinary request still arrives, and an FCalls of 1 shows none of the idle
// ones reached the handler.
TEST_F(ServerFixture, ManyIdleConnectionsDoNotDelayAnOrdinaryRequest) {
    Start(FixedAnswer("ok"));
    std::vector<std::unique_ptr<TRawConnection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<TRawConnection>(Hosts[i % 2], Port()));
        ASSERT_TRUE(idle.back()->Connected());
        if (i % 3 == 0)
            idle.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    EXPECT_EQ(BodyOf(Get("GET / HTTP/1.1\r\n\r\n")), "ok");
    EXPECT_EQ(FCalls, 1);
}

// Lets handlers wait until a number of them run at the same time.
class TGate {
public:
    // Counts the caller in, records the peak and wakes WaitForRunning, then blocks until Open; the
    // 20 s cap means a gate never opened cannot hold a server thread for ever.
    void Enter() {
        std::unique_lock<std::mutex> lock(FLock);
        ++FRunning;
        FPeak = std::max(FPeak, FRunning);
        FChanged.notify_all();
        FChanged.wait_for(lock, 20s, [this] { return FOpen; });
        --FRunning;
    }
    // Returns false if Count handlers are not inside within 20 s, so the ASSERTs fail instead of
    // hanging.
    bool WaitForRunning(int Count) {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, 20s, [&] { return FRunning >= Count; });
    }
    // Opening is one-way: held handlers all proceed and later Enter calls pass straight through.
    void Open() {
        std::lock_guard<std::mutex> guard(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    int Peak() {
        std::lock_guard<std::mutex> guard(FLock);
        return FPeak;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    // Handlers currently inside Enter; FPeak keeps the most seen at once.
    int FRunning = 0;
    int FPeak = 0;
    bool FOpen = false;
};

TEST_F(ServerFixture, HandlersRunAtOnceUpToTheBound) {
    TGate gate;
    Start([&gate](const TCommandRequest&, TCommandResponse& Rs) {
        gate.Enter();
        Rs.Reason = "OK";
        Rs.Body = "done";
    });
    // The default bound, read from a value-initialised limits struct.
    const int threads = static_cast<int>(TCommandServerLimits{}.MaxHandlerThreads);
    // 40 more clients than threads, so some requests must wait for a thread.
    const int clients = threads + 40;
    std::vector<std::unique_ptr<TRawConnection>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port()));
        connections.back()->Send("GET / HTTP/1.1\r\n\r\n");
    }
    // Every handler thread now sits in the gate.
    ASSERT_TRUE(gate.WaitForRunning(threads));
    // While every handler thread is busy, the server still reads and answers what needs no handler.
    EXPECT_EQ(StatusLineOf(Get("PUT / HTTP/1.1\r\n\r\n")), "HTTP/1.1 405 Method Not Allowed");
    // After a pause the peak still equals the bound: the 40 extra requests got no thread of their
    // own.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gate.Peak(), threads);
    // Once open, every queued request is served, and each client's handler ran once.
    gate.Open();
    for (auto& c : connections)
        EXPECT_EQ(BodyOf(c->ReadToClose()), "done");
    EXPECT_EQ(FCalls, clients);
}

// Writers that wait (for a stalled cloud) hold only the writer threads: readers are answered
// at once however many writers wait, and the writers run when the wait is over.
TEST_F(ServerFixture, WaitingWritersLeaveTheReadersTheirThreads) {
    TGate gate;
    // The second constructor argument sorts requests into lanes: /write goes to the writer lane,
    // all else to readers.
    FServer = std::make_unique<TCommandServer>(
        [&gate](const TCommandRequest& Rq, TCommandResponse& Rs) {
            if (Rq.Path == "/write")
                gate.Enter();
            Rs.Reason = "OK";
            Rs.Body = Rq.Path;
        },
        [](const TCommandRequest& Rq) {
            return Rq.Path == "/write" ? TCommandLane::ClWriter : TCommandLane::ClReader;
        });
    // Writers get at most 2 of the 4 handler threads.
    FServer->SetLimits({.MaxHandlerThreads = 4, .MaxWriterThreads = 2});
    FServer->Activate(0);
    std::vector<std::unique_ptr<TRawConnection>> writers;
    for (int i = 0; i < 50; ++i) {
        writers.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port()));
        writers.back()->Send("GET /write HTTP/1.1\r\n\r\n");
    }
    // Two writers held at the writer bound; the other 48 wait.
    ASSERT_TRUE(gate.WaitForRunning(2));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(BodyOf(Get("GET /read HTTP/1.1\r\n\r\n")), "/read");
    // The peak of 2 shows the writer bound held while the readers were served.
    EXPECT_EQ(gate.Peak(), 2);
    gate.Open();
    for (auto& c : writers)
        EXPECT_EQ(BodyOf(c->ReadToClose(30s)), "/write");
}

// An answer at hand goes out from the I/O thread, so it comes while every handler thread is busy;
// a request whose answer is not at hand, or whose look throws, goes to a handler as usual.
TEST_F(ServerFixture, AnswersAtHandNeedNoHandlerThread) {
    TGate gate;
    // The third argument is tried first: true means Rs is complete and goes out without a handler;
    // false or a throw hands the request to the handler.
    FServer = std::make_unique<TCommandServer>(
        [&gate](const TCommandRequest& Rq, TCommandResponse& Rs) {
            if (Rq.Path == "/busy")
                gate.Enter();
            Rs.Reason = "OK";
            Rs.Body = "handler " + Rq.Path;
        },
        TCommandLaneOf{},
        [](const TCommandRequest& Rq, TCommandResponse& Rs) {
            if (Rq.Path == "/throws")
                throw std::runtime_error("not at hand");
            if (Rq.Path != "/ready")
                return false;
            Rs.Reason = "OK";
            Rs.ContentType = "text/plain";
            Rs.Body = "at hand";
            return true;
        });
    // Two handler threads for three /busy clients: two are held in the gate and one waits.
    FServer->SetLimits({.MaxHandlerThreads = 2});
    FServer->Activate(0);
    std::vector<std::unique_ptr<TRawConnection>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port()));
        busy.back()->Send("GET /busy HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(gate.WaitForRunning(2));
    for (const char* host : Hosts) {
        SCOPED_TRACE(host);
        // The exact answer comes for both address families while both handler threads are held.
        EXPECT_EQ(Get("GET /ready HTTP/1.1\r\n\r\n", host), "HTTP/1.1 200 OK\r\n"
                                                            "Content-Type: text/plain\r\n"
                                                            "Content-Length: 7\r\n"
                                                            "Connection: close\r\n"
                                                            "\r\n"
                                                            "at hand");
    }
    // HEAD of an at-hand answer announces 7 bytes and sends none.
    EXPECT_EQ(Get("HEAD /ready HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\n"
                                                   "Content-Type: text/plain\r\n"
                                                   "Content-Length: 7\r\n"
                                                   "Connection: close\r\n"
                                                   "\r\n");
    gate.Open();
    for (auto& c : busy)
        EXPECT_EQ(BodyOf(c->ReadToClose()), "handler /busy");
    // Declined requests reach the handler: /other makes the look return false, /throws makes it
    // throw.
    EXPECT_EQ(BodyOf(Get("GET /other HTTP/1.1\r\n\r\n")), "handler /other");
    EXPECT_EQ(BodyOf(Get("GET /throws HTTP/1.1\r\n\r\n")), "handler /throws");
}

// A peer whose every connection waits for a handler gets no further connection (nothing of it
// can make room); another peer is served.
TEST_F(ServerFixture, APeerAtItsBoundWithNothingToPushOutIsRefused) {
    TGate gate;
    FServer = std::make_unique<TCommandServer>([&gate](const TCommandRequest& Rq, TCommandResponse& Rs) {
        if (Rq.Path == "/wait")
            gate.Enter();
        Rs.Reason = "OK";
        Rs.Body = Rq.Path;
    });
    // At most 5 connections from one address.
    FServer->SetLimits({.MaxConnectionsPerPeer = 5});
    FServer->Activate(0);
    std::vector<std::unique_ptr<TRawConnection>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<TRawConnection>("127.0.0.1", Port(), "127.0.0.1"));
        waiting.back()->Send("GET /wait HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(gate.WaitForRunning(5));
    // The sixth connection from that address gets no bytes at all.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "GET /more HTTP/1.1\r\n\r\n", "127.0.0.1"), "");
    EXPECT_EQ(BodyOf(Exchange("127.0.0.1", Port(), "GET /other HTTP/1.1\r\n\r\n", "127.0.0.2")), "/other");
    gate.Open();
    for (auto& c : waiting)
        EXPECT_EQ(BodyOf(c->ReadToClose()), "/wait");
    // Once the handlers finished, the same address is served again.
    EXPECT_EQ(BodyOf(Exchange("127.0.0.1", Port(), "GET /more HTTP/1.1\r\n\r\n", "127.0.0.1")), "/more");
}

// A form of a million "&" would be a million parameters: more than the bound is refused before
// anything is split, up to the bound is served.
TEST_F(ServerFixture, ARequestWithTooManyParametersIsRefused) {
    Start([](const TCommandRequest& Rq, TCommandResponse& Rs) {
        Rs.Reason = "OK";
        Rs.Body = std::to_string(Rq.Params.size());
    });
    // The default parameter bound.
    const std::size_t bound = TCommandServerLimits{}.MaxParams;
    const auto post = [](const std::string& Body) {
        return "POST /x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(Body.size()) + "\r\n\r\n" + Body;
    };
    // "a" followed by bound - 1 copies of "&a" is exactly bound parameters.
    std::string atBound = "a";
    for (std::size_t i = 1; i < bound; ++i)
        atBound += "&a";
    // The million ampersands fit in 1 MiB (1048576 bytes), so the size bound does not reject them;
    // the refusal is a 400 with body "Bad Request\r\n". The trailing & adds no parameter, and the
    // query's one parameter plus the form's bound make one over.
    const struct {
        const char* Name;
        std::string Request;
        std::string Expected;
    } cases[] = {
        {"a form of a million empty parameters", post(std::string(1024 * 1024, '&')), "Bad Request\r\n"},
        {"one more than the bound", post(atBound + "&a"), "Bad Request\r\n"},
        {"the bound, in the query", "GET /x?" + atBound + " HTTP/1.1\r\n\r\n", std::to_string(bound)},
        {"the bound with a trailing &", post(atBound + "&"), std::to_string(bound)},
        {"form and query together over the bound",
         "POST /x?b HTTP/1.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(atBound.size()) + "\r\n\r\n" + atBound,
         "Bad Request\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BodyOf(Get(c.Request)), c.Expected) << c.Name;
    // Only the two cases at the bound reached the handler.
    EXPECT_EQ(FCalls, 2);
}

TEST_F(ServerFixture, DeactivateClosesConnectionsAndWaitsForRunningHandlers) {
    std::atomic<bool> handlerEntered{false};
    std::atomic<bool> handlerDone{false};
    Start([&](const TCommandRequest&, TCommandResponse&) {
        handlerEntered = true;
        // Holds the handler 300 ms so Deactivate starts while it runs.
        std::this_thread::sleep_for(300ms);
        handlerDone = true;
    });
    // Saved so the same port can be activated again after Deactivate.
    const std::uint16_t port = Port();
    TRawConnection idle("127.0.0.1", port);
    TRawConnection busy("127.0.0.1", port);
    busy.Send("GET / HTTP/1.1\r\n\r\n");
    // Waits until the handler is running so that Deactivate meets a busy handler.
    while (!handlerEntered)
        std::this_thread::sleep_for(5ms);
    FServer->Deactivate();
    // Deactivate returned only after the sleeping handler finished.
    EXPECT_TRUE(handlerDone);
    EXPECT_FALSE(FServer->Active());
    EXPECT_TRUE(idle.WaitForClose(5s));
    EXPECT_TRUE(busy.WaitForClose(5s));
    // Nothing listens after Deactivate.
    EXPECT_EQ(Get("GET / HTTP/1.1\r\n\r\n"), "(connection refused)");
    // The same server object listens again after a new activation.
    FServer->Activate(port);
    // The handler set neither code nor reason: the code is 200 and the empty reason leaves the
    // line ending in a blank.
    EXPECT_EQ(StatusLineOf(Get("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 ");
}

TEST(CommandServer, APortInUseFailsWithAMessageNamingThePort) {
    // The blocker holds a port so that Activate on it fails.
    TPortBlocker blocker;
    TCommandServer server(Echo);
    try {
        server.Activate(blocker.Port());
        FAIL() << "activation succeeded on a taken port";
    } catch (const std::runtime_error& e) {
        // The message names the port and the system's error text.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot listen on port " + std::to_string(blocker.Port()) + ": Address already in use");
    }
    // A failed activation leaves the server inactive.
    EXPECT_FALSE(server.Active());
}

} // namespace
} // namespace kelvora::test
