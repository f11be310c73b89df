#include "backends/CloudFactory.h"

#include "cloud/Wunderlist.h"

namespace kelvora {

std::unique_ptr<TCloudBackend> MakeCloudBackend(const TSettings& Settings, const TCloudSettings& Cloud) {
    return std::make_unique<TWunderlist>(Settings.AuthCode, Cloud);
}

} // namespace kelvora
