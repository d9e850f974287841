#include <cstdio>
#include <cstring>
#include <string>

#include "core/Types.h"
#include "host/SvcMain.h"
#include "host/UiEntry.h"
#include "server/WebDeploy.h"

namespace {

// Switches are whole arguments at any position, letter case ignored.
bool HasSwitch(int argc, char** argv, const char* ASwitch) {
  for (int i = 1; i < argc; ++i)
    if (qv::SameTextAscii(argv[i], ASwitch)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HasSwitch(argc, argv, "/service")) return qv::RunServiceHost();
  if (HasSwitch(argc, argv, "/extractweb")) {
    std::string folder, error;
    if (!qv::ExtractWebNextToProgram(folder, error)) std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  return qv::RunDesktop(argc, argv);
}
