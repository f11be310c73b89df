/*
 * Builds the cloud back-end the settings choose, runs one synchronisation as a connection test,
 * and turns the outcome into the text the front ends show. MakeCloudBackend returns a CalDAV
 * back-end when IsCalDAVBackend says so; otherwise it returns the Wunderlist-style client for an
 * empty or matching Backend, and throws for any other value. TestCloudConnection makes the
 * back-end, calls Sync and collects the lists only on success. Any std::exception from creation or
 * Sync becomes a failed test. CloudTestText then formats either the failure or the lists.
 */
#include "backends/CloudFactory.h"

#include "caldav/CalDAV.h"
#include "cloud/Wunderlist.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <stdexcept>

namespace kelvora {

namespace {

// The only Sync code that TestCloudConnection counts as a working connection.
constexpr std::int32_t SyncOK = 200;

} // namespace

std::unique_ptr<TCloudBackend> MakeCloudBackend(const TSettings& Settings, const TCloudSettings& Cloud) {
    if (IsCalDAVBackend(Cloud)) {
        TCalDAVConfig config;
        config.URL = Cloud.CalDAVURL;
        config.User = Cloud.CalDAVUser;
        config.Password = Cloud.CalDAVPassword;
        config.CAFile = Cloud.CalDAVCAFile;
        config.IDFile = DataDir() + "CalDAV.ids";
        return std::make_unique<TCalDAV>(std::move(config));
    }
    // Any other Backend value is refused rather than quietly falling back to the Wunderlist-style
    // client.
    if (!Cloud.Backend.empty() && !SameTextAscii(Cloud.Backend, "Wunderlist"))
        throw std::invalid_argument("The setting Backend (section \"Cloud\") is \"" + Cloud.Backend +
                                    "\"; it must be empty, Wunderlist or CalDAV.");
    return std::make_unique<TWunderlist>(Settings.AuthCode, Cloud);
}

TCloudTest TestCloudConnection(const TSettings& Settings, const TCloudSettings& Cloud) {
    TCloudTest test;
    try {
        const std::unique_ptr<TCloudBackend> backend = MakeCloudBackend(Settings, Cloud);
        backend->Sync(test.Result);
        // Lists are read only after a successful Sync, so a failed test always has an empty Lists.
        test.Ok = test.Result.Code == SyncOK;
        if (test.Ok)
            for (const TList& list : backend->Lists())
                test.Lists.emplace_back(list.ID, list.Title);
    } catch (const std::exception& e) {
        // A failure before Sync answered gets Code -1 and the exception's text, and no Process
        // unless Sync had set one.
        test.Ok = false;
        test.Result.Code = -1;
        test.Result.Text = e.what();
    }
    return test;
}

std::string CloudTestText(const TCloudTest& Test) {
    // The texts come from the server: their control bytes are escaped, so that they cannot steer
    // a terminal or forge lines.
    if (!Test.Ok) {
        std::string text = "The connection failed";
        if (!Test.Result.Process.empty())
            text += " at \"" + LogSafe(Test.Result.Process) + "\"";
        // The Wunderlist-style client keeps only the status line, which is empty without an answer.
        if (Test.Result.Text.empty())
            return text + ": " + std::to_string(Test.Result.Code) + " (no answer)";
        // A status line already holds the code, so the code is not repeated. Code 404 with
        // "HTTP/1.1 404 Not Found" gives "The connection failed: HTTP/1.1 404 Not Found", while
        // Code -1 with "timeout" gives "The connection failed: -1 timeout".
        const bool statusLine = Test.Result.Text.rfind("HTTP/", 0) == 0;
        return text + ": " + (statusLine ? "" : std::to_string(Test.Result.Code) + " ") +
               LogSafe(Test.Result.Text);
    }
    // One list gives "1 list found:", followed by one line per list. None gives "0 lists found."
    // with nothing after it.
    std::string text =
        std::to_string(Test.Lists.size()) + (Test.Lists.size() == 1 ? " list" : " lists") + " found";
    text += Test.Lists.empty() ? "." : ":";
    for (const auto& [id, title] : Test.Lists)
        text += "\n" + std::to_string(id) + " " + LogSafe(title);
    return text;
}

} // namespace kelvora
