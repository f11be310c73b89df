#pragma once

#include <cstdint>
#include <string>

namespace kelvora {

// Fixes the data folder ($KELVORA_DATA_DIR, else /var/lib/kelvora/) and the three data files,
// creates the folder (mode 0750) and the console shortcut next to the executable. Called first
// thing at start; tests call it again after pointing KELVORA_DATA_DIR elsewhere.
void InitPaths();
// The data folder and files as InitPaths fixes them, without the console shortcut: for kelvoractl,
// whose shortcut would start kelvoractl instead of the console.
void InitDataPaths();

// The data folder with its trailing "/".
const std::string& DataDir();
const std::string& SettingsFile();
const std::string& LogFile();
const std::string& LockFile();

// Whether the program in ProgramFolder still wants its console shortcut beside it: not once it is
// there, and not for an installed program whose desktop entry lies in share/applications beside
// its bin folder (the package's), as that folder is the system's.
bool WantsConsoleShortcut(const std::string& ProgramFolder);

// Writes the desktop entry Folder + Name + ".desktop" that starts Target with Arguments in
// Target's folder. Every failure is swallowed.
void CreateLink(const std::string& Name, const std::string& Folder, const std::string& Target,
                const std::string& Arguments, const std::string& Description);

// The version text of the running executable ("1.2.11"); of any other file, "".
std::string GetFileVersionText(const std::string& FileName);
// Major.minor, then .release when the low 8 bits of release are not 0. The build is never shown.
std::string FormatVersionText(std::uint16_t Major, std::uint16_t Minor, std::uint16_t Release,
                              std::uint16_t Build);

} // namespace kelvora
