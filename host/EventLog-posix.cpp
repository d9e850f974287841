/*
 * Writes events to syslog, opening the log once however many writers are requested.
 */
#include <syslog.h>

#include <mutex>

#include "host/EventLog.h"

namespace qv {

TEventLog SystemEventLog() {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kEventSource, LOG_PID, LOG_DAEMON); });
  return [](TEventType AType, const std::string& AText) {
    // The fixed "%s" keeps percent signs in the text from acting as format directives.
    syslog(AType == TEventType::Error ? LOG_ERR : LOG_INFO, "%s", AText.c_str());
  };
}

}  // namespace qv
