#include "CalDAVTestSupport.h"

#include <algorithm>
#include <set>

namespace kelvora::test {
namespace {

class DiscoveryTest : public DavTest {};

std::set<std::string> Titles(const TCalDAV& Client) {
    std::set<std::string> Out;
    for (const TList& List : Client.Lists())
        Out.insert(List.Title);
    return Out;
}

// Every form of address a user may give finds the task lists: a bare host (through
// /.well-known/caldav), the principal, the calendar home, one collection.
TEST_P(DiscoveryTest, EveryFormOfAddressFindsTheTaskLists) {
    const std::string Tasks = Unique("tasks");
    const std::string Events = Unique("events");
    const std::string Plain = Unique("plain");
    Server().MakeCalendar(Tasks, "Einkäufe & Co");
    Server().MakeCalendar(Events, "Only events", {"VEVENT"});
    // No display name and no component set (absent means all): listed under its last path segment.
    Server().MakeCalendar(Plain, "", {});

    for (const std::string& Address :
         {Server().Origin(), Server().Origin() + "/", Server().PrincipalPath(), Server().HomePath()}) {
        SCOPED_TRACE(Address);
        TCalDAV Client(Config(Address));
        const TWLResult Result = Client.Sync();
        ASSERT_EQ(Result.Code, 200) << Result.Process << ": " << Result.Text;
        EXPECT_EQ(Result.Process, "Sync");
        EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
        const std::set<std::string> Found = Titles(Client);
        EXPECT_TRUE(Found.count("Einkäufe & Co"));
        // Radicale gives a collection without display name one of its own, "user/name"; Xandikos
        // gives none, so the last path segment stands in.
        EXPECT_TRUE(Found.count(Server().Name() == "Radicale" ? Server().User() + "/" + Plain : Plain));
        // Xandikos reports every component for every calendar and takes no other set.
        EXPECT_EQ(Found.count("Only events"), Server().Name() == "Xandikos" ? 1u : 0u);
        EXPECT_TRUE(std::is_sorted(Client.Lists().begin(), Client.Lists().end(),
                                   [](const TList& A, const TList& B) { return A.ID < B.ID; }));
    }

    TCalDAV One(Config(Server().HomePath() + Tasks + "/"));
    ASSERT_EQ(One.Sync().Code, 200);
    ASSERT_EQ(One.Lists().size(), 1u);
    EXPECT_EQ(One.Lists()[0].Title, "Einkäufe & Co");
}

INSTANTIATE_TEST_SUITE_P(Servers, DiscoveryTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

class MappingTest : public DavTest {};

TEST_P(MappingTest, TasksShowSummaryStarAndCompletionInIDOrder) {
    const std::string Name = Unique("map");
    const std::string Path = Server().MakeCalendar(Name, "Mapping");
    struct Case {
        const char* UID;
        const char* Lines;
        const char* Title;
        bool Starred;
        bool Completed;
    };
    const Case Cases[] = {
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
    for (const Case& C : Cases)
        ASSERT_EQ(Server().PutICal(Path + C.UID + ".ics", Todo(C.UID, C.Lines)).Status, 201) << C.UID;
    // A recurring task with an override is one task, shown by its master.
    const std::string Recurring =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
        "BEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20260101T080000Z\r\nDTSTART:20260105T090000Z\r\nDUE:"
        "20260105T100000Z\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly master\r\nEND:VTODO\r\n"
        "BEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20260101T080000Z\r\nRECURRENCE-ID:20260112T090000Z\r\n"
        "DTSTART:20260112T090000Z\r\nDUE:20260112T100000Z\r\nSUMMARY:Moved instance\r\nSTATUS:COMPLETED\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n";
    ASSERT_EQ(Server().PutICal(Path + "rec.ics", Recurring).Status, 201);
    // An event in the same calendar is no task.
    ASSERT_EQ(Server()
                  .PutICal(Path + "event.ics",
                           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                           "UID:ev\r\nDTSTAMP:20260101T080000Z\r\nDTSTART:20260105T090000Z\r\n"
                           "SUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
                  .Status,
              201);

    TCalDAV Client(Config(Path));
    ASSERT_EQ(Client.Sync().Code, 200);
    const TList& List = ListTitled(Client, "Mapping");
    ASSERT_EQ(List.Tasks.size(), std::size(Cases) + 1);
    EXPECT_TRUE(std::is_sorted(List.Tasks.begin(), List.Tasks.end(),
                               [](const TTask& A, const TTask& B) { return A.ID < B.ID; }));
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.UID);
        const auto Found = std::find_if(List.Tasks.begin(), List.Tasks.end(),
                                        [&](const TTask& T) { return T.Title == C.Title; });
        ASSERT_NE(Found, List.Tasks.end());
        EXPECT_EQ(Found->Starred, C.Starred);
        EXPECT_EQ(Found->Completed, C.Completed);
        EXPECT_EQ(Found->List, List.ID);
        EXPECT_GT(Found->ID, 0);
    }
    EXPECT_EQ(std::count_if(List.Tasks.begin(), List.Tasks.end(),
                            [](const TTask& T) { return T.Title == "Weekly master" && !T.Completed; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Servers, MappingTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

} // namespace
} // namespace kelvora::test
