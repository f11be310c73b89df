/*
 * Reads and writes the settings file through one table of rows. Each row names a section, a key, a
 * member pointer into TSettings, TCloudSettings or TSymconSettings, and a kind that decides how
 * the value is read, written and checked. Every load and save first opens the file through
 * OpenSettings, which waits up to 30 s for it to become readable. ReadGroup and WriteGroup then
 * walk only the rows of one group, while GroupOf, SettingText and SetSettingText visit the row's
 * field variant to reach the right record. The authorization code is stored scrambled: XORed with
 * a key byte, closed by a marker byte, padded with random filler to 32 bytes and written as hex in
 * reversed byte order.
 */
#include "shell/Settings.h"
#include "shell/TextUtils.h"

#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "platform/Wait.h"
#include "shell/Ini.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr unsigned SettingsFileMode = 0600;
// How long a caller waits for an unreadable settings file before it gets an error.
constexpr std::uint64_t OpenBoundMs = 30000;
// The scrambling key of the stored authorization code. "Wunderlist"/"AuthCodeKey" may replace it.
constexpr std::int32_t DefaultAuthCodeKey = 0x4B;

// Waits until the settings file is readable, at most OpenBoundMs, and opens it as an INI file.
TIniFile OpenSettings() {
    const std::string& path = SettingsFile();
    // The deadline is fixed once, so the 30 s bound covers every round of WaitForFileReadable, and
    // each round itself makes up to 20 tries 100 ms apart.
    const std::uint64_t deadline = TickCount() + OpenBoundMs;
    while (!WaitForFileReadable(path)) {
        // A shutdown request ends the wait early with the same error as a timeout.
        if (TickCount() >= deadline || ShutdownRequested())
            throw std::runtime_error("The settings file \"" + path + "\" cannot be read.");
        WaitPumping(100);
    }
    return TIniFile(path);
}

std::uint8_t AuthCodeKeyOf(const TIniFile& Ini) {
    // Only the low 8 bits of the stored key count; for example, a stored 300 gives the key 300 &
    // 0xFF = 44.
    return static_cast<std::uint8_t>(Ini.ReadInteger("Wunderlist", "AuthCodeKey", DefaultAuthCodeKey) & 0xFF);
}

// The scrambled hex text of m bytes back to bytes; pair k (from the start) holds byte m + 1 - k,
// its high digit first when that byte's position is odd.
std::string Unscramble(std::string_view Hex, std::uint8_t Key) {
    // m counts whole digit pairs, so an odd trailing digit is ignored.
    const std::size_t m = Hex.size() / 2;
    std::string bytes(m, '\0');
    for (std::size_t k = 1; k <= m; ++k) {
        // This reverses EncodeWithKey. For example, with m = 2 and "ABCD": k = 1 gives j = 2
        // (even), so 0xBA goes to bytes[1]; k = 2 gives j = 1 (odd), so 0xCD goes to bytes[0];
        // both are then XORed with Key.
        const std::size_t j = m + 1 - k;
        const int a = HexDigit(Hex[2 * (k - 1)]);
        const int b = HexDigit(Hex[2 * (k - 1) + 1]);
        // One non-hex digit empties the whole result, which DecodeWithKey rejects for lacking the
        // marker and DecodeLongCode rejects for being empty.
        if (a < 0 || b < 0)
            return {};
        const int value = (j % 2 == 1) ? (a << 4) | b : (b << 4) | a;
        bytes[j - 1] = static_cast<char>(static_cast<std::uint8_t>(value) ^ Key);
    }
    return bytes;
}

std::string EncodeWithKey(std::string_view Code, std::uint8_t Key) {
    static const char filler[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(Code);
    // The marker ends the code inside the stored bytes, and the filler follows it. A code of at
    // most 31 bytes is padded to exactly 32 bytes, which gives 64 hex digits; a longer code gets
    // no filler.
    bytes += '\x01';
    std::random_device seed;
    std::mt19937 rng(seed());
    // 0 to 61 indexes the 62 letters and digits of filler, never its terminating zero.
    std::uniform_int_distribution<int> pick(0, 61);
    while (bytes.size() < 32)
        bytes += filler[pick(rng)];
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Bytes are written from the last to the first, and positions are counted from 1. An odd
    // position writes its high digit first, an even position its low digit first.
    for (std::size_t j = bytes.size(); j >= 1; --j) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(bytes[j - 1]) ^ Key);
        const char high = digits[b >> 4];
        const char low = digits[b & 0x0F];
        if (j % 2 == 1) {
            hex += high;
            hex += low;
        } else {
            hex += low;
            hex += high;
        }
    }
    return hex;
}

