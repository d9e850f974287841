#include <cstdio>
#include <cstring>
#include <string>

#include "core/Types.h"
#include "host/UiEntry.h"
#include "server/WebDeploy.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (qv::SameTextAscii(mode, "/extractweb")) {
    std::string folder, error;
    if (!qv::ExtractWebNextToProgram(folder, error)) std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  return qv::RunDesktop(argc, argv);
}
