// The CalDAV password goes to the server it belongs to and nowhere else: no result text, no log
// line, no stored file holds it, neither plain nor in its Basic form.
#include "CalDAVTestSupport.h"
#include "platform/Files.h"
#include "shell/Paths.h"

namespace kelvora::test {
namespace {

TEST(CalDAVSecrets, ThePasswordStaysOutOfResultsLogAndFiles) {
    Sandbox Box;
    RadicaleServer Radicale;
    const std::string IDs = Box.DataDir() + "CalDAV.ids";
    std::string Seen;
    const auto Note = [&](const TWLResult& Result) {
        Seen += Result.Process + " | " + std::to_string(Result.Code) + " | " + Result.Text + "\n";
        return Result;
    };

    const std::string Path = Radicale.MakeCalendar("secret", "Secret list");
    ASSERT_EQ(Radicale.PutICal(Path + "good.ics", Todo("good", "SUMMARY:Good\r\n")).Status, 201);
    {
        TCalDAV Client(
            {Radicale.Origin() + "/", Radicale.User(), Radicale.Password(), Radicale.CAFile(), IDs});
        ASSERT_EQ(Note(Client.Sync()).Code, 200) << Seen;
        const std::int64_t List = ListTitled(Client, "Secret list").ID;
        Note(Client.NewTask("Fresh", List, true));
        const std::int64_t Good = ListTitled(Client, "Secret list").Tasks.at(0).ID;
        const auto Title = [&]() -> std::string& {
            for (TList& Each : Client.Lists())
                if (Each.Title == "Secret list")
                    return Each.Tasks.at(0).Title;
            throw std::runtime_error("no list Secret list");
        };
        Title() = "Changed";
        Note(Client.Save(Good));
        // Changed behind the client's back: the server refuses the stale edit.
        ASSERT_EQ(Radicale.PutICal(Path + "good.ics", Todo("good", "SUMMARY:Elsewhere\r\n")).Status, 201);
        Title() = "Stale";
        EXPECT_EQ(Note(Client.Save(Good)).Code, 412) << Seen;
        Note(Client.Delete(Good));
    }
    const TCalDAVConfig Failing[] = {
        {Radicale.Origin() + "/", Radicale.User(), "wrong" + Radicale.Password(), Radicale.CAFile(), IDs},
        {Radicale.Origin() + "/nobody/here/", Radicale.User(), Radicale.Password(), Radicale.CAFile(), IDs},
        {Radicale.Origin() + "/", Radicale.User(), Radicale.Password(), "", IDs},
        {"http://" + Radicale.Origin().substr(8) + "/", Radicale.User(), Radicale.Password(), "", IDs},
    };
    for (const TCalDAVConfig& Config : Failing) {
        TCalDAV Client(Config);
        EXPECT_NE(Note(Client.Sync()).Code, 200) << Seen;
    }
    TCalDAV Client({Radicale.Origin() + "/", Radicale.User(), Radicale.Password(), Radicale.CAFile(), IDs});
    ASSERT_EQ(Note(Client.Sync()).Code, 200) << Seen;
    const std::int64_t Task = ListTitled(Client, "Secret list").Tasks.at(0).ID;
    Radicale.Stop();
    Note(Client.Save(Task));
    Note(Client.Delete(Task));
    Note(Client.Sync());

    std::string Stored = ReadFileBytes(IDs);
    const std::string Log = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
    // The failures did happen, so the check below looks at real error texts.
    for (const char* Failure : {" | 401 | ", " | 403 | ", "certificate", " | 412 | ", " | -1 | "})
        EXPECT_NE(Seen.find(Failure), std::string::npos) << Failure << " in\n" << Seen;
    // "anna:S3cret;pass" as an Authorization header carries it.
    const std::string Basic = "YW5uYTpTM2NyZXQ7cGFzcw==";
    ASSERT_EQ(Radicale.User() + ":" + Radicale.Password(), "anna:S3cret;pass");
    for (const auto& [Place, Text] : {std::pair<const char*, const std::string&>{"the results", Seen},
                                      {"the log", Log},
                                      {"the ID file", Stored}}) {
        EXPECT_EQ(Text.find(Radicale.Password()), std::string::npos) << Place << ":\n" << Text;
        EXPECT_EQ(Text.find(Basic), std::string::npos) << Place << ":\n" << Text;
    }
}

} // namespace
} // namespace kelvora::test
