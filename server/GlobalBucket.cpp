#include "core/Config.h"
#include "server/Throttle.h"

namespace qv {

TTokenBucket& GlobalBucket() {
  // Function-local static: its guard is the process-wide lock taken before Config's.
  static TTokenBucket bucket(static_cast<std::int64_t>(Config().Get().SpeedLimitKBps) * 1024);
  return bucket;
}

}  // namespace qv
