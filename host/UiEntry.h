#pragma once

namespace qv {

// The desktop window's entry. The Qt build provides it in ui/; a headless
// build links host/NoUi.cpp instead.
int RunDesktop(int argc, char** argv);

}  // namespace qv
