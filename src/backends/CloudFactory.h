#pragma once

#include "cloud/CloudBackend.h"
#include "shell/Settings.h"

#include <memory>

namespace kelvora {

// The cloud back-end the settings choose: today always the Wunderlist-style client, with the
// settings' authorization code and the "Cloud" section. That client synchronises once on creation
// (its result is dropped), so the first Sync a caller makes is the second one on the wire. Errors
// that escape the creation go to the caller.
std::unique_ptr<TCloudBackend> MakeCloudBackend(const TSettings& Settings, const TCloudSettings& Cloud);

} // namespace kelvora
