// "Clean now" with the CalDAV back-end chosen in the settings, against a real Radicale.
#include "schedule/Cleaner.h"

#include "backends/CloudFactory.h"
#include "common/DavServer.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

// Builds an iCalendar body holding one VTODO, where Completed picks the STATUS line. The three
// uploads below give Errands one completed task (Milk) and one open task (Bread), and give Garden
// one completed task (Roses).
std::string Todo(const std::string& UID, const std::string& Summary, bool Completed) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Kelvora tests//EN\r\nBEGIN:VTODO\r\nUID:" +
           UID + "\r\nDTSTAMP:20260101T080000Z\r\nSUMMARY:" + Summary +
           "\r\nSTATUS:" + (Completed ? "COMPLETED" : "NEEDS-ACTION") + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(CleanNowCalDAV, DeletesExactlyTheCompletedTasksOfTheChosenListsOnTheServer) {
    TSandbox box;
    TRadicaleServer radicale;
    const std::string errands = radicale.MakeCalendar("errands", "Errands");
    const std::string garden = radicale.MakeCalendar("garden", "Garden");
    ASSERT_EQ(radicale.PutICal(errands + "milk.ics", Todo("milk", "Milk", true)).Status, 201);
    ASSERT_EQ(radicale.PutICal(errands + "bread.ics", Todo("bread", "Bread", false)).Status, 201);
    ASSERT_EQ(radicale.PutICal(garden + "roses.ics", Todo("roses", "Roses", true)).Status, 201);

    TSettings settings{};
    LoadSettings(settings);
    TCloudSettings cloud;
    cloud.Backend = "CalDAV";
    cloud.CalDAVURL = radicale.URL(radicale.HomePath());
    cloud.CalDAVUser = radicale.User();
    cloud.CalDAVPassword = radicale.Password();
    cloud.CalDAVCAFile = radicale.CAFile();

    // The list IDs come from a first look, as a user finds them with kelvoractl test-cloud.
    const TCloudTest look = TestCloudConnection(settings, cloud);
    ASSERT_TRUE(look.Ok) << CloudTestText(look);
    // The list ID is looked up by title because the server assigns it. If it stays 0, Errands was
    // not among the listed calendars, and the assertion stops the test before the cleaner is given
    // an unknown ID.
    std::int64_t errandsID = 0;
    for (const auto& [id, title] : look.Lists)
        if (title == "Errands")
            errandsID = id;
    ASSERT_NE(errandsID, 0);

    std::vector<std::string> deleted;
    // Reuses one settings object and clears `deleted` on each call, so the titles collected belong
    // only to that run. An empty returned string is what the assertions treat as success.
    const auto clean = [&](const std::string& Lists) {
        settings.CleanerLists = Lists;
        deleted.clear();
        return CleanNow(settings, cloud, [&](const TTask& Task) { deleted.push_back(Task.Title); });
    };
    ASSERT_EQ(clean(std::to_string(errandsID)), "");
    EXPECT_EQ(deleted, std::vector<std::string>{"Milk"});
    EXPECT_EQ(radicale.Request("GET", errands + "milk.ics").Status, 404);
    EXPECT_EQ(radicale.Request("GET", errands + "bread.ics").Status, 200) << "open tasks stay";
    EXPECT_EQ(radicale.Request("GET", garden + "roses.ics").Status, 200) << "other lists stay";

    // All lists: what is left completed goes too.
    ASSERT_EQ(clean(""), "");
    // Only Roses is reported here: Milk was already removed by the first run and Bread is still
    // open.
    EXPECT_EQ(deleted, std::vector<std::string>{"Roses"});
    EXPECT_EQ(radicale.Request("GET", garden + "roses.ics").Status, 404);
    EXPECT_EQ(radicale.Request("GET", errands + "bread.ics").Status, 200);
}

} // namespace
} // namespace kelvora::test
