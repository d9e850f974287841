#pragma once

// The system log that the service host writes its own events to (start,
// stop, portal and router outcomes). Callers hold a writer, so tests can
// collect the entries and another platform can put its own log behind it.

#include <functional>
#include <string>

namespace qv {

enum class TEventType { Information, Error };

using TEventLog = std::function<void(TEventType AType, const std::string& AText)>;

inline constexpr const char* kEventSource = "QuenvaleSvc";

// The system's log under the source QuenvaleSvc; writing never throws.
TEventLog SystemEventLog();

}  // namespace qv
