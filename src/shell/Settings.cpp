#include "shell/Settings.h"
#include "shell/TextUtils.h"

#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/Ini.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <fcntl.h>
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
    const std::uint64_t deadline = TickCount() + OpenBoundMs;
    while (!WaitForFileReadable(path)) {
        if (TickCount() >= deadline || ShutdownRequested())
            throw std::runtime_error("The settings file \"" + path + "\" cannot be read.");
        WaitPumping(100);
    }
    return TIniFile(path);
}

std::uint8_t AuthCodeKeyOf(const TIniFile& ini) {
    return static_cast<std::uint8_t>(ini.ReadInteger("Wunderlist", "AuthCodeKey", DefaultAuthCodeKey) & 0xFF);
}

// The scrambled hex text of m bytes back to bytes; pair k (from the start) holds byte m + 1 - k,
// its high digit first when that byte's position is odd.
std::string Unscramble(std::string_view hex, std::uint8_t key) {
    const std::size_t m = hex.size() / 2;
    std::string bytes(m, '\0');
    for (std::size_t k = 1; k <= m; ++k) {
        const std::size_t j = m + 1 - k;
        const int a = HexDigit(hex[2 * (k - 1)]);
        const int b = HexDigit(hex[2 * (k - 1) + 1]);
        if (a < 0 || b < 0)
            return {};
        const int value = (j % 2 == 1) ? (a << 4) | b : (b << 4) | a;
        bytes[j - 1] = static_cast<char>(static_cast<std::uint8_t>(value) ^ key);
    }
    return bytes;
}

std::string EncodeWithKey(std::string_view code, std::uint8_t key) {
    static const char Filler[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string bytes(code);
    bytes += '\x01';
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(0, 61);
    while (bytes.size() < 32)
        bytes += Filler[pick(rng)];
    static const char Digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::size_t j = bytes.size(); j >= 1; --j) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(bytes[j - 1]) ^ key);
        const char high = Digits[b >> 4];
        const char low = Digits[b & 0x0F];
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

std::string DecodeWithKey(std::string_view hex, std::uint8_t key) {
    if (hex.size() != 64)
        return {};
    const std::string bytes = Unscramble(hex, key);
    const std::size_t marker = bytes.find('\x01');
    if (marker == std::string::npos)
        return {};
    return bytes.substr(0, marker);
}

// Codes of 32 bytes or more are stored as 2 x (n + 1) digits ending in the marker, without filler;
// they are recognised by that marker so they survive a save and a load.
bool DecodeLongCode(std::string_view hex, std::uint8_t key, std::string& code) {
    if (hex.size() <= 64 || hex.size() % 2 != 0)
        return false;
    const std::string bytes = Unscramble(hex, key);
    if (bytes.empty() || bytes.back() != '\x01' || bytes.find('\x01') != bytes.size() - 1)
        return false;
    code = bytes.substr(0, bytes.size() - 1);
    return true;
}

std::size_t CharCount(const std::string& utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

bool WaitForFileReadable(const std::string& path) {
    if (!FileExists(path)) {
        const TFileHandle created = OpenCreating(path, O_WRONLY | O_CLOEXEC, SettingsFileMode);
    }
    for (int attempt = 1; attempt <= 20; ++attempt) {
        TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Valid())
            return true;
        WaitPumping(100);
    }
    return false;
}

std::string EncodeAuthCode(std::string_view code) {
    return EncodeWithKey(code, DefaultAuthCodeKey);
}

std::string DecodeAuthCode(std::string_view hex) {
    return DecodeWithKey(hex, DefaultAuthCodeKey);
}

void LoadSettings(TSettings& settings) {
    const TIniFile ini = OpenSettings();
    const std::uint8_t key = AuthCodeKeyOf(ini);
    settings.Port = ini.ReadInteger("Wunderlist", "Port", 1218);
    const std::string stored = ini.ReadString("Wunderlist", "AuthCode", "");
    std::string longCode;
    if (CharCount(stored) == 64)
        settings.AuthCode = AnsiToUtf8(DecodeWithKey(stored, key));
    else if (DecodeLongCode(stored, key, longCode))
        settings.AuthCode = AnsiToUtf8(longCode);
    else
        settings.AuthCode = stored;
    settings.LogSize = ini.ReadInteger("Wunderlist", "LogSize", 14);
    switch (ini.ReadInteger("Purgelot", "Mode", 0)) {
    case 0:
        settings.CleanerMode = cmOff;
        break;
    case 1:
        settings.CleanerMode = cmTime;
        break;
    case 2:
        settings.CleanerMode = cmCron;
        break;
    default:
        break;
    }
    settings.CleanerTime = ini.ReadString("Purgelot", "Time", "00:00");
    settings.CleanerCron = ini.ReadString("Purgelot", "Cron", "");
    settings.CleanerLists = ini.ReadString("Purgelot", "Lists", "");
    const std::int32_t seconds = ini.ReadInteger("Service", "SyncSeconds", DefaultSyncSeconds);
    settings.SyncSeconds =
        seconds >= MinSyncSeconds && seconds <= MaxSyncSeconds ? seconds : DefaultSyncSeconds;
}

void SaveSettings(const TSettings& settings) {
    TIniFile ini = OpenSettings();
    const std::uint8_t key = AuthCodeKeyOf(ini);
    ini.WriteInteger("Wunderlist", "Port", settings.Port);
    ini.WriteString("Wunderlist", "AuthCode", EncodeWithKey(Utf8ToAnsi(settings.AuthCode), key));
    ini.WriteInteger("Wunderlist", "LogSize", settings.LogSize);
    ini.WriteInteger("Purgelot", "Mode", static_cast<std::int32_t>(settings.CleanerMode));
    ini.WriteString("Purgelot", "Time", settings.CleanerTime);
    ini.WriteString("Purgelot", "Cron", settings.CleanerCron);
    ini.WriteString("Purgelot", "Lists", settings.CleanerLists);
    ini.UpdateFile(SettingsFileMode);
}

TCloudSettings LoadCloudSettings() {
    const TIniFile ini = OpenSettings();
    TCloudSettings cloud;
    cloud.ClientID = ini.ReadString("Cloud", "ClientID", "");
    cloud.ClientSecret = ini.ReadString("Cloud", "ClientSecret", "");
    cloud.APIHost = ini.ReadString("Cloud", "APIHost", "");
    cloud.AuthHost = ini.ReadString("Cloud", "AuthHost", "");
    cloud.AuthorizeHost = ini.ReadString("Cloud", "AuthorizeHost", "");
    cloud.RedirectURI = ini.ReadString("Cloud", "RedirectURI", "");
    cloud.CAFile = ini.ReadString("Cloud", "CAFile", "");
    return cloud;
}

void SaveCloudSettings(const TCloudSettings& cloud) {
    TIniFile ini = OpenSettings();
    ini.WriteString("Cloud", "ClientID", cloud.ClientID);
    ini.WriteString("Cloud", "ClientSecret", cloud.ClientSecret);
    ini.WriteString("Cloud", "APIHost", cloud.APIHost);
    ini.WriteString("Cloud", "AuthHost", cloud.AuthHost);
    ini.WriteString("Cloud", "AuthorizeHost", cloud.AuthorizeHost);
    ini.WriteString("Cloud", "RedirectURI", cloud.RedirectURI);
    ini.WriteString("Cloud", "CAFile", cloud.CAFile);
    ini.UpdateFile(SettingsFileMode);
}

std::string LoadSymconDir() {
    const TIniFile ini = OpenSettings();
    return ini.ReadString("Symcon", "Dir", "");
}

} // namespace kelvora