std::string DecodeWithKey(std::string_view Hex, std::uint8_t Key) {
    // Only the padded form is handled here; longer text is handled by DecodeLongCode.
    if (Hex.size() != 64)
        return {};
    const std::string bytes = Unscramble(Hex, Key);
    // The decoded filler is made of letters and digits, so the first marker is the one that ended
    // the code.
    const std::size_t marker = bytes.find('\x01');
    if (marker == std::string::npos)
        return {};
    return bytes.substr(0, marker);
}

// Codes of 32 bytes or more are stored as 2 x (n + 1) digits ending in the marker, without filler;
// they are recognised by that marker so they survive a save and a load.
bool DecodeLongCode(std::string_view Hex, std::uint8_t Key, std::string& Code) {
    // Anything of 64 digits or fewer, or of odd length, is not the long form.
    if (Hex.size() <= 64 || Hex.size() % 2 != 0)
        return false;
    const std::string bytes = Unscramble(Hex, Key);
    // The marker must be the last byte and appear nowhere else.
    if (bytes.empty() || bytes.back() != '\x01' || bytes.find('\x01') != bytes.size() - 1)
        return false;
    Code = bytes.substr(0, bytes.size() - 1);
    return true;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx); for example, "é" is two bytes
// but counts as 1.
std::size_t CharCount(const std::string& Utf8) {
    std::size_t n = 0;
    for (char c : Utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

bool WaitForFileReadable(const std::string& Path) {
    if (!FileExists(Path)) {
        // A missing file is created empty with mode 0600, and the handle closes at the end of this
        // block.
        const TFileHandle created = OpenCreating(Path, O_WRONLY | O_CLOEXEC, SettingsFileMode);
    }
    for (int attempt = 1; attempt <= 20; ++attempt) {
        // Each try opens the file and closes it again at once; only readability is tested.
        TFileHandle fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Valid())
            return true;
        WaitPumping(100);
    }
    return false;
}

std::string EncodeAuthCode(std::string_view Code) {
    return EncodeWithKey(Code, DefaultAuthCodeKey);
}

std::string DecodeAuthCode(std::string_view Hex) {
    return DecodeWithKey(Hex, DefaultAuthCodeKey);
}

namespace {

const char* const CloudHelp = "the Wunderlist-style cloud connection (section \"Cloud\")";

// clang-format off
const TSettingRow Rows[] = {
    // Section, key, kelvoractl's name, field, kind, default, masked, always, low, high, in range on load, must, help.
    // Port: one the service can listen on; a larger number would be cut to its low 16 bits, another port.
    {"Wunderlist", "Port", "Port", &TSettings::Port, skNumber, "1218", false, true, 1, 65535, true,
     "a whole number from 1 to 65535", "the command server's port, 1 to 65535"},
    {"Wunderlist", "AuthCode", "AuthCode", &TSettings::AuthCode, skCode, "", true, true, 0, 0, false,
     "", "the authorization code"},
    {"Wunderlist", "LogSize", "LogSize", &TSettings::LogSize, skNumber, "14", false, true, 1, 30, false,
     "a whole number of days from 1 to 30", "days the log keeps, 1 to 30"},
    {"Purgelot", "Mode", "Mode", &TSettings::CleanerMode, skMode, "0", false, true, 0, 0, false,
     "0, 1, 2, off, time or cron", "the clean-up: 0 or off, 1 or time (daily at Time), 2 or cron (when Cron matches)"},
    {"Purgelot", "Time", "Time", &TSettings::CleanerTime, skTime, "00:00", false, true, 0, 0, false,
     "a time of day as HH:MM", "the daily clean-up time, HH:MM"},
    {"Purgelot", "Cron", "Cron", &TSettings::CleanerCron, skCron, "", false, true, 0, 0, false,
     "", "a cron expression: minutes hours days months weekdays"},
    {"Purgelot", "Lists", "Lists", &TSettings::CleanerLists, skLists, "", false, true, 0, 0, false,
     "", "the list IDs to clean, separated by commas (blanks are removed); empty = all lists"},
    {"Cloud", "Backend", "Backend", &TCloudSettings::Backend, skBackend, "", false, false, 0, 0, false,
     "empty, Wunderlist or CalDAV", "the cloud: Wunderlist (or empty) for the Wunderlist-style API, CalDAV for a CalDAV server"},
    {"Cloud", "ClientID", "ClientID", &TCloudSettings::ClientID, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "ClientSecret", "ClientSecret", &TCloudSettings::ClientSecret, skText, "", true, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "APIHost", "APIHost", &TCloudSettings::APIHost, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "AuthHost", "AuthHost", &TCloudSettings::AuthHost, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "AuthorizeHost", "AuthorizeHost", &TCloudSettings::AuthorizeHost, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "RedirectURI", "RedirectURI", &TCloudSettings::RedirectURI, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"Cloud", "CAFile", "CAFile", &TCloudSettings::CAFile, skText, "", false, true, 0, 0, false, "", CloudHelp},
    {"CalDAV", "URL", "CalDAVURL", &TCloudSettings::CalDAVURL, skURL, "", false, false, 0, 0, false,
     "an http or https address", "the CalDAV server's address: its root, a principal, a calendar home or one list"},
    {"CalDAV", "User", "CalDAVUser", &TCloudSettings::CalDAVUser, skText, "", false, false, 0, 0, false,
     "", "the CalDAV user name"},
    {"CalDAV", "Password", "CalDAVPassword", &TCloudSettings::CalDAVPassword, skText, "", true, false, 0, 0, false,
     "", "the CalDAV password"},
    {"CalDAV", "CAFile", "CalDAVCAFile", &TCloudSettings::CalDAVCAFile, skText, "", false, false, 0, 0, false,
     "", "a PEM file of trusted roots for the CalDAV server instead of the system's"},
    {"Symcon", "Dir", "Dir", &TSymconSettings::Dir, skText, "", false, true, 0, 0, false,
     "", "IP-Symcon's folder (section \"Symcon\")"},
    {"Service", "SyncSeconds", "SyncSeconds", &TSettings::SyncSeconds, skNumber, "300", false, false,
     MinSyncSeconds, MaxSyncSeconds, true,
     "a whole number of seconds from 5 to 86400", "for tests only: seconds between two synchronisations, 5 to 86400"},
};
// clang-format on

template <class... TF> struct TOverload : TF... { using TF::operator()...; };
// clang 14 does not deduce an aggregate's template arguments by itself.
template <class... TF> TOverload(TF...) -> TOverload<TF...>;

// Turns the row's default text into its number; an empty default gives 0.
std::int32_t DefaultNumber(const TSettingRow& Row) {
    return StrToInt32(Row.Default).value_or(0);
}

// Reads the row's key into `All` by the row's rule.
void ReadRow(const TIniFile& Ini, const TSettingRow& Row, TAllSettings& All) {
    switch (Row.Kind) {
    case skNumber: {
        std::int32_t value = Ini.ReadInteger(Row.Section, Row.Key, DefaultNumber(Row));
        // Only rows with InRangeOnLoad fall back. A stored Port of 70000 becomes 1218, while a
        // stored LogSize of 50 stays 50.
        if (Row.InRangeOnLoad && (value < Row.Low || value > Row.High))
            value = DefaultNumber(Row);
        SetSettingText(Row, All, std::to_string(value));
        break;
    }
    case skMode: {
        // Any other number leaves the mode as the caller had it.
        const std::int32_t mode = Ini.ReadInteger(Row.Section, Row.Key, DefaultNumber(Row));
        // Numbers outside 0 to 2 leave the field as it was; LoadSettings seeds the record from the
        // caller's values so that this keeps the old mode.
        if (mode >= cmOff && mode <= cmCron)
            SetSettingText(Row, All, std::to_string(mode));
        break;
    }
    case skCode: {
        const std::string stored = Ini.ReadString(Row.Section, Row.Key, Row.Default);
        const std::uint8_t key = AuthCodeKeyOf(Ini);
        std::string longCode;
        // A 64-character value is taken as the padded form, and a value without a marker decodes
        // to "". A longer value that passes DecodeLongCode is the long form; anything else is kept
        // as the text stands.
        if (CharCount(stored) == 64)
            SetSettingText(Row, All, AnsiToUtf8(DecodeWithKey(stored, key)));
        else if (DecodeLongCode(stored, key, longCode))
            SetSettingText(Row, All, AnsiToUtf8(longCode));
        else
            SetSettingText(Row, All, stored);
        break;
    }
    default:
        SetSettingText(Row, All, Ini.ReadString(Row.Section, Row.Key, Row.Default));
        break;
    }
}

void WriteRow(TIniFile& Ini, const TSettingRow& Row, const TAllSettings& All) {
    const std::string text = SettingText(Row, All);
    switch (Row.Kind) {
    case skNumber:
    case skMode:
        // Numbers and the mode are written as integers, and text that is not a number is written
        // as 0.
        Ini.WriteInteger(Row.Section, Row.Key, StrToInt32(text).value_or(0));
        break;
    case skCode:
        // Always scrambled, also an empty code.
        Ini.WriteString(Row.Section, Row.Key, EncodeWithKey(Utf8ToAnsi(text), AuthCodeKeyOf(Ini)));
        break;
    default:
        Ini.WriteString(Row.Section, Row.Key, text);
        break;
    }
}

void ReadGroup(const TIniFile& Ini, TSettingGroup Group, TAllSettings& All) {
    for (const TSettingRow& row : Rows)
        if (GroupOf(row) == Group)
            ReadRow(Ini, row, All);
}

void WriteGroup(TIniFile& Ini, TSettingGroup Group, const TAllSettings& All) {
    for (const TSettingRow& row : Rows) {
        if (GroupOf(row) != Group)
            continue;
        // For a row that is not Always, the file's current value is read into a copy and compared
        // first. For example, SyncSeconds 300 with no key in the file reads as its default 300, so
        // no key is added.
        if (!row.Always) {
            TAllSettings stored = All;
            ReadRow(Ini, row, stored);
            if (SettingText(row, stored) == SettingText(row, All))
                continue;
        }
        WriteRow(Ini, row, All);
    }
    // Called once after all rows of the group, with the settings file's mode.
    Ini.UpdateFile(SettingsFileMode);
}

std::optional<std::string> NormalizeTime(std::string_view Text) {
    const std::size_t colon = Text.find(':');
    // Accepts H:MM or HH:MM: the colon at position 1 or 2 and exactly two characters after it.
    // "7:05" passes; "07:5" and ":05" fail.
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || Text.size() != colon + 3)
        return std::nullopt;
    int hour = 0;
    int minute = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (i == colon)
            continue;
        if (Text[i] < '0' || Text[i] > '9')
            return std::nullopt;
        // Digits before the colon build the hour, digits after it the minute.
        int& part = i < colon ? hour : minute;
        part = part * 10 + (Text[i] - '0');
    }
    // "24:00" and "12:60" are refused.
    if (hour > 23 || minute > 59)
        return std::nullopt;
    TDateTime time;
    time.Hour = hour;
    time.Minute = minute;
    // Stored the way the console stores a picked time: the long time format.
    return FormatLongTime(time);
}

