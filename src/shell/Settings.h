#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvora {

enum TCleanerMode : std::uint8_t { cmOff = 0, cmTime = 1, cmCron = 2 };

constexpr std::int32_t DefaultSyncSeconds = 300;
constexpr std::int32_t MinSyncSeconds = 5;
constexpr std::int32_t MaxSyncSeconds = 86400;

struct TSettings {
    std::int32_t Port = 0;
    std::string AuthCode;
    std::int32_t LogSize = 0;
    TCleanerMode CleanerMode = cmOff;
    std::string CleanerTime;
    std::string CleanerCron;
    std::string CleanerLists;
    // "Service"/"SyncSeconds": the period of the service's synchronisation. Only tests change it.
    std::int32_t SyncSeconds = DefaultSyncSeconds;

    bool operator==(const TSettings&) const = default;
};

// The sections "Cloud" and "CalDAV": the cloud connection, written by the administrator (or the
// console and kelvoractl), never by SaveSettings.
struct TCloudSettings {
    // Empty or "Wunderlist" in any letter case: the Wunderlist-style API; "CalDAV": a CalDAV server.
    std::string Backend;
    std::string ClientID;
    std::string ClientSecret;
    std::string APIHost;
    std::string AuthHost;
    std::string AuthorizeHost;
    std::string RedirectURI;
    std::string CAFile;
    std::string CalDAVURL;
    std::string CalDAVUser;
    std::string CalDAVPassword;
    std::string CalDAVCAFile;

    bool operator==(const TCloudSettings&) const = default;
};

// True when Backend names the CalDAV back-end.
bool IsCalDAVBackend(const TCloudSettings& Cloud);

// The section "Symcon".
struct TSymconSettings {
    // IP-Symcon's folder named directly, or "".
    std::string Dir;

    bool operator==(const TSymconSettings&) const = default;
};

// Everything the settings file holds, as the settings table reads it.
struct TAllSettings {
    TSettings Settings;
    TCloudSettings Cloud;
    TSymconSettings Symcon;

    bool operator==(const TAllSettings&) const = default;
};

// How a setting's text is stored in the file and checked when somebody types it.
enum TSettingKind : std::uint8_t {
    skNumber,  // a 32-bit integer by the INI rules; typed: a whole number from Low to High
    skMode,    // TCleanerMode as its number; typed also off, time, cron
    skCode,    // the scrambled authorization code; typed: a line of text
    skText,    // a line of text
    skTime,    // typed: HH:MM, stored in the long time format
    skCron,    // a cron expression
    skLists,   // list IDs; typed blanks and line breaks are removed
    skBackend, // typed: empty, Wunderlist or CalDAV in any letter case
    skURL,     // typed: empty or an http or https address
};

using TSettingField =
    std::variant<std::int32_t TSettings::*, TCleanerMode TSettings::*, std::string TSettings::*,
                 std::string TCloudSettings::*, std::string TSymconSettings::*>;

// Which record a setting belongs to, and so which save writes it.
enum TSettingGroup : std::uint8_t { sgSettings, sgCloud, sgSymcon };

// One key of the settings file.
struct TSettingRow {
    const char* Section;
    const char* Key;
    // Its name for kelvoractl ("settings set NAME=VALUE").
    const char* Name;
    TSettingField Field;
    TSettingKind Kind;
    // The value of a missing key, as the file would hold it.
    const char* Default;
    // Secrets: never printed or logged, masked wherever shown; typed "-" reads them from a line of
    // standard input.
    bool Masked;
    // Written by every save of its record; any other key only when its value differs from the
    // file's, so that a file stays as it was until the setting is used.
    bool Always;
    // The range of a typed skNumber; InRangeOnLoad also holds a stored value to it (else default).
    std::int32_t Low;
    std::int32_t High;
    bool InRangeOnLoad;
    // What a typed value must be ("<Name> must be <Must>, not ..."), and kelvoractl's help line.
    const char* Must;
    const char* Help;
};

// Every key of the settings file, in the order kelvoractl shows them.
std::span<const TSettingRow> SettingRows();
// The row that kelvoractl knows by that name (any letter case), or nullptr.
const TSettingRow* FindSettingRow(std::string_view Name);
TSettingGroup GroupOf(const TSettingRow& Row);

// The value to store, or the reason why a typed value cannot be stored.
struct TCheckedValue {
    std::string Value;
    std::string Error;
};
// Checks and normalises a typed value by its row's rule. A cron expression's fields are the
// clean-up's business: here it is only checked to be a line of text.
TCheckedValue CheckSettingValue(const TSettingRow& Row, std::string_view Typed);

// The row's value as text (numbers in decimal, the mode as its number), unmasked.
std::string SettingText(const TSettingRow& Row, const TAllSettings& All);
// Puts a value that CheckSettingValue accepted into the row's field.
void SetSettingText(const TSettingRow& Row, TAllSettings& All, const std::string& Value);

// The list identifiers as they are saved: line breaks removed, then every blank.
std::string CleanerListsOf(std::string_view Text);

// Fills every field from SettingsFile(); CleanerMode keeps its value for an unknown mode number.
// Throws std::runtime_error naming the file when it stays unreadable for 30 s.
void LoadSettings(TSettings& Settings);
// Writes the seven keys (and SyncSeconds when it differs from the file). Throws std::runtime_error naming the
// file on failure.
void SaveSettings(const TSettings& Settings);

TCloudSettings LoadCloudSettings();
void SaveCloudSettings(const TCloudSettings& Cloud);
// "Symcon"/"Dir": IP-Symcon's folder named directly, or "".
std::string LoadSymconDir();
void SaveSymconSettings(const TSymconSettings& Symcon);

TAllSettings LoadAllSettings();
// Writes one record: SaveSettings, SaveCloudSettings or SaveSymconSettings.
void SaveSettingGroup(const TAllSettings& All, TSettingGroup Group);

// Creates the file when missing, then tries to open it for reading: 20 tries, 100 ms apart.
bool WaitForFileReadable(const std::string& Path);

// The scrambled form of the authorization code (bytes of the ANSI code page) and back.
std::string EncodeAuthCode(std::string_view Code);
std::string DecodeAuthCode(std::string_view Hex);

} // namespace kelvora
