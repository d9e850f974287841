#pragma once

// The listener of TFileServer, for the files of the server core only.

#include <memory>

#include "server/ConnectionImpl.h"

namespace qv {

class TFront;

struct TFileServer::TListener {
  TListener();
  ~TListener();
  // Made anew at every Start while TLS is on.
  std::unique_ptr<ssl::context> FSSL;
  // The event thread and the workers, while listening.
  std::unique_ptr<TFront> Front;
};

}  // namespace qv