bool IsWebAddress(std::string_view Text) {
    for (const std::string_view scheme : {"http://", "https://"})
        if (Text.size() > scheme.size() && SameTextAscii(Text.substr(0, scheme.size()), scheme) &&
            Text[scheme.size()] != '/')
            return true;
    return false;
}

} // namespace

bool IsCalDAVBackend(const TCloudSettings& Cloud) {
    // Any letter case matches, so "caldav" counts; an empty Backend or "Wunderlist" does not.
    return SameTextAscii(Cloud.Backend, "CalDAV");
}

std::span<const TSettingRow> SettingRows() {
    return Rows;
}

const TSettingRow* FindSettingRow(std::string_view Name) {
    // Names are compared in any letter case, and every Name in Rows is distinct, so at most one
    // row matches.
    for (const TSettingRow& row : Rows)
        if (SameTextAscii(row.Name, Name))
            return &row;
    return nullptr;
}

TSettingGroup GroupOf(const TSettingRow& Row) {
    // The group follows from the class of the member pointer, not from the Section text; the
    // "CalDAV" rows belong to sgCloud because their fields are TCloudSettings members.
    return std::visit(TOverload{[](std::int32_t TSettings::*) { return sgSettings; },
                                [](TCleanerMode TSettings::*) { return sgSettings; },
                                [](std::string TSettings::*) { return sgSettings; },
                                [](std::string TCloudSettings::*) { return sgCloud; },
                                [](std::string TSymconSettings::*) { return sgSymcon; }},
                      Row.Field);
}

