#pragma once

// What the window tells the owner about reaching this computer from outside:
// the reachability report in the window's language, from a provider that
// tests replace.

#include <QString>
#include <functional>
#include <string>

#include "net/Reachability.h"

namespace qv::ui {

using TReachProvider = std::function<TReachReport(const std::string& ALang)>;
// An empty provider puts CurrentReachability back.
void SetReachProvider(TReachProvider AProvider);
TReachReport WindowReachability();
// What is the case and what to do, as one line; empty when nothing is known.
QString ReachLine(const TReachReport& AReport);

}  // namespace qv::ui
