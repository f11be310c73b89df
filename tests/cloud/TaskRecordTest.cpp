/*
 * Tests TaskFromJSON, which reads one task object from JSON text into an existing TTask record,
 * and the client's behaviour when no service can be reached. The offline cases cover FindTask over
 * a cache filled by hand, every operation with empty host settings, and a CA file that cannot be
 * read. Records start as Sentinel, so comparing afterwards shows which fields a call overwrote and
 * which it left alone.
 */
#include "cloud/Wunderlist.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace {

// Compares all six fields one by one, in the order the TTask initializers below use: ID, Title,
// List, Starred, Completed, Revision.
bool SameTask(const TTask& A, const TTask& B) {
    return A.ID == B.ID && A.Title == B.Title && A.List == B.List && A.Starred == B.Starred &&
           A.Completed == B.Completed && A.Revision == B.Revision;
}

// Every field differs from what any test here reads in, so each field that a call leaves alone is
// visible.
const TTask Sentinel{9, "before", 8, true, true, 7};

TEST(TaskFromJSONTest, FillsEveryFieldOfATask) {
    TTask task = Sentinel;
    TaskFromJSON(R"({"id":101,"created_at":"2016-11-08T15:00:46.000Z","title":"Buy milk","list_id":1,)"
                 R"("starred":false,"completed":true,"revision":3,"type":"task"})",
                 task);
    EXPECT_TRUE(SameTask(task, TTask{101, "Buy milk", 1, false, true, 3}));
}

// Values of other JSON types are converted: the string "102" gives 102, null gives the text
// "null", 2.7 gives 2, the string "TRUE" gives true, "false" gives false, and 3.9 gives 3.
TEST(TaskFromJSONTest, LenientValueForms) {
    TTask task;
    TaskFromJSON(
        R"({"type":"task","id":"102","title":null,"list_id":2.7,"starred":"TRUE","completed":"false",)"
        R"("revision":3.9})",
        task);
    EXPECT_TRUE(SameTask(task, TTask{102, "null", 2, true, false, 3}));
}

// The revision keeps only its low 32 bits, read as signed. 4294967297 is 2^32 + 1 and gives 1;
// 4294967295 is 2^32 - 1 and gives -1; 2147483648 is 2^31 and gives the lowest int.
TEST(TaskFromJSONTest, RevisionKeepsTheLow32Bits) {
    for (const auto& [Revision, Expected] : {std::pair{"4294967297", 1}, std::pair{"4294967295", -1},
                                             std::pair{"2147483648", -2147483647 - 1}, std::pair{"-1", -1}}) {
        TTask task;
        TaskFromJSON(std::string(R"({"type":"task","id":1,"title":"t","list_id":1,"starred":false,)") +
                         R"("completed":false,"revision":)" + Revision + "}",
                     task);
        EXPECT_EQ(task.Revision, Expected) << Revision;
    }
}

// The type has to be exactly "task": a different case, a trailing blank or null all leave every
// field as it was, with no error.
TEST(TaskFromJSONTest, OtherTypesLeaveTheRecordUntouched) {
    for (const char* text : {R"({"type":"list","id":1,"title":"Shopping"})", R"({"type":"TASK","id":1})",
                             R"({"type":"task ","id":1})", R"({"type":null})"}) {
        TTask task = Sentinel;
        TaskFromJSON(text, task);
        EXPECT_TRUE(SameTask(task, Sentinel)) << text;
    }
}

// The members are read in the order id, title, list_id, starred. The bad starred value throws
// after the first three were stored, so completed and revision keep the sentinel's true and 7.
TEST(TaskFromJSONTest, ReaderErrorsPropagateAfterTheFieldsReadBeforeThem) {
    TTask task = Sentinel;
    try {
        TaskFromJSON(R"({"type":"task","id":5,"title":"new","list_id":6,"starred":"maybe"})", task);
        FAIL() << "no error";
    } catch (const TJSONError& error) {
        EXPECT_STREQ(error.what(), R"(TJSONObject["starred"] is not a Boolean.)");
    }
    EXPECT_TRUE(SameTask(task, TTask{5, "new", 6, true, true, 7}));

    // A missing type, a non-object, empty text and truncated JSON all throw before any field is
    // written.
    for (const char* text : {R"({"id":1})", "[]", "", R"({"type":"task")"}) {
        TTask other = Sentinel;
        EXPECT_THROW(TaskFromJSON(text, other), TJSONError) << text;
        EXPECT_TRUE(SameTask(other, Sentinel)) << text;
    }
}

