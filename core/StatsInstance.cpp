#include <atomic>

#include "core/Stats.h"

namespace qv {

namespace {
std::atomic<TStats*> GInstance{nullptr};
}  // namespace

TStats& Stats() {
  // The static's guard is the process-wide lock: racing first callers wait and
  // share one loaded object. Never freed: transfer threads may still report
  // bytes while the process exits.
  static TStats* const instance = [] {
    auto* stats = new TStats();
    stats->Load();
    GInstance = stats;
    return stats;
  }();
  return *instance;
}

void SaveStatsAtShutdown() {
  if (TStats* stats = GInstance.load()) {
    try {
      stats->Save();
    } catch (const std::exception&) {
      // The statistics of this run are lost; nothing else depends on them.
    }
  }
}

}  // namespace qv
