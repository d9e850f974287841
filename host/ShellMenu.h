#pragma once

// File-manager menu entry "Поделиться через Quenvale" and the autostart entry,
// both in the user's home, so no rights beyond the user's are needed.
//
// On Linux the menu is three files, written and removed together: a Nautilus
// script, a Dolphin service menu and a Nemo action, each running
// "<exe>" /add <path>; "installed" means the Nautilus script exists. Autostart
// is ~/.config/autostart/quenvale-tray.desktop running "<exe>" /tray.
// The program icon itself (MakeAppIcon) is drawn by the desktop window.

#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kShellMenuText = "Поделиться через Quenvale";

// The files of the menu entry, in the order they are written.
std::vector<std::string> ShellMenuFiles();
// The autostart entry's path.
std::string AutoRunFile();

bool InstallShellMenu(const std::string& AExePath, std::string& AError);
// Deletes the files that exist; nothing installed is a success.
bool RemoveShellMenu(std::string& AError);
bool ShellMenuInstalled();
// The icon the installed entry names, "" when not installed.
std::string ShellMenuIcon();
// "quenvale.png" beside the executable when present, else the themed icon
// name "quenvale".
std::string MenuIconPath(const std::string& AExePath);
// Rewrites an installed entry whose icon or executable no longer match
// AExePath (the program moved); errors are ignored.
void RefreshShellMenu(const std::string& AExePath);

// On: writes the autostart entry; off: deletes it when present. False when
// the autostart folder could not be written.
bool SetAutoRun(const std::string& AExePath, bool AOn);
bool AutoRunEnabled();

}  // namespace qv
