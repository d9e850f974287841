#pragma once

// The connection and its inside, shared by the files of the transport only.
// A connection lives in turns: the front (Front.cpp) waits for its request
// header with asynchronous reads on the event thread, then a worker thread
// reads the body and runs the handler with blocking calls. Sockets are
// non-blocking; a blocking call waits with poll(2) up to a deadline, so a
// worker never hangs on a client that stops talking, and Stop can wake every
// worker by shutting its socket down.

#include <sys/uio.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "server/http/Forwarded.h"
#include "server/http/Transport.h"

#ifndef QV_HTTP_INTERNAL
#error "a private header of the transport (server/http): use Context.h, Answer.h or Transport.h"
#endif

namespace qv {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using boost::system::error_code;

// One client connection, plain or TLS; the two differ only in the stream kept
// inside. Used by one worker thread at a time.
class TConnection {
 public:
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool IsTls() const;
  // The socket's peer, canonical.
  const std::string& PeerIP() const { return FPeerIP; }
  // The client of the current request: the peer, or whom a trusted proxy
  // forwards; and what its limits count it under.
  const std::string& ClientIP() const { return FForwarded.Client; }
  const std::string& ClientKey() const { return FClientKey; }
  const TForwardedView& Forwarded() const { return FForwarded; }
  // Socket of a plain connection, for sendfile(2); -1 on TLS. The socket is
  // non-blocking: on EAGAIN wait for POLLOUT. SendFile does all of that.
  int PlainSocketFd() const;
  // Writes every byte; false on failure or when the peer stops reading for
  // WriteTimeout. After a failure the connection closes after the request.
  bool Write(const void* AData, std::size_t ASize);
  bool Write(std::string_view AText) { return Write(AText.data(), AText.size()); }
  // Both parts in one go (a header and a short body leave in one segment).
  bool Write(std::string_view AFirst, std::string_view ASecond);
  // Sends ACount bytes of the open file AFileFd starting at AOffset (moved
  // forward by what was sent): sendfile(2) on plain sockets, read + write on TLS.
  bool SendFile(int AFileFd, std::int64_t& AOffset, std::size_t ACount);
  bool Failed() const { return FFailed; }

  // A connection without a transport, for driving a handler that answers
  // through its context's response (the fuzzers): every write fails at once.
  static std::unique_ptr<TConnection> Detached(const std::string& APeerIP);

 private:
  friend class THttpTransport;
  friend class TFront;
  friend class TRequestContext;
  struct TImpl;
  explicit TConnection(std::unique_ptr<TImpl> AImpl);

  std::unique_ptr<TImpl> FImpl;
  std::string FPeerIP;
  std::string FPeerKey;
  TForwardedView FForwarded;
  std::string FClientKey;
  bool FFailed = false;

  void SetPeer(const std::string& AAddress);
  // Takes the client of the request whose header was just parsed.
  void SettleClient(const http::fields& AHeaders);
};

// A TCP socket whose synchronous reads and writes end with timed_out at the
// deadline; the next layer of the TLS stream and the plain stream alike.
// While a worker has a plain connection the socket is detached from the event
// thread's reactor, which would otherwise be woken by every request that
// arrives on it; reads and writes then go to the descriptor itself.
class TTimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TTimedSocket(tcp::socket&& ASocket);
  TTimedSocket(TTimedSocket&& AOther) noexcept;
  TTimedSocket& operator=(TTimedSocket&&) = delete;
  ~TTimedSocket();

  int Fd() const { return FFd; }
  bool Detached() const { return FDetached; }
  // Event thread only, with no asynchronous operation pending.
  void Detach();
  // False when the socket could not take the descriptor back: it is closed then.
  bool Attach(const tcp& AProtocol);
  void Close();
  // One read without waiting: would_block when nothing has come.
  std::size_t TryRead(const asio::mutable_buffer& ABuffer, error_code& AEc);

  executor_type get_executor() { return FSocket.get_executor(); }
  lowest_layer_type& lowest_layer() { return FSocket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return FSocket.lowest_layer(); }
  tcp::socket& Socket() { return FSocket; }

  void SetDeadline(std::chrono::milliseconds AFromNow) { FDeadline = TClock::now() + AFromNow; }