std::string SettingText(const TSettingRow& Row, const TAllSettings& All) {
    return std::visit(
        TOverload{[&](std::int32_t TSettings::*Field) { return std::to_string(All.Settings.*Field); },
                  [&](TCleanerMode TSettings::*Field) {
                      // The mode is shown as its number, for example "2" for cron.
                      return std::to_string(static_cast<int>(All.Settings.*Field));
                  },
                  [&](std::string TSettings::*Field) { return All.Settings.*Field; },
                  [&](std::string TCloudSettings::*Field) { return All.Cloud.*Field; },
                  [&](std::string TSymconSettings::*Field) { return All.Symcon.*Field; }},
        Row.Field);
}

void SetSettingText(const TSettingRow& Row, TAllSettings& All, const std::string& Value) {
    std::visit(TOverload{[&](std::int32_t TSettings::*Field) {
                             // Text that is not a number stores 0.
                             All.Settings.*Field = StrToInt32(Value).value_or(0);
                         },
                         [&](TCleanerMode TSettings::*Field) {
                             All.Settings.*Field = static_cast<TCleanerMode>(StrToInt32(Value).value_or(0));
                         },
                         [&](std::string TSettings::*Field) { All.Settings.*Field = Value; },
                         [&](std::string TCloudSettings::*Field) { All.Cloud.*Field = Value; },
                         [&](std::string TSymconSettings::*Field) { All.Symcon.*Field = Value; }},
               Row.Field);
}

