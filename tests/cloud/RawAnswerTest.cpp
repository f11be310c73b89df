/*
 * Runs the cloud client against a TRawTlsServer that plays a fixed script of raw HTTP answers over
 * TLS, one answer per request in order, to check how odd answers are read. ConfigFor points both
 * the API host and the auth host at that server and makes its self-signed certificate the trusted
 * CA file. Each script begins with Refused for the Sync the client's constructor runs, then a
 * token answer and the answers for the Sync under test. Results are judged by the TWLResult fields
 * Process, Code and Text and by the lists the client keeps.
 */
#include "RawTLSServer.h"
#include "cloud/Wunderlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora::test {
namespace {

const std::string TokenAnswer = R"({"access_token":"0123456789abcdef0123456789abcdef01234567"})";

// Creating a client runs one Sync; this answer ends it at once, so the script's remaining answers
// serve the Sync that a test makes itself.
const TRawAnswer Refused = JSONAnswer(R"({"error":"invalid_grant"})", "HTTP/1.1 400 Bad Request");

TCloudSettings ConfigFor(const TRawTlsServer& Server) {
    TCloudSettings config;
    config.ClientID = "0123456789abcdef0123";
    config.ClientSecret = "secret";
    config.APIHost = config.AuthHost = Server.Host();
    config.CAFile = Server.CertFile();
    return config;
}

// A task member for list 1 with id 7 and revision 1; Title is spliced in unescaped, so a test can
// put raw bytes into the answer.
std::string TaskText(const std::string& Title) {
    return R"({"id":7,"title":")" + Title +
           R"(","list_id":1,"starred":false,"completed":false,"revision":1,"type":"task"})";
}

TEST(RawAnswerTest, InvalidUtf8IsReadAsReplacementCharacters) {
    // Invalid UTF-8 in the list and task titles raises no syntax error; as the expected titles
    // show, each bad byte becomes one replacement character.
    TRawTlsServer server({Refused, JSONAnswer(TokenAnswer),
                          JSONAnswer("[{\"type\":\"list\",\"id\":1,\"title\":\"Caf\xE9 \xFF\xFE\"}]"),
                          JSONAnswer("[" + TaskText("Bad \xC3 end") + "]"), JSONAnswer("[]")});
    TWunderlist client("code", ConfigFor(server));
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Sync");
    EXPECT_EQ(result.Code, 200);
    ASSERT_EQ(client.Lists().size(), 1u);
    EXPECT_EQ(client.Lists()[0].Title, "Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
    ASSERT_EQ(client.Lists()[0].Tasks.size(), 1u);
    EXPECT_EQ(client.Lists()[0].Tasks[0].Title, "Bad \xEF\xBF\xBD end");
}

TEST(RawAnswerTest, StatusLineIsTakenAsReceived) {
    // The status line has no reason phrase; the code is still read as 200, and Text holds the line
    // as sent.
    TRawTlsServer server({Refused, JSONAnswer(TokenAnswer), JSONAnswer("[]", "HTTP/1.1 200")});
    TWunderlist client("code", ConfigFor(server));
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Sync");
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Text, "HTTP/1.1 200");
}

TEST(RawAnswerTest, RequestsStayHttp11WhenTheServiceAnswersInHttp10) {
    // HTTP/1.0 answers without keep-alive close the connection; the next request opens another.
    TRawAnswer token = JSONAnswer(TokenAnswer, "HTTP/1.0 200 OK");
    token.Close = true;
    TRawAnswer lists = JSONAnswer("[]", "HTTP/1.0 200 Fine");
    lists.Close = true;
    TRawTlsServer server({Refused, token, lists});
    TWunderlist client("code", ConfigFor(server));
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Sync");
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Text, "HTTP/1.0 200 Fine");
    // The first POST is the refused one from the constructor; all three requests stay HTTP/1.1
    // even though the token and lists answers came in HTTP/1.0.
    const std::vector<std::string> expected = {"POST /oauth/access_token HTTP/1.1",
                                               "POST /oauth/access_token HTTP/1.1",
                                               "GET /api/v1/lists HTTP/1.1"};
    EXPECT_EQ(server.RequestLines(), expected);
}

