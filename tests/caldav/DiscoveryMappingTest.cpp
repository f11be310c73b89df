/*
 * Runs discovery and task-mapping tests against both real CalDAV servers shared by the suite,
 * choosing one by the test parameter. The discovery test makes three calendars and checks that
 * each form of address finds the task lists, then that one collection's address finds only that
 * list. The mapping test stores VTODOs and an event directly on the server, syncs a client on that
 * calendar and checks title, star, completion and ID order of the mapped tasks. Every calendar
 * name comes from Unique, so tests sharing one server never meet each other's data.
 */
#include "CalDAVTestSupport.h"

#include <algorithm>
#include <set>

namespace kelvora::test {
namespace {

// A class of its own, so the instantiation below gets its own name prefix.
class DiscoveryTest : public DavTest {};

// A set, so the checks ignore the order and duplicate titles of the lists.
std::set<std::string> Titles(const TCalDAV& Client) {
    std::set<std::string> out;
    for (const TList& list : Client.Lists())
        out.insert(list.Title);
    return out;
}

// Every form of address a user may give finds the task lists: a bare host (through
// /.well-known/caldav), the principal, the calendar home, one collection.
TEST_P(DiscoveryTest, EveryFormOfAddressFindsTheTaskLists) {
    const std::string tasks = Unique("tasks");
    const std::string events = Unique("events");
    const std::string plain = Unique("plain");
    Server().MakeCalendar(tasks, "Einkäufe & Co");
    // A calendar limited to VEVENT holds no tasks, so it is a task list only where the server
    // ignores the set.
    Server().MakeCalendar(events, "Only events", {"VEVENT"});
    // No display name and no component set (absent means all): listed under its last path segment.
    Server().MakeCalendar(plain, "", {});

    // The bare origin, with and without a trailing slash, makes the client go through
    // /.well-known/caldav; the principal and home paths begin deeper.
    for (const std::string& address :
         {Server().Origin(), Server().Origin() + "/", Server().PrincipalPath(), Server().HomePath()}) {
        SCOPED_TRACE(address);
        TCalDAV client(Config(address));
        const TWLResult result = client.Sync();
        // On failure the step and its text tell where discovery stopped.
        ASSERT_EQ(result.Code, 200) << result.Process << ": " << result.Text;
        EXPECT_EQ(result.Process, "Sync");
        EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
        const std::set<std::string> found = Titles(client);
        EXPECT_TRUE(found.count("Einkäufe & Co"));
        // Radicale gives a collection without display name one of its own, "user/name"; Xandikos
        // gives none, so the last path segment stands in.
        EXPECT_TRUE(found.count(Server().Name() == "Radicale" ? Server().User() + "/" + plain : plain));
        // Xandikos reports every component for every calendar and takes no other set.
        EXPECT_EQ(found.count("Only events"), Server().Name() == "Xandikos" ? 1u : 0u);
        // Lists come out ordered by ID.
        EXPECT_TRUE(std::is_sorted(client.Lists().begin(), client.Lists().end(),
                                   [](const TList& A, const TList& B) { return A.ID < B.ID; }));
    }

    // An address of one collection limits discovery to that collection.
    TCalDAV one(Config(Server().HomePath() + tasks + "/"));
    ASSERT_EQ(one.Sync().Code, 200);
    ASSERT_EQ(one.Lists().size(), 1u);
    EXPECT_EQ(one.Lists()[0].Title, "Einkäufe & Co");
}

INSTANTIATE_TEST_SUITE_P(Servers, DiscoveryTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

class MappingTest : public DavTest {};

TEST_P(MappingTest, TasksShowSummaryStarAndCompletionInIDOrder) {
    const std::string name = Unique("map");
    // The returned path is the collection's, so each resource below is the path, the UID and
    // ".ics".
    const std::string path = Server().MakeCalendar(name, "Mapping");
    struct TCase {
        const char* UID;
        const char* Lines;
        const char* Title;
        bool Starred;
        bool Completed;
    };
    // PRIORITY 1 and 4 are starred, 5 and the undefined 0 are not. STATUS:COMPLETED or a COMPLETED
    // stamp marks a task done, while IN-PROCESS at 50 percent stays open. The escaped summary
    // decodes "\,", "\;", "\\" and "\n", and a missing SUMMARY gives an empty title.
    const TCase cases[] = {
        {"p1", "SUMMARY:Priority one\r\nPRIORITY:1\r\n", "Priority one", true, false},
        {"p4", "SUMMARY:Priority four\r\nPRIORITY:4\r\n", "Priority four", true, false},
        {"p5", "SUMMARY:Priority five\r\nPRIORITY:5\r\n", "Priority five", false, false},
        {"p0", "SUMMARY:Undefined priority\r\nPRIORITY:0\r\n", "Undefined priority", false, false},
        {"done", "SUMMARY:Done by status\r\nSTATUS:COMPLETED\r\n", "Done by status", false, true},
        {"stamp", "SUMMARY:Done by stamp\r\nCOMPLETED:20260102T090000Z\r\n", "Done by stamp", false, true},
        {"open", "SUMMARY:In process\r\nSTATUS:IN-PROCESS\r\nPERCENT-COMPLETE:50\r\n", "In process", false,
         false},
        {"escaped", "SUMMARY:a\\, b\\; c\\\\ d\\nline two\r\n", "a, b; c\\ d\nline two", false, false},
        {"nosummary", "DESCRIPTION:only a description\r\n", "", false, false},
    };
    // 201 means the server created each resource.
    for (const TCase& c : cases)
        ASSERT_EQ(Server().PutICal(path + c.UID + ".ics", Todo(c.UID, c.Lines)).Status, 201) << c.UID;
    // A recurring task with an override is one task, shown by its master.
    const std::string recurring =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
        "BEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20260101T080000Z\r\nDTSTART:20260105T090000Z\r\nDUE:"
        "20260105T100000Z\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly master\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20260101T080000Z\r\nRECURRENCE-ID:20260112T090000Z\r\n"
        "DTSTART:20260112T090000Z\r\nDUE:20260112T100000Z\r\nSUMMARY:Moved instance\r\nSTATUS:COMPLETED\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n";
    ASSERT_EQ(Server().PutICal(path + "rec.ics", recurring).Status, 201);
    // An event in the same calendar is no task.
    ASSERT_EQ(Server()
                  .PutICal(path + "event.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                           "UID:ev\r\nDTSTAMP:20260101T080000Z\r\nDTSTART:20260105T090000Z\r\n"
                           "SUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
                  .Status,
              201);

    TCalDAV client(Config(path));
    ASSERT_EQ(client.Sync().Code, 200);
    const TList& list = ListTitled(client, "Mapping");
    // Each case, plus the recurring task counted once; the event adds nothing.
    ASSERT_EQ(list.Tasks.size(), std::size(cases) + 1);
    EXPECT_TRUE(std::is_sorted(list.Tasks.begin(), list.Tasks.end(),
                               [](const TTask& A, const TTask& B) { return A.ID < B.ID; }));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.UID);
        // Titles are distinct in the table, so the title finds the one mapped task.
        const auto found = std::find_if(list.Tasks.begin(), list.Tasks.end(),
                                        [&](const TTask& T) { return T.Title == c.Title; });
        ASSERT_NE(found, list.Tasks.end());
        EXPECT_EQ(found->Starred, c.Starred);
        EXPECT_EQ(found->Completed, c.Completed);
        // Each task names the list it belongs to and gets a positive ID.
        EXPECT_EQ(found->List, list.ID);
        EXPECT_GT(found->ID, 0);
    }
    // Exactly one open "Weekly master": the completed override neither completes the master nor
    // counts as a task of its own.
    EXPECT_EQ(std::count_if(list.Tasks.begin(), list.Tasks.end(),
                            [](const TTask& T) { return T.Title == "Weekly master" && !T.Completed; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Servers, MappingTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

} // namespace
} // namespace kelvora::test