std::string CleanerListsOf(std::string_view Text) {
    std::string out;
    // Removes CR, LF and spaces; tabs stay.
    for (const char c : Text)
        if (c != '\r' && c != '\n' && c != ' ')
            out += c;
    return out;
}

TCheckedValue CheckSettingValue(const TSettingRow& Row, std::string_view Typed) {
    const std::string name = Row.Name;
    const std::string typed(Typed);
    const auto refused = [&] {
        return TCheckedValue{{}, name + " must be " + Row.Must + ", not \"" + typed + "\""};
    };
    // The console's list memo loses its line breaks and blanks the same way.
    const std::string value = Row.Kind == skLists ? CleanerListsOf(Typed) : typed;
    if (!IsPlainLine(value))
        return {{}, name + " must not contain control characters or line breaks"};
    switch (Row.Kind) {
    case skNumber:
        // The number is written back through to_string; for Port, "65535" is kept and "0" is
        // refused.
        if (const auto number = StrToInt32(Typed); number && *number >= Row.Low && *number <= Row.High)
            return {std::to_string(*number), {}};
        return refused();
    case skMode: {
        // The digit form is what gets stored, so "TIME" becomes "1".
        static const char* const modes[][2] = {{"0", "off"}, {"1", "time"}, {"2", "cron"}};
        for (const auto& mode : modes)
            if (Typed == mode[0] || SameTextAscii(Typed, mode[1]))
                return {mode[0], {}};
        return refused();
    }
    case skTime:
        if (const auto time = NormalizeTime(Typed))
            return {*time, {}};
        return refused();
    case skBackend:
        // The canonical spelling is stored, so "caldav" becomes "CalDAV"; an empty value is also
        // accepted.
        for (const char* word : {"", "Wunderlist", "CalDAV"})
            if (SameTextAscii(Typed, word))
                return {word, {}};
        return refused();
    case skURL:
        // An empty URL is allowed and leaves no server set.
        if (value.empty() || IsWebAddress(value))
            return {value, {}};
        return refused();
    default:
        // Text, code, cron and list values need only pass the line check above.
        return {value, {}};
    }
}

void LoadSettings(TSettings& Settings) {
    const TIniFile ini = OpenSettings();
    TAllSettings all;
    // Starting from the caller's record keeps CleanerMode when the file holds an unknown mode
    // number.
    all.Settings = Settings;
    ReadGroup(ini, sgSettings, all);
    Settings = all.Settings;
}

void SaveSettings(const TSettings& Settings) {
    TIniFile ini = OpenSettings();
    TAllSettings all;
    all.Settings = Settings;
    // Only rows of sgSettings are written, so the Cloud and Symcon sections of the file stay as
    // they were.
    WriteGroup(ini, sgSettings, all);
}

TCloudSettings LoadCloudSettings() {
    const TIniFile ini = OpenSettings();
    TAllSettings all;
    // The record starts default-constructed, and missing keys take the table's defaults.
    ReadGroup(ini, sgCloud, all);
    return all.Cloud;
}

void SaveCloudSettings(const TCloudSettings& Cloud) {
    TIniFile ini = OpenSettings();
    TAllSettings all;
    all.Cloud = Cloud;
    WriteGroup(ini, sgCloud, all);
}

std::string LoadSymconDir() {
    const TIniFile ini = OpenSettings();
    TAllSettings all;
    ReadGroup(ini, sgSymcon, all);
    return all.Symcon.Dir;
}

void SaveSymconSettings(const TSymconSettings& Symcon) {
    TIniFile ini = OpenSettings();
    TAllSettings all;
    all.Symcon = Symcon;
    WriteGroup(ini, sgSymcon, all);
}

TAllSettings LoadAllSettings() {
    const TIniFile ini = OpenSettings();
    TAllSettings all;
    // All three groups are read from a single open of the file.
    for (const TSettingGroup group : {sgSettings, sgCloud, sgSymcon})
        ReadGroup(ini, group, all);
    return all;
}

void SaveSettingGroup(const TAllSettings& All, TSettingGroup Group) {
    TIniFile ini = OpenSettings();
    WriteGroup(ini, Group, All);
}

} // namespace kelvora
