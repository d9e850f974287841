#pragma once

namespace qv::ui {

// Worker completions (address detection, portal) run as queued calls on the
// Qt application's thread; needs a QApplication.
void InstallQtMainThreadPoster();
void RemoveQtMainThreadPoster();

}  // namespace qv::ui
