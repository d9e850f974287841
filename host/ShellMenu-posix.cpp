// The menu entry as three file-manager actions and the autostart entry as an
// XDG autostart file, all in the user's home.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/ShellMenu.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Guards Texts(). CurrentTexts returns a copy made under the lock, so readers keep a consistent
// set while SetShellTexts replaces it.
std::mutex GTextsLock;
TShellTexts& Texts() {
  static TShellTexts texts;
  return texts;
}
TShellTexts CurrentTexts() {
  const std::lock_guard lock(GTextsLock);
  return Texts();
}

// A text in the language asked for; the Russian one when that language has none.
std::string TextIn(const std::map<std::string, std::string>& ATexts, const std::string& ALanguage) {
  auto it = ATexts.find(ALanguage);
  if (it == ATexts.end()) it = ATexts.find(kDefaultLanguage);
  return it == ATexts.end() ? std::string() : it->second;
}

// A localised key of a desktop entry: the plain key in English (the
// convention of desktop files), or in Russian when there is no English, and
// Key[code]= for every other language.
std::string LocalisedKey(const std::string& AKey, const std::map<std::string, std::string>& ATexts) {
  // With texts for en and ru, the plain key carries the English one and a Name[ru]= line follows.
  // With ru alone, the plain key carries the Russian one and no bracketed line is written.
  const std::string plain = ATexts.contains("en") ? "en" : kDefaultLanguage;
  std::string out = AKey + "=" + TextIn(ATexts, plain) + "\n";
  for (const auto& [code, text] : ATexts)
    if (code != plain) out += AKey + "[" + code + "]=" + text + "\n";
  return out;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// A relative value is ignored and the default under the home folder used: with HOME=/home/u,
// DataHome gives /home/u/.local/share.
std::string XdgFolder(const char* AVariable, const char* ADefault) {
  if (const char* value = std::getenv(AVariable); value && *value == '/') return value;
  return HomeFolder() + ADefault;
}

std::string DataHome() {
  return XdgFolder("XDG_DATA_HOME", "/.local/share");
}
std::string ConfigHome() {
  return XdgFolder("XDG_CONFIG_HOME", "/.config");
}

// Single quotes for the shell: only the quote itself needs care.
std::string ShellQuote(const std::string& AText) {
  std::string out = "'";
  // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : AText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A quoted argument of a desktop entry's Exec key: the quoting rules of the
// Exec key, then the escaping of a string value, and %% for a literal %.
std::string DesktopExecQuote(const std::string& AText) {
  std::string quoted = "\"";
  for (char c : AText) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles the backslashes of the first, so $ ends as \\$ and a single backslash
  // as four. Merging the passes would lose one level when the entry is read.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

// The "# Icon=" and "# Exec=" lines are data: ScriptValue reads them back and RefreshShellMenu
// compares them, so their form must stay in step with it. The program is run once for each
// selected path.
std::string NautilusScript(const std::string& AExePath, const std::string& AIcon, const TShellTexts& ATexts) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "# " << TextIn(ATexts.MenuText, ATexts.Language) << "\n"
    << "# Icon=" << AIcon << "\n"
    << "# Exec=" << AExePath << "\n"
    << "exe=" << ShellQuote(AExePath) << "\n"
    << "# Nothing selected: the folder that is open.\n"
    << "[ $# -gt 0 ] || set -- \"$PWD\"\n"
    << "for path in \"$@\"; do\n"
    << "  \"$exe\" /add \"$path\"\n"
    << "done\n";
  return s.str();
}

// The name after Actions= must match the [Desktop Action ...] group, or the entry has nothing to
// run. %f stands for a single file.
std::string DolphinMenu(const std::string& AExePath, const std::string& AIcon, const TShellTexts& ATexts) {
  std::ostringstream s;
  s << "[Desktop Entry]\n"
    << "Type=Service\n"
    << "MimeType=all/all;\n"
    << "Actions=quenvaleShare;\n"
    << "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
    << "X-KDE-Priority=TopLevel\n\n"
    << "[Desktop Action quenvaleShare]\n"
    << LocalisedKey("Name", ATexts.MenuText) << "Icon=" << AIcon << "\n"
    << "Exec=" << DesktopExecQuote(AExePath) << " /add %f\n";
  return s.str();
}

// Selection=s offers the entry for a single selected item, so %F yields one path here.
std::string NemoAction(const std::string& AExePath, const std::string& AIcon, const TShellTexts& ATexts) {
  std::ostringstream s;
  s << "[Nemo Action]\n"
    << LocalisedKey("Name", ATexts.MenuText) << LocalisedKey("Comment", ATexts.MenuText)
    << "Exec=" << DesktopExecQuote(AExePath) << " /add %F\n"
    << "Icon-Name=" << AIcon << "\n"
    << "Selection=s\n"
    << "Extensions=any;\n";
  return s.str();
}

std::string AutoRunEntry(const std::string& AExePath, const TShellTexts& ATexts) {
  std::ostringstream s;
  s << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Quenvale\n"
    << LocalisedKey("Comment", ATexts.AutoRunComment) << "Exec=" << DesktopExecQuote(AExePath) << " /tray\n"
    << "Icon=quenvale\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return s.str();
}

bool WriteTextFile(const std::string& APath, const std::string& AText, fs::perms APerms,
                   std::string& AError) {
  std::error_code ec;
  // The error is not examined here: without the folder the temporary file cannot be opened, and
  // the stream check reports that.
  fs::create_directories(fs::path(APath).parent_path(), ec);
  const std::string temp = APath + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << AText;
    out.flush();
    if (!out) {
      AError = CurrentTexts().CannotWrite + APath;
      return false;
    }
  }
  // Set before the rename, so the file takes its final name with its mode already changed.
  fs::permissions(temp, APerms, ec);
  fs::rename(temp, APath, ec);
  if (ec) {
    AError = CurrentTexts().CannotWrite + APath + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

std::string NautilusFolder() {
  return DataHome() + "/nautilus/scripts/";
}

// The Nautilus script as named in any language, the current one first.
std::vector<std::string> NautilusScripts(const TShellTexts& ATexts) {
  // The front entry is the name for the current language, and callers rely on that place. Texts
  // equal to it are left out below, or InstallShellMenu would delete the script it has just
  // written.
  std::vector<std::string> scripts = {NautilusFolder() + TextIn(ATexts.MenuText, ATexts.Language)};
  for (const auto& [code, text] : ATexts.MenuText)
    if (NautilusFolder() + text != scripts.front()) scripts.push_back(NautilusFolder() + text);
  return scripts;
}

// The installed Nautilus script, "" when none is.
std::string InstalledScript() {
  std::error_code ec;
  for (const std::string& script : NautilusScripts(CurrentTexts()))
    if (fs::exists(script, ec)) return script;
  return "";
}

// A "# Key=value" line of the installed Nautilus script, "" when absent.
std::string ScriptValue(const std::string& AKey) {
  // With no script installed the path is empty, the stream does not open and the loop is passed
  // over.
  std::ifstream in(InstalledScript(), std::ios::binary);
  const std::string prefix = "# " + AKey + "=";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return "";
}

// Mode 0755; kPlain below is 0644.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kPlain =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

}  // namespace

void SetShellTexts(const TShellTexts& ATexts) {
  const std::lock_guard lock(GTextsLock);
  Texts() = ATexts;
}

// The order is fixed: Nautilus, Dolphin, Nemo. InstallShellMenu picks contents and mode by index,
// RemoveShellMenu skips the first, and RefreshShellMenu compares it.
std::vector<std::string> ShellMenuFiles() {
  const std::string data = DataHome();
  return {NautilusScripts(CurrentTexts()).front(), data + "/kio/servicemenus/quenvale-share.desktop",
          data + "/nemo/actions/quenvale-share.nemo_action"};
}

std::string AutoRunFile() {
  return ConfigHome() + "/autostart/quenvale-tray.desktop";
}

bool InstallShellMenu(const std::string& AExePath, std::string& AError) {
  AError.clear();
  // A line break in the path would cut the script's "# Exec=" line and the Exec keys in two.
  if (AExePath.empty() || AExePath.find_first_of("\r\n") != std::string::npos) {
    AError = CurrentTexts().BadProgramPath + AExePath;
    return false;
  }
  const std::string icon = MenuIconPath(AExePath);
  const TShellTexts texts = CurrentTexts();
  const std::vector<std::string> files = ShellMenuFiles();
  // Dolphin runs service menus only when they are executable.
  if (!WriteTextFile(files[0], NautilusScript(AExePath, icon, texts), kExecutable, AError) ||
      !WriteTextFile(files[1], DolphinMenu(AExePath, icon, texts), kExecutable, AError) ||
      !WriteTextFile(files[2], NemoAction(AExePath, icon, texts), kPlain, AError))
    return false;
  // The script under another language's name would show the entry twice.
  const std::vector<std::string> scripts = NautilusScripts(texts);
  // Starts at 1 because entry 0 is the script just written. Names that do not exist are no error,
  // and a failed removal does not fail the install.
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    std::error_code ec;
    fs::remove(scripts[i], ec);
  }
  return true;
}

bool RemoveShellMenu(std::string& AError) {
  AError.clear();
  std::vector<std::string> files = NautilusScripts(CurrentTexts());
  const std::vector<std::string> others = ShellMenuFiles();
  // The first file is skipped, being already in the list as the current Nautilus script.
  files.insert(files.end(), others.begin() + 1, others.end());
  for (const std::string& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
    // An absent file sets no error, so a partly installed menu can be removed too. The first real
    // failure ends the loop and leaves the remaining files in place.
    if (ec) {
      AError = CurrentTexts().CannotRemove + file + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// The Nautilus script alone stands for all three entries.
bool ShellMenuInstalled() {
  return !InstalledScript().empty();
}

std::string ShellMenuIcon() {
  return ShellMenuInstalled() ? ScriptValue("Icon") : "";
}

// For /opt/qv/quenvale this is /opt/qv/quenvale.png when that file exists; otherwise the bare
// name, which desktops look up in the icon theme.
std::string MenuIconPath(const std::string& AExePath) {
  const fs::path icon = fs::path(AExePath).parent_path() / "quenvale.png";
  std::error_code ec;
  return fs::is_regular_file(icon, ec) ? icon.string() : std::string("quenvale");
}

// Rewrites the entries when the icon, the program's path or the script's name in the current
// language has changed, for instance after the program moved from /opt/a to /opt/b. A menu that is
// not installed stays that way.
void RefreshShellMenu(const std::string& AExePath) {
  const std::string installed = InstalledScript();
  if (installed.empty()) return;
  if (ScriptValue("Icon") == MenuIconPath(AExePath) && ScriptValue("Exec") == AExePath &&
      installed == ShellMenuFiles()[0])
    return;
  std::string ignored;
  InstallShellMenu(AExePath, ignored);
}

// Switching on rewrites the entry even if it exists, which picks up a new path or new texts.
// Switching off succeeds when there was no entry.
bool SetAutoRun(const std::string& AExePath, bool AOn) {
  std::string error;
  if (AOn) return WriteTextFile(AutoRunFile(), AutoRunEntry(AExePath, CurrentTexts()), kPlain, error);
  std::error_code ec;
  fs::remove(AutoRunFile(), ec);
  return !ec;
}

bool AutoRunEnabled() {
  std::error_code ec;
  return fs::exists(AutoRunFile(), ec);
}

}  // namespace qv
