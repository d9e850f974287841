/*
 * Reads the /proc/self/exe link; a failure gives an empty path.
 */
#include <filesystem>

#include "host/ProgramPath.h"

namespace qv {

std::string ProgramPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace qv
