#pragma once

#include <string>

namespace qv {

// Full path of the running executable (what the service unit, the menu
// entries and the autostart entry start).
std::string ProgramPath();

}  // namespace qv
