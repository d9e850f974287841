#pragma once

// File-manager menu entry "Поделиться через Quenvale" and the autostart entry,
// both in the user's home, so no rights beyond the user's are needed.
//
// On Linux the menu is three files, written and removed together: a Nautilus
// script, a Dolphin service menu and a Nemo action, each running
// "<exe>" /add <path>; "installed" means the Nautilus script exists. Autostart
// is ~/.config/autostart/quenvale-tray.desktop running "<exe>" /tray.
// The program icon itself (MakeAppIcon) is drawn by the desktop window.
//
// The Dolphin and Nemo entries and the autostart entry carry their texts in
// every language (Name= in English, Name[ru]= and so on); a Nautilus script
// is named by its file, so it takes the owner's language at install time and
// is renamed when a later start finds that language changed.

#include <map>
#include <string>
#include <vector>

#include "core/Lang.h"

namespace qv {

inline constexpr const char* kShellMenuText = "Поделиться через Quenvale";
inline constexpr const char* kAutoRunComment = "Файловый сервер Quenvale в области уведомлений";

// The entries' texts by language code. The desktop window fills them from its
// catalogues at start; until then they are Russian alone.
struct TShellTexts {
  // The owner's language: the Nautilus script's name.
  std::string Language = kDefaultLanguage;
  std::map<std::string, std::string> MenuText = {{kDefaultLanguage, kShellMenuText}};
  std::map<std::string, std::string> AutoRunComment = {{kDefaultLanguage, kAutoRunComment}};
  // The error texts, in the owner's language, each followed by a path.
  std::string CannotWrite = "Не удалось записать файл ";
  std::string CannotRemove = "Не удалось удалить ";
  std::string BadProgramPath = "Недопустимый путь к программе: ";
};
void SetShellTexts(const TShellTexts& ATexts);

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
