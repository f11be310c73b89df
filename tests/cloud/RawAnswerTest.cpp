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
const RawAnswer Refused = JSONAnswer(R"({"error":"invalid_grant"})", "HTTP/1.1 400 Bad Request");

TCloudSettings ConfigFor(const RawTLSServer& Server) {
    TCloudSettings Config;
    Config.ClientID = "0123456789abcdef0123";
    Config.ClientSecret = "secret";
    Config.APIHost = Config.AuthHost = Server.Host();
    Config.CAFile = Server.CertFile();
    return Config;
}

std::string TaskText(const std::string& Title) {
    return R"({"id":7,"title":")" + Title +
           R"(","list_id":1,"starred":false,"completed":false,"revision":1,"type":"task"})";
}

TEST(RawAnswerTest, InvalidUtf8IsReadAsReplacementCharacters) {
    RawTLSServer Server({Refused, JSONAnswer(TokenAnswer),
                         JSONAnswer("[{\"type\":\"list\",\"id\":1,\"title\":\"Caf\xE9 \xFF\xFE\"}]"),
                         JSONAnswer("[" + TaskText("Bad \xC3 end") + "]"), JSONAnswer("[]")});
    TWunderlist Client("code", ConfigFor(Server));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Sync");
    EXPECT_EQ(Result.Code, 200);
    ASSERT_EQ(Client.Lists().size(), 1u);
    EXPECT_EQ(Client.Lists()[0].Title, "Caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD");
    ASSERT_EQ(Client.Lists()[0].Tasks.size(), 1u);
    EXPECT_EQ(Client.Lists()[0].Tasks[0].Title, "Bad \xEF\xBF\xBD end");
}

TEST(RawAnswerTest, StatusLineIsTakenAsReceived) {
    RawTLSServer Server({Refused, JSONAnswer(TokenAnswer), JSONAnswer("[]", "HTTP/1.1 200")});
    TWunderlist Client("code", ConfigFor(Server));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Sync");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.1 200");
}

TEST(RawAnswerTest, RequestsStayHttp11WhenTheServiceAnswersInHttp10) {
    // HTTP/1.0 answers without keep-alive close the connection; the next request opens another.
    RawAnswer Token = JSONAnswer(TokenAnswer, "HTTP/1.0 200 OK");
    Token.Close = true;
    RawAnswer Lists = JSONAnswer("[]", "HTTP/1.0 200 Fine");
    Lists.Close = true;
    RawTLSServer Server({Refused, Token, Lists});
    TWunderlist Client("code", ConfigFor(Server));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Sync");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.0 200 Fine");
    const std::vector<std::string> Expected = {"POST /oauth/access_token HTTP/1.1",
                                               "POST /oauth/access_token HTTP/1.1",
                                               "GET /api/v1/lists HTTP/1.1"};
    EXPECT_EQ(Server.RequestLines(), Expected);
}

struct TBrokenCase {
    const char* Name;
    RawAnswer Lists;
    std::string Text; // "~": any message that is not empty
};

void PrintTo(const TBrokenCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class BrokenAnswerTest : public ::testing::TestWithParam<TBrokenCase> {};

TEST_P(BrokenAnswerTest, RequestFailsWithoutAStatus) {
    RawTLSServer Server({Refused, JSONAnswer(TokenAnswer), GetParam().Lists});
    TWunderlist Client("code", ConfigFor(Server));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "GET Lists");
    EXPECT_EQ(Result.Code, -1);
    if (GetParam().Text == "~")
        EXPECT_FALSE(Result.Text.empty());
    else
        EXPECT_EQ(Result.Text, GetParam().Text);
    EXPECT_TRUE(Client.Lists().empty());
}

const std::string TooLarge = "The answer is larger than 64 MiB and was refused";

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
    RawAnswer Broken{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{", "", 0, true};
    RawTLSServer Server({Refused, JSONAnswer(TokenAnswer),
                         JSONAnswer(R"([{"type":"list","id":1,"title":"L"}])"),
                         JSONAnswer("[" + TaskText("Milk") + "]"), JSONAnswer("[]"), Broken, Broken, Broken});
    TWunderlist Client("code", ConfigFor(Server));
    ASSERT_EQ(Client.Sync().Code, 200);
    ASSERT_EQ(Client.Lists().at(0).Tasks.size(), 1u);

    const TWLResult Created = Client.NewTask("t", 1, false);
    EXPECT_EQ(Created.Process, "New Task");
    EXPECT_EQ(Created.Code, 900);
    EXPECT_FALSE(Created.Text.empty());

    Client.Lists()[0].Tasks[0].Title = "Oat milk";
    const TWLResult Saved = Client.Save(7);
    EXPECT_EQ(Saved.Process, "Save");
    EXPECT_EQ(Saved.Code, -1);
    EXPECT_FALSE(Saved.Text.empty());
    EXPECT_EQ(Client.Lists()[0].Tasks[0].Title, "Oat milk") << "the caller's change stays";
    EXPECT_EQ(Client.Lists()[0].Tasks[0].Revision, 1);

    const TWLResult Deleted = Client.Delete(7);
    EXPECT_EQ(Deleted.Process, "Delete");
    EXPECT_EQ(Deleted.Code, -1);
    EXPECT_FALSE(Deleted.Text.empty());
    EXPECT_EQ(Client.Lists()[0].Tasks.size(), 1u);
}

} // namespace
} // namespace kelvora::test