struct TBrokenCase {
    const char* Name;
    TRawAnswer Lists;
    std::string Text; // "~": any message that is not empty
};

// Prints only the case name, so a failing case does not dump its answer, whose chunk can be a MiB
// of blanks.
void PrintTo(const TBrokenCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class BrokenAnswerTest : public ::testing::TestWithParam<TBrokenCase> {};

// The lists request fails as a whole: code -1, no lists kept, and Text either exact or, for "~",
// only non-empty.
TEST_P(BrokenAnswerTest, RequestFailsWithoutAStatus) {
    TRawTlsServer server({Refused, JSONAnswer(TokenAnswer), GetParam().Lists});
    TWunderlist client("code", ConfigFor(server));
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "GET Lists");
    EXPECT_EQ(result.Code, -1);
    if (GetParam().Text == "~")
        EXPECT_FALSE(result.Text.empty());
    else
        EXPECT_EQ(result.Text, GetParam().Text);
    EXPECT_TRUE(client.Lists().empty());
}

const std::string TooLarge = "The answer is larger than 64 MiB and was refused";

// 0x100000 bytes per chunk, sent 70 times, is 70 MiB, past the 64 MiB limit. 67108865 is one byte
// over 64 MiB, so the declared length alone is refused. A body that breaks off after 2 of 1000
// bytes, a head without a status line and a connection closed without any bytes fail as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenAnswerTest,
    ::testing::Values(TBrokenCase{"ChunkedBeyondTheLimit",
                                  {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   "100000\r\n" + std::string(0x100000, ' ') + "\r\n", 70, true},
                                  TooLarge},
                      TBrokenCase{"DeclaredLengthBeyondTheLimit",
                                  {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n[", "", 0, true},
                                  TooLarge},
                      TBrokenCase{"BrokenOffAfterTheStatusLine",
                                  {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{", "", 0, true},
                                  "~"},
                      TBrokenCase{"NoStatusLine", {"garbage\r\n\r\n", "", 0, true}, ""},
                      TBrokenCase{"ClosedWithoutAnswer", {"", "", 0, true}, ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A broken answer never reads as the status it started with, for the task operations either.
TEST(RawAnswerTest, TaskOperationsWhoseAnswerBreaksOffAfterTheStatusLine) {
    // A head promising 1000 bytes, followed by only "{" before the connection closes; the script's
    // last three answers are all this one.
    TRawAnswer broken{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{", "", 0, true};
    TRawTlsServer server(
        {Refused, JSONAnswer(TokenAnswer), JSONAnswer(R"([{"type":"list","id":1,"title":"L"}])"),
         JSONAnswer("[" + TaskText("Milk") + "]"), JSONAnswer("[]"), broken, broken, broken});
    TWunderlist client("code", ConfigFor(server));
    ASSERT_EQ(client.Sync().Code, 200);
    ASSERT_EQ(client.Lists().at(0).Tasks.size(), 1u);

    // Unlike Save and Delete, the failed create is expected with code 900 and a non-empty text.
    const TWLResult created = client.NewTask("t", 1, false);
    EXPECT_EQ(created.Process, "New Task");
    EXPECT_EQ(created.Code, 900);
    EXPECT_FALSE(created.Text.empty());

    client.Lists()[0].Tasks[0].Title = "Oat milk";
    // A failed Save leaves the local edit in place and does not raise the revision.
    const TWLResult saved = client.Save(7);
    EXPECT_EQ(saved.Process, "Save");
    EXPECT_EQ(saved.Code, -1);
    EXPECT_FALSE(saved.Text.empty());
    EXPECT_EQ(client.Lists()[0].Tasks[0].Title, "Oat milk") << "the caller's change stays";
    EXPECT_EQ(client.Lists()[0].Tasks[0].Revision, 1);

    // A failed Delete keeps the task in its list.
    const TWLResult deleted = client.Delete(7);
    EXPECT_EQ(deleted.Process, "Delete");
    EXPECT_EQ(deleted.Code, -1);
    EXPECT_FALSE(deleted.Text.empty());
    EXPECT_EQ(client.Lists()[0].Tasks.size(), 1u);
}

} // namespace
} // namespace kelvora::test
