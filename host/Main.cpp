#include <cstring>
#include <string>

#include "host/UiEntry.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  return qv::RunDesktop(argc, argv);
}
