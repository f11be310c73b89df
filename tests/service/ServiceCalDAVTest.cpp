// The real kelvora service with Backend=CalDAV, serving a real Radicale's task lists.
#include "common/ChildProcess.h"
#include "common/DavServer.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Builds a one-task iCalendar document around the given UID; each of Lines must end in CRLF,
// because they are spliced between the DTSTAMP line and END:VTODO.
std::string Todo(const std::string& UID, const std::string& Lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Kelvora tests//EN\r\nBEGIN:VTODO\r\nUID:" +
           UID + "\r\nDTSTAMP:20260101T080000Z\r\n" + Lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(ServiceCalDAV, TheServiceServesTheListsAndTasksOfACalDAVServer) {
    TRadicaleServer radicale;
    const std::string errands = radicale.MakeCalendar("errands", "Errands");
    // PutICal must report 201 for each seeded task; ASSERT stops the test if the server refused
    // it, since every check below depends on both tasks.
    ASSERT_EQ(radicale.PutICal(errands + "milk.ics", Todo("milk", "SUMMARY:Milk\r\nPRIORITY:1\r\n")).Status,
              201);
    ASSERT_EQ(
        radicale.PutICal(errands + "tea.ics", Todo("tea", "SUMMARY:Tea\r\nSTATUS:COMPLETED\r\n")).Status,
        201);

    TSandbox box;
    const std::uint16_t port = FreePort();
    // The CalDAV URL is the errands collection made above, and the checks below expect exactly
    // that one list, as 'Errands' with ID 1.
    box.WriteFile("data/Settings.cfg",
                  "[Wunderlist]\r\nPort=" + std::to_string(port) +
                      "\r\n[Cloud]\r\nBackend=caldav\r\n[CalDAV]\r\nURL=" + radicale.URL(errands) +
                      "\r\nUser=" + radicale.User() + "\r\nPassword=" + radicale.Password() +
                      "\r\nCAFile=" + radicale.CAFile() + "\r\n");
    TChildProcess service({KELVORA_EXE}, {{"KELVORA_DATA_DIR", box.DataDir()}});
    const auto get = [&](const std::string& Target) {
        return Exchange("127.0.0.1", port, "GET " + Target + " HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    };
    std::string lists;
    // Polls at most 400 times, 25 ms apart (about 10 s); rfind at position 0 is a prefix test on
    // the status line.
    for (int attempt = 0; attempt < 400; ++attempt) {
        // The cloud commands wait for the start to finish, so /Lists answers only after it.
        lists = get("/Lists");
        if (lists.rfind("HTTP/1.1 200 ", 0) == 0)
            break;
        std::this_thread::sleep_for(25ms);
    }
    // If the polling ran out, lists holds the last answer, which the failure message prints.
    EXPECT_TRUE(lists.ends_with("\r\n\r\nKelvora\r\n\r\n---\r\n'1';'Errands'\r\n")) << lists;
    // Starred from PRIORITY 1, completed from STATUS; the server's order decides which got the lower ID.
    const std::string tasks = get("/Tasks");
    // The pattern starts after the ID's closing quote, so the row matches whichever ID the task
    // received.
    EXPECT_NE(tasks.find("';'Milk';'1';'True';'False'\r\n"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("';'Tea';'1';'False';'True'\r\n"), std::string::npos) << tasks;
    const std::string log = box.ReadFile("data/Kelvora.log");
    EXPECT_EQ(log.find(radicale.Password()), std::string::npos) << "the password is never logged";
}

} // namespace
} // namespace kelvora::test
