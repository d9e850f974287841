#include <cstdio>

#include "host/CommandLine.h"
#include "host/UiEntry.h"

namespace qv {

// Says what the window would have done, so a headless start is not silent.
int RunDesktop(int argc, char** argv) {
  const TDesktopStart start = DesktopStartOf(ArgsOf(argc, argv));
  std::fprintf(stderr, "This build has no desktop window; run with /service.\n");
  std::fprintf(stderr, "desktop start: hidden=%s add=%s\n", start.StartHidden ? "yes" : "no",
               start.AddPath.c_str());
  return 2;
}

}  // namespace qv
