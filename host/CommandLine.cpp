/*
 * Answers each question about the arguments by scanning the whole list again, so no argument is
 * used up by an earlier check. It also keeps the start-up notice in a plain global without a lock,
 * so setting it must not overlap with reads from other threads.
 */
#include "host/CommandLine.h"

#include "core/Catalogue.h"
#include "core/Types.h"

namespace qv {

TArgs ArgsOf(int argc, char** argv) {
  TArgs args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool HasSwitch(const TArgs& AArgs, const std::string& ASwitch) {
  for (const std::string& arg : AArgs)
    if (SameTextAscii(arg, ASwitch)) return true;
  return false;
}

// The outer loop runs over the switches, so table order beats argument order: for {"/service",
// "-h"}, the arguments `-h /service` give 0.
int FirstSwitchPresent(const TArgs& AArgs, const std::vector<std::string>& ASwitches) {
  for (std::size_t i = 0; i < ASwitches.size(); ++i)
    if (HasSwitch(AArgs, ASwitches[i])) return static_cast<int>(i);
  return -1;
}

std::string AddPathOf(const TArgs& AArgs) {
  // The last argument cannot introduce a path, so it is not looked at.
  for (std::size_t i = 0; i + 1 < AArgs.size(); ++i)
    if (SameTextAscii(AArgs[i], "/add") || SameTextAscii(AArgs[i], "-add")) return AArgs[i + 1];
  return "";
}

TDesktopStart DesktopStartOf(const TArgs& AArgs) {
  TDesktopStart start;
  start.Tray = HasSwitch(AArgs, "/tray");
  start.AddPath = AddPathOf(AArgs);
  // A path to add hides the window even without `/tray`.
  start.StartHidden = start.Tray || !start.AddPath.empty();
  return start;
}

std::string UsageText(const std::string& ALang) {
  return Text(ALang, "cli.usage");
}

}  // namespace qv

namespace qv {

namespace {
std::string GStartupNotice;
}

void SetStartupNotice(const std::string& ANotice) {
  GStartupNotice = ANotice;
}
std::string StartupNotice() {
  return GStartupNotice;
}

}  // namespace qv
