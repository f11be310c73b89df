#pragma once

#include "cloud/CloudBackend.h"
#include "shell/Settings.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvora {

// The cloud back-end the settings choose by the "Cloud" section's Backend: a CalDAV server (the
// "CalDAV" section; its lasting IDs in DataDir() + "CalDAV.ids"), or the Wunderlist-style client
// with the settings' authorization code and the "Cloud" section. That client synchronises once on
// creation (its result is dropped), so the first Sync a caller makes is the second one on the
// wire. A Backend that names neither raises std::invalid_argument; errors that escape the creation
// go to the caller.
std::unique_ptr<TCloudBackend> MakeCloudBackend(const TSettings& Settings, const TCloudSettings& Cloud);

// The outcome of one synchronisation made to test the connection.
struct TCloudTest {
    bool Ok = false;
    // Sync's result; Code -1 and the error's text when the back-end could not be made.
    TWLResult Result;
    // The lists found: ID and title.
    std::vector<std::pair<std::int64_t, std::string>> Lists;
};

// Makes the back-end the settings choose and synchronises once. Never throws for the cloud's or
// the settings' faults: they are the test's outcome.
TCloudTest TestCloudConnection(const TSettings& Settings, const TCloudSettings& Cloud);
// What the front ends show: the lists found, one a line, or the failing step and its answer.
std::string CloudTestText(const TCloudTest& Test);

} // namespace kelvora
