#include "cloud/Wunderlist.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace {

bool SameTask(const TTask& A, const TTask& B) {
    return A.ID == B.ID && A.Title == B.Title && A.List == B.List && A.Starred == B.Starred &&
           A.Completed == B.Completed && A.Revision == B.Revision;
}

const TTask Sentinel{9, "before", 8, true, true, 7};

TEST(TaskFromJSONTest, FillsEveryFieldOfATask) {
    TTask Task = Sentinel;
    TaskFromJSON(R"({"id":101,"created_at":"2016-11-08T15:00:46.000Z","title":"Buy milk","list_id":1,)"
                 R"("starred":false,"completed":true,"revision":3,"type":"task"})",
                 Task);
    EXPECT_TRUE(SameTask(Task, TTask{101, "Buy milk", 1, false, true, 3}));
}

TEST(TaskFromJSONTest, LenientValueForms) {
    TTask Task;
    TaskFromJSON(
        R"({"type":"task","id":"102","title":null,"list_id":2.7,"starred":"TRUE","completed":"false",)"
        R"("revision":3.9})",
        Task);
    EXPECT_TRUE(SameTask(Task, TTask{102, "null", 2, true, false, 3}));
}

TEST(TaskFromJSONTest, RevisionKeepsTheLow32Bits) {
    for (const auto& [Revision, Expected] : {std::pair{"4294967297", 1}, std::pair{"4294967295", -1},
                                             std::pair{"2147483648", -2147483647 - 1}, std::pair{"-1", -1}}) {
        TTask Task;
        TaskFromJSON(std::string(R"({"type":"task","id":1,"title":"t","list_id":1,"starred":false,)") +
                         R"("completed":false,"revision":)" + Revision + "}",
                     Task);
        EXPECT_EQ(Task.Revision, Expected) << Revision;
    }
}

TEST(TaskFromJSONTest, OtherTypesLeaveTheRecordUntouched) {
    for (const char* Text : {R"({"type":"list","id":1,"title":"Shopping"})", R"({"type":"TASK","id":1})",
                             R"({"type":"task ","id":1})", R"({"type":null})"}) {
        TTask Task = Sentinel;
        TaskFromJSON(Text, Task);
        EXPECT_TRUE(SameTask(Task, Sentinel)) << Text;
    }
}

TEST(TaskFromJSONTest, ReaderErrorsPropagateAfterTheFieldsReadBeforeThem) {
    TTask Task = Sentinel;
    try {
        TaskFromJSON(R"({"type":"task","id":5,"title":"new","list_id":6,"starred":"maybe"})", Task);
        FAIL() << "no error";
    } catch (const TJSONError& Error) {
        EXPECT_STREQ(Error.what(), R"(TJSONObject["starred"] is not a Boolean.)");
    }
    EXPECT_TRUE(SameTask(Task, TTask{5, "new", 6, true, true, 7}));

    for (const char* Text : {R"({"id":1})", "[]", "", R"({"type":"task")"}) {
        TTask Other = Sentinel;
        EXPECT_THROW(TaskFromJSON(Text, Other), TJSONError) << Text;
        EXPECT_TRUE(SameTask(Other, Sentinel)) << Text;
    }
}

// A client that has not reached any service: its hosts are empty, so its first Sync fails at once.
class OfflineClientTest : public ::testing::Test {
protected:
    TWunderlist Client{"code", TCloudSettings{}};
};

TEST_F(OfflineClientTest, FindTaskTakesTheLastMatchInCacheOrder) {
    Client.Lists() = {
        TList{1, "A", {TTask{5, "first", 1, false, false, 1}, TTask{6, "other", 1, true, false, 1}}},
        TList{2, "B", {}},
        TList{3, "C", {TTask{5, "second", 3, true, true, 4}, TTask{7, "x", 3, false, false, 1}}}};
    EXPECT_TRUE(SameTask(Client.FindTask(5), TTask{5, "second", 3, true, true, 4}));
    EXPECT_TRUE(SameTask(Client.FindTask(6), TTask{6, "other", 1, true, false, 1}));
    EXPECT_TRUE(SameTask(Client.FindTask(99), TTask{}));
    EXPECT_TRUE(SameTask(Client.FindTask(0), TTask{}));
}

TEST_F(OfflineClientTest, EmptyHostsFailBeforeAnyStatusLineAndNameTheSetting) {
    EXPECT_EQ(Client.Token(), "-");
    const TWLResult Sync = Client.Sync();
    EXPECT_EQ(Sync.Process, "Authentication");
    EXPECT_EQ(Sync.Code, -1);
    EXPECT_EQ(Sync.Text, "");

    const TWLResult NewTask = Client.NewTask("t", 1, false);
    EXPECT_EQ(NewTask.Process, "New Task");
    EXPECT_EQ(NewTask.Code, 900);
    EXPECT_EQ(NewTask.Text,
              "No host to send the request to: the setting APIHost of section \"Cloud\" is empty");

    const TWLResult Save = Client.Save(1);
    EXPECT_EQ(Save.Process, "Save");
    EXPECT_EQ(Save.Code, -1);
    EXPECT_EQ(Save.Text, "");
    const TWLResult Delete = Client.Delete(1);
    EXPECT_EQ(Delete.Process, "Delete");
    EXPECT_EQ(Delete.Code, -1);
    EXPECT_EQ(Delete.Text, "");
}

TEST(CAFileTest, UnreadableCAFileFailsTheInitSSLStepOfEveryOperation) {
    for (const char* Path : {"/nonexistent/kelvora-ca.pem", "/"}) {
        TCloudSettings Config;
        Config.APIHost = Config.AuthHost = "127.0.0.1:1";
        Config.CAFile = Path;
        TWunderlist Client("code", Config);
        TWLResult Result{"caller", 1, "caller"};
        Client.Sync(Result);
        EXPECT_EQ(Result.Process, "Init SSL: Sync");
        EXPECT_EQ(Result.Code, 900);
        EXPECT_NE(Result.Text.find(Path), std::string::npos) << Result.Text;
        EXPECT_NE(Result.Text.find("CAFile"), std::string::npos) << Result.Text;

        const TWLResult NewTask = Client.NewTask("t", 1, true);
        EXPECT_EQ(NewTask.Process, "Init SSL: New Task");
        EXPECT_EQ(NewTask.Code, 900);
        EXPECT_EQ(NewTask.Text, Result.Text);
        const TWLResult Save = Client.Save(1);
        EXPECT_EQ(Save.Process, "Init SSL: Save");
        EXPECT_EQ(Save.Code, 900);
        const TWLResult Delete = Client.Delete(1);
        EXPECT_EQ(Delete.Process, "Init SSL: Delete");
        EXPECT_EQ(Delete.Code, 900);
    }
}

} // namespace
} // namespace kelvora
