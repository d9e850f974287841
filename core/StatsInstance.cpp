#include <atomic>
#include <memory>

#include "core/Stats.h"

namespace qv {

namespace {
std::atomic<TStats*> GInstance{nullptr};
}  // namespace

TStats& Stats() {
  // The static's initialisation guard is the process-wide lock: racing first
  // callers wait and share one loaded object.
  static const std::unique_ptr<TStats> instance = [] {
    auto stats = std::make_unique<TStats>();
    stats->Load();
    GInstance = stats.get();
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
