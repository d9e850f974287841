#pragma once

// The command line only selects a mode. A switch is a whole argument, at any
// position, letter case ignored; mode switches are tried in table order and
// the first one present wins.

#include <string>
#include <vector>

namespace qv {

// The arguments after the program name.
using TArgs = std::vector<std::string>;

TArgs ArgsOf(int argc, char** argv);

bool HasSwitch(const TArgs& AArgs, const std::string& ASwitch);

// The index into ASwitches of the first switch present, -1 when none is.
int FirstSwitchPresent(const TArgs& AArgs, const std::vector<std::string>& ASwitches);

// The argument after the first `/add` or `-add` that has one; "" otherwise
// (a trailing `/add` yields no path). Only one path is taken.
std::string AddPathOf(const TArgs& AArgs);

// What the desktop mode starts with.
struct TDesktopStart {
  bool Tray = false;         // `/tray` present
  std::string AddPath;       // path to publish or hand over
  bool StartHidden = false;  // `/tray`, else a path to add
};
TDesktopStart DesktopStartOf(const TArgs& AArgs);

// The text `--help` prints.
std::string UsageText(const std::string& ALang);

}  // namespace qv

namespace qv {

// What start-up's web deployment had to say; the desktop window shows it
// in its status line once it exists.
void SetStartupNotice(const std::string& ANotice);
std::string StartupNotice();

}  // namespace qv
