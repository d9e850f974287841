#pragma once

#ifndef QV_HTTP_INTERNAL
#error "a private header of the transport (server/http)"
#endif

// The listener of the transport, for its own files only.

#include <memory>

#include "server/http/internal/ConnectionImpl.h"

namespace qv {

class TFront;

struct THttpTransport::TListener {
  TListener();
  ~TListener();
  // Made anew at every Start while TLS is on.
  std::unique_ptr<ssl::context> FSSL;
  // The event thread and the workers, while listening.
  std::unique_ptr<TFront> Front;
};

}  // namespace qv
