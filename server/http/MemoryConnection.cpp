// Connections without a socket: a detached one whose writes fail (handlers
// run on a request and their answer read from the context), and one in memory
// that runs a raw request through the same request loop and writer as a
// socket would, keeping the bytes of the answer.

#include "server/http/internal/ConnectionImpl.h"

namespace qv {

std::unique_ptr<TConnection> TConnection::Detached(const std::string& APeerIP) {
  std::unique_ptr<TConnection> conn(new TConnection(std::make_unique<TImpl>()));
  conn->SetPeer(APeerIP);
  // Write and SendFile give up before they reach the missing stream.
  conn->FFailed = true;
  return conn;
}

TDetachedRequest::TDetachedRequest(const THttpRequest& AReq, const std::string& APeerIP)
    : FConn(TConnection::Detached(APeerIP)), FCtx(std::make_unique<TRequestContext>(*FConn, AReq)) {}

TDetachedRequest::~TDetachedRequest() = default;

std::string THttpTransport::ServeInMemory(std::string_view ARequest, const std::string& APeerIP) {
  TConnection conn(std::make_unique<TConnection::TImpl>());
  conn.SetPeer(APeerIP);
  auto& impl = *conn.FImpl;
  impl.Memory.emplace();
  impl.WriteTimeout = FWriteTimeout;
  const auto room = impl.Buffer.prepare(ARequest.size());
  impl.Buffer.commit(asio::buffer_copy(room, asio::buffer(ARequest.data(), ARequest.size())));
  if (!NextHeaderAtHand(conn)) {
    SendBareStatus(conn, http::status::bad_request);
  } else if (const http::status refusal = ParseHeader(conn); refusal != http::status::unknown) {
    SendBareStatus(conn, refusal);
  } else {
    ServeReady(conn);
  }
  return std::move(impl.Memory->Out);
}

}  // namespace qv
