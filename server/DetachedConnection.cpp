// A connection with no stream behind it: handlers can be run on a request and
// their answer read from the context, without a socket.

#include "server/ConnectionImpl.h"

namespace qv {

std::unique_ptr<TConnection> TConnection::Detached(const std::string& APeerIP) {
  std::unique_ptr<TConnection> conn(new TConnection(std::make_unique<TImpl>()));
  conn->FPeerIP = APeerIP;
  // Write and SendFile give up before they reach the missing stream.
  conn->FFailed = true;
  return conn;
}

}  // namespace qv
