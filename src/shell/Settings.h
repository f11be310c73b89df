#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

enum TCleanerMode : std::uint8_t { cmOff = 0, cmTime = 1, cmCron = 2 };

struct TSettings {
    std::int32_t Port = 0;
    std::string AuthCode;
    std::int32_t LogSize = 0;
    TCleanerMode CleanerMode = cmOff;
    std::string CleanerTime;
    std::string CleanerCron;
    std::string CleanerLists;
    // "Service"/"SyncSeconds": the period of the service's synchronisation. Only tests change it.
    std::int32_t SyncSeconds = 0;
};

constexpr std::int32_t DefaultSyncSeconds = 300;
constexpr std::int32_t MinSyncSeconds = 5;
constexpr std::int32_t MaxSyncSeconds = 86400;

// The "Cloud" section: the cloud connection, written by the administrator (or the console and
// kelvoractl), never by SaveSettings.
struct TCloudSettings {
    std::string ClientID;
    std::string ClientSecret;
    std::string APIHost;
    std::string AuthHost;
    std::string AuthorizeHost;
    std::string RedirectURI;
    std::string CAFile;
};

// Fills every field from SettingsFile(); CleanerMode keeps its value for an unknown mode number.
// Throws std::runtime_error naming the file when it stays unreadable for 30 s.
void LoadSettings(TSettings& settings);
// Writes the seven keys. Throws std::runtime_error naming the file on failure.
void SaveSettings(const TSettings& settings);

TCloudSettings LoadCloudSettings();
void SaveCloudSettings(const TCloudSettings& cloud);
// "Symcon"/"Dir": IP-Symcon's folder named directly, or "".
std::string LoadSymconDir();

// Creates the file when missing, then tries to open it for reading: 20 tries, 100 ms apart.
bool WaitForFileReadable(const std::string& path);

// The scrambled form of the authorization code (bytes of the ANSI code page) and back.
std::string EncodeAuthCode(std::string_view code);
std::string DecodeAuthCode(std::string_view hex);

} // namespace kelvora
