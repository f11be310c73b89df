#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// The include block for IP-Symcon's autoinclude file: two lines, each ended by CR LF.
inline constexpr std::string_view AutoincludeText =
    "if(file_exists(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\"))\r\n"
    "  require_once(IPS_GetKernelDir().\"/scripts/__Nesko.inc.php\");\r\n";

// Below IP-Symcon's folder: the library this program writes, and IP-Symcon's own autoinclude file,
// which this program never creates.
inline constexpr std::string_view PhpLibraryFile = "scripts/__Nesko.inc.php";
inline constexpr std::string_view AutoincludeFile = "scripts/__autoinclude.inc.php";

// Whether the process has administrator rights (effective uid 0). Without them IP-Symcon counts as
// not installed, so every routine here does nothing.
bool HasAdministratorRights();
// Replaces that check (tests); nullptr restores it.
void SetAdministratorRightsCheck(std::function<bool()> Check);

// IP-Symcon's folder, with its trailing "/": "Symcon"/"Dir" of the settings when set, else the
// folder of the program that the service "IPSServer" runs (a quoted program without its quotes).
// Nothing without administrator rights, when neither is there or when the folder is not absolute.
std::optional<std::string> FindSymconDir();

// Whether IP-Symcon's folder is found.
bool IsIpsInstalled();

// Writes the built-in library into IP-Symcon's scripts folder when it is missing there or older.
// Raises std::runtime_error when the file cannot be written (a missing scripts folder, say).
void InstallPhpLibrary();

// Inserts the include block unless it is there already (letter case aside), where PHP runs it: in
// front of the line that holds the last "?>", or at the end when PHP is still open there (no "?>",
// or a "<?" after the last one). Raises std::out_of_range for a file without any line,
// std::runtime_error for one without any "<?" (the block would be printed, not run) and when the
// file cannot be read or written.
void AddAutoinclude();

// Removes the first include block, wherever it stands, and the surplus empty line it leaves.
void RemoveAutoinclude();

// False only when the autoinclude file exists and lacks the include block.
bool IsAutoincludePresent();

} // namespace kelvora
