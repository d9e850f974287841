#include <cstdio>

#include "host/UiEntry.h"

namespace qv {

// Stand-in until the main window exists: the desktop build already links Qt here.
int RunDesktop(int, char**) {
  std::fprintf(stderr, "The desktop window is not built yet; run with /service.\n");
  return 2;
}

}  // namespace qv
