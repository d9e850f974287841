#pragma once

#include <QIcon>
#include <QImage>

namespace qv::ui {

// The program's square icon with a transparent outside: blue while serving,
// grey when stopped.
QImage MakeAppIconImage(int ASize, bool AActive);
QIcon MakeAppIcon(int ASize, bool AActive);

}  // namespace qv::ui
