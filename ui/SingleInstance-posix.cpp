/*
 * Tags the fallback socket name with the real user's numeric id.
 */
#include <unistd.h>

#include "ui/SingleInstance.h"

namespace qv::ui {

QString InstanceUserTag() {
  return QString::number(::getuid());
}

}  // namespace qv::ui
