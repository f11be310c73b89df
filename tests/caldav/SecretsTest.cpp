// The CalDAV password goes to the server it belongs to and nowhere else: no result text, no log
// line, no stored file holds it, neither plain nor in its Basic form.
#include "CalDAVTestSupport.h"
#include "platform/Files.h"
#include "shell/Paths.h"

namespace kelvora::test {
namespace {

// Drives each client call through success, refusal and failure so that the checks at the end
// search real error texts; every result passes through note.
TEST(CalDAVSecrets, ThePasswordStaysOutOfResultsLogAndFiles) {
    TSandbox box;
    TRadicaleServer radicale;
    // Every client below, the failing ones included, writes to this one ID file, so the final
    // check covers whatever any of them stored.
    const std::string ids = box.DataDir() + "CalDAV.ids";
    std::string seen;
    // Appends Process, Code and Text as one line and returns the result unchanged, so a call can
    // be wrapped and still checked; the " | 401 | " patterns below match these lines.
    const auto note = [&](const TWLResult& Result) {
        seen += Result.Process + " | " + std::to_string(Result.Code) + " | " + Result.Text + "\n";
        return Result;
    };

    const std::string path = radicale.MakeCalendar("secret", "Secret list");
    ASSERT_EQ(radicale.PutICal(path + "good.ics", Todo("good", "SUMMARY:Good\r\n")).Status, 201);
    {
        TCalDAV client(
            {radicale.Origin() + "/", radicale.User(), radicale.Password(), radicale.CAFile(), ids});
        ASSERT_EQ(note(client.Sync()).Code, 200) << seen;
        const std::int64_t list = ListTitled(client, "Secret list").ID;
        note(client.NewTask("Fresh", list, true));
        const std::int64_t good = ListTitled(client, "Secret list").Tasks.at(0).ID;
        // Hands back a reference into the cache rather than a copy, because Save sends what the
        // cache holds; it is looked up afresh on each call.
        const auto title = [&]() -> TCompactText& {
            for (TList& each : client.Lists())
                if (each.Title == "Secret list")
                    return each.Tasks.at(0).Title;
            throw std::runtime_error("no list Secret list");
        };
        title() = "Changed";
        note(client.Save(good));
        // Changed behind the client's back: the server refuses the stale edit.
        ASSERT_EQ(radicale.PutICal(path + "good.ics", Todo("good", "SUMMARY:Elsewhere\r\n")).Status, 201);
        title() = "Stale";
        // The server's copy changed after the Sync, so this Save gets 412 and its text is
        // recorded.
        EXPECT_EQ(note(client.Save(good)).Code, 412) << seen;
        note(client.Delete(good));
    }
    const TCalDAVConfig failing[] = {
        {radicale.Origin() + "/", radicale.User(), "wrong" + radicale.Password(), radicale.CAFile(), ids},
        {radicale.Origin() + "/nobody/here/", radicale.User(), radicale.Password(), radicale.CAFile(), ids},
        {radicale.Origin() + "/", radicale.User(), radicale.Password(), "", ids},
        {"http://" + radicale.Origin().substr(8) + "/", radicale.User(), radicale.Password(), "", ids},
    };
    for (const TCalDAVConfig& config : failing) {
        TCalDAV client(config);
        EXPECT_NE(note(client.Sync()).Code, 200) << seen;
    }
    TCalDAV client({radicale.Origin() + "/", radicale.User(), radicale.Password(), radicale.CAFile(), ids});
    ASSERT_EQ(note(client.Sync()).Code, 200) << seen;
    const std::int64_t task = ListTitled(client, "Secret list").Tasks.at(0).ID;
    // With the server gone, the calls below get no HTTP answer; the " | -1 | " check expects that
    // code.
    radicale.Stop();
    note(client.Save(task));
    note(client.Delete(task));
    note(client.Sync());

    std::string stored = ReadFileBytes(ids);
    // A missing log counts as empty text.
    const std::string log = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
    // The failures did happen, so the check below looks at real error texts.
    for (const char* failure : {" | 401 | ", " | 403 | ", "certificate", " | 412 | ", " | -1 | "})
        EXPECT_NE(seen.find(failure), std::string::npos) << failure << " in\n" << seen;
    // "anna:S3cret;pass" as an Authorization header carries it.
    const std::string basic = "YW5uYTpTM2NyZXQ7cGFzcw==";
    // Without this check, a change to the server's credentials would leave basic encoding
    // something else, and its search would pass without meaning anything.
    ASSERT_EQ(radicale.User() + ":" + radicale.Password(), "anna:S3cret;pass");
    for (const auto& [Place, Text] : {std::pair<const char*, const std::string&>{"the results", seen},
                                      {"the log", log},
                                      {"the ID file", stored}}) {
        EXPECT_EQ(Text.find(radicale.Password()), std::string::npos) << Place << ":\n" << Text;
        EXPECT_EQ(Text.find(basic), std::string::npos) << Place << ":\n" << Text;
    }
}

} // namespace
} // namespace kelvora::test