// A client that has not reached any service: its hosts are empty, so its first Sync fails at once.
class OfflineClientTest : public ::testing::Test {
protected:
    TWunderlist FClient{"code", TCloudSettings{}};
};

// FindTask returns a copy of the last match, scanning lists and then tasks in order. Id 5 is in
// lists 1 and 3, so the copy comes from list 3. An unknown id, and id 0, give a default TTask.
TEST_F(OfflineClientTest, FindTaskTakesTheLastMatchInCacheOrder) {
    FClient.Lists() = {
        TList{1, "A", {TTask{5, "first", 1, false, false, 1}, TTask{6, "other", 1, true, false, 1}}},
        TList{2, "B", {}},
        TList{3, "C", {TTask{5, "second", 3, true, true, 4}, TTask{7, "x", 3, false, false, 1}}}};
    EXPECT_TRUE(SameTask(FClient.FindTask(5), TTask{5, "second", 3, true, true, 4}));
    EXPECT_TRUE(SameTask(FClient.FindTask(6), TTask{6, "other", 1, true, false, 1}));
    EXPECT_TRUE(SameTask(FClient.FindTask(99), TTask{}));
    EXPECT_TRUE(SameTask(FClient.FindTask(0), TTask{}));
}

// Before any token exchange the token is "-". With empty hosts, Sync, Save and Delete give -1 and
// no text, while NewTask gives 900 and a message naming the empty setting.
TEST_F(OfflineClientTest, EmptyHostsFailBeforeAnyStatusLineAndNameTheSetting) {
    EXPECT_EQ(FClient.Token(), "-");
    const TWLResult sync = FClient.Sync();
    EXPECT_EQ(sync.Process, "Authentication");
    EXPECT_EQ(sync.Code, -1);
    EXPECT_EQ(sync.Text, "");

    const TWLResult newTask = FClient.NewTask("t", 1, false);
    EXPECT_EQ(newTask.Process, "New Task");
    EXPECT_EQ(newTask.Code, 900);
    EXPECT_EQ(newTask.Text,
              "No host to send the request to: the setting APIHost of section \"Cloud\" is empty");

    const TWLResult save = FClient.Save(1);
    EXPECT_EQ(save.Process, "Save");
    EXPECT_EQ(save.Code, -1);
    EXPECT_EQ(save.Text, "");
    const TWLResult deleted = FClient.Delete(1);
    EXPECT_EQ(deleted.Process, "Delete");
    EXPECT_EQ(deleted.Code, -1);
    EXPECT_EQ(deleted.Text, "");
}

// The CA file is read as each operation starts. A missing file and a directory both fail that
// step, which is reported as "Init SSL: " followed by the operation's name, with code 900 and a
// text naming the path and the setting. NewTask's text is identical to Sync's.
TEST(CAFileTest, UnreadableCAFileFailsTheInitSSLStepOfEveryOperation) {
    for (const char* path : {"/nonexistent/kelvora-ca.pem", "/"}) {
        TCloudSettings config;
        config.APIHost = config.AuthHost = "127.0.0.1:1";
        config.CAFile = path;
        TWunderlist client("code", config);
        TWLResult result{"caller", 1, "caller"};
        client.Sync(result);
        EXPECT_EQ(result.Process, "Init SSL: Sync");
        EXPECT_EQ(result.Code, 900);
        EXPECT_NE(result.Text.find(path), std::string::npos) << result.Text;
        EXPECT_NE(result.Text.find("CAFile"), std::string::npos) << result.Text;

        const TWLResult newTask = client.NewTask("t", 1, true);
        EXPECT_EQ(newTask.Process, "Init SSL: New Task");
        EXPECT_EQ(newTask.Code, 900);
        EXPECT_EQ(newTask.Text, result.Text);
        const TWLResult save = client.Save(1);
        EXPECT_EQ(save.Process, "Init SSL: Save");
        EXPECT_EQ(save.Code, 900);
        const TWLResult deleted = client.Delete(1);
        EXPECT_EQ(deleted.Process, "Init SSL: Delete");
        EXPECT_EQ(deleted.Code, 900);
    }
}

} // namespace
} // namespace kelvora