  template <class TBuffers>
  std::size_t read_some(const TBuffers& ABuffers, error_code& AEc) {
    for (;;) {
      std::size_t n = FDetached ? Transfer(false, ABuffers, AEc) : FSocket.read_some(ABuffers, AEc);
      if (AEc != asio::error::would_block && AEc != asio::error::try_again) return n;
      if (!Wait(false, AEc)) return 0;
    }
  }
  template <class TBuffers>
  std::size_t read_some(const TBuffers& ABuffers) {
    error_code ec;
    std::size_t n = read_some(ABuffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class TBuffers>
  std::size_t write_some(const TBuffers& ABuffers, error_code& AEc) {
    for (;;) {
      std::size_t n = FDetached ? Transfer(true, ABuffers, AEc) : FSocket.write_some(ABuffers, AEc);
      if (AEc != asio::error::would_block && AEc != asio::error::try_again) return n;
      if (!Wait(true, AEc)) return 0;
    }
  }
  template <class TBuffers>
  std::size_t write_some(const TBuffers& ABuffers) {
    error_code ec;
    std::size_t n = write_some(ABuffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Asynchronous forms for the front and for the TLS stream above it.
  template <class TBuffers, class THandler>
  auto async_read_some(const TBuffers& ABuffers, THandler&& AHandler) {
    return FSocket.async_read_some(ABuffers, std::forward<THandler>(AHandler));
  }
  template <class TBuffers, class THandler>
  auto async_write_some(const TBuffers& ABuffers, THandler&& AHandler) {
    return FSocket.async_write_some(ABuffers, std::forward<THandler>(AHandler));
  }

  // Waits until the socket is readable (or writable); false with timed_out
  // at the deadline or with the poll error.
  bool Wait(bool AWrite, error_code& AEc);

 private:
  static constexpr std::size_t kMaxPieces = 16;
  template <class TBuffers>
  std::size_t Transfer(bool AWrite, const TBuffers& ABuffers, error_code& AEc) {
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(ABuffers);
         it != asio::buffer_sequence_end(ABuffers) && count < kMaxPieces; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces[count].iov_base = const_cast<void*>(b.data());
      pieces[count].iov_len = b.size();
      ++count;
    }
    return TransferPieces(AWrite, pieces, count, AEc);
  }
  std::size_t TransferPieces(bool AWrite, iovec* APieces, std::size_t ACount, error_code& AEc);

  tcp::socket FSocket;
  int FFd = -1;
  bool FDetached = false;
  TClock::time_point FDeadline = TClock::now();
};

using TTlsStream = ssl::stream<TTimedSocket>;

// The stream of a connection in memory (the in-memory driver): the request is
// in the connection's buffer already, so a read finds the end; writes are kept.
class TMemoryStream {
 public:
  std::string Out;

  template <class TBuffers>
  std::size_t read_some(const TBuffers&, error_code& AEc) {
    AEc = asio::error::eof;
    return 0;
  }
  template <class TBuffers>
  std::size_t read_some(const TBuffers& ABuffers) {
    error_code ec;
    read_some(ABuffers, ec);
    throw boost::system::system_error(ec);
  }
  template <class TBuffers>
  std::size_t write_some(const TBuffers& ABuffers, error_code& AEc) {
    AEc = {};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(ABuffers); it != asio::buffer_sequence_end(ABuffers); ++it) {
      const asio::const_buffer b(*it);
      Out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class TBuffers>
  std::size_t write_some(const TBuffers& ABuffers) {
    error_code ec;
    return write_some(ABuffers, ec);
  }
};
using TRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
// The body of an upload, handed to the handler piece by piece, never held whole.
using TStreamParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct TConnection::TImpl {
  std::optional<TTimedSocket> Plain;
  std::optional<TTlsStream> Tls;
  std::optional<TMemoryStream> Memory;
  std::chrono::milliseconds WriteTimeout{60000};
  // Bytes read and not yet parsed: the rest of a header, or pipelined requests.
  boost::beast::flat_buffer Buffer;
  // Holds the header of the request handed to a worker.
  std::optional<TRequestParser> Parser;
  // Holds the header and the unread body of an upload while its handler runs.
  std::optional<TStreamParser> Stream;
  // A body of known length is read past the parser, straight into the
  // handler's buffer: this many bytes are still to come.
  std::optional<std::uint64_t> StreamLeft;
  bool StreamDone() const { return StreamLeft ? *StreamLeft == 0 : Stream->is_done(); }
  // How long a body may pause between two pieces.
  std::chrono::milliseconds BodyTimeout{60000};

  TTimedSocket& Socket() { return Tls ? Tls->next_layer() : *Plain; }
  // How long the next blocking read or write may take (nothing to wait for in memory).
  void SetDeadline(std::chrono::milliseconds AFromNow) {
    if (!Memory) Socket().SetDeadline(AFromNow);
  }
  // The stream of the blocking reads and writes of a worker.
  template <class F>
  decltype(auto) Visit(F&& AFunc) {
    if (Tls) return AFunc(*Tls);
    if (Memory) return AFunc(*Memory);
    return AFunc(*Plain);
  }
  // The stream of the front's asynchronous operations (never in memory).
  template <class F>
  decltype(auto) VisitAsync(F&& AFunc) {
    if (Tls) return AFunc(*Tls);
    return AFunc(*Plain);
  }
};

// The status line and header fields of an answer, as they go on the wire.
std::string SerializeHeader(const http::response_header<>& AHeader);
// The unparsed bytes of a connection's buffer.
std::string_view BufferText(const boost::beast::flat_buffer& ABuffer);
// A request whose body goes straight to disk (PUT /f/...): the general body
// limit does not apply and the handler reads the body itself.
bool IsStreamedUpload(const http::request_header<>& AHeader);
// Requests whose body goes to an upload sink rather than into memory.
bool IsUploadTarget(std::string_view AMethod, std::string_view ATarget);
// False when AText, the first bytes of a request, cannot begin a request line
// whatever follows (control bytes, a TLS record, random bytes).
bool CanBeginRequest(std::string_view AText);
// Length of the request header at the start of AText (up to and with the empty
// line), 0 while it has not all arrived.
std::size_t HeaderEnd(std::string_view AText);

}  // namespace qv
