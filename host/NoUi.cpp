#include <cstdio>

#include "host/UiEntry.h"

namespace qv {

int RunDesktop(int, char**) {
  std::fprintf(stderr, "This build has no desktop window; run with /service.\n");
  return 2;
}

}  // namespace qv
