// The connection and the request context handed to handlers.

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <utility>

#include "core/Config.h"
#include "core/Lang.h"
#include "server/http/internal/ConnectionImpl.h"

namespace qv {

// Keeps the descriptor number beside the asio socket, so raw calls can still use it after Detach.
// In non-blocking mode an idle socket reports would_block, which leaves the waiting to Wait and
// its deadline.
TTimedSocket::TTimedSocket(tcp::socket&& ASocket)
    : FSocket(std::move(ASocket)), FFd(FSocket.native_handle()) {
  FSocket.non_blocking(true);
  // Answers go out as they are written: with Nagle's algorithm a second small
  // write (a body after its headers) waits for the client's delayed ACK.
  error_code ec;
  // An error is dropped here: without the option answers may be slower, but they still go out.
  FSocket.set_option(tcp::no_delay(true), ec);
}

// The source gives up its descriptor and its detached flag, so its destructor closes nothing that
// now belongs here.
TTimedSocket::TTimedSocket(TTimedSocket&& AOther) noexcept
    : FSocket(std::move(AOther.FSocket)),
      FFd(std::exchange(AOther.FFd, -1)),
      FDetached(std::exchange(AOther.FDetached, false)),
      FDeadline(AOther.FDeadline) {}

TTimedSocket::~TTimedSocket() {
  // While attached, the asio socket closes the descriptor itself; once detached, this object is
  // the owner.
  if (FDetached) ::close(FFd);
}

// Takes the descriptor away from asio without closing it. If release fails, the flag stays false
// and asio remains the owner.
void TTimedSocket::Detach() {
  if (FDetached || !FSocket.is_open()) return;
  error_code ec;
  FSocket.release(ec);
  FDetached = !ec;
}

// Hands the descriptor back to asio. After a failure FFd is -1, so a later call returns false at
// the first line.
bool TTimedSocket::Attach(const tcp& AProtocol) {
  if (!FDetached) return FFd >= 0;
  // Cleared before assign, so that no path below leaves the destructor a descriptor to close a
  // second time.
  FDetached = false;
  error_code ec;
  FSocket.assign(AProtocol, FFd, ec);
  // The descriptor stays non-blocking; the socket object must know it.
  if (!ec) FSocket.non_blocking(true, ec);
  if (!ec) return true;
  // The descriptor is closed here, whether assign took it or not.
  if (FSocket.is_open()) {
    // Here assign worked but setting the mode failed: asio owns the descriptor, so it has to be
    // closed through the socket.
    error_code ignored;
    FSocket.close(ignored);
  } else {
    ::close(FFd);
  }
  FFd = -1;
  return false;
}

void TTimedSocket::Close() {
  if (FDetached) {
    // With the flag left set, the destructor would close the same number again, and by then it
    // could belong to another open file.
    FDetached = false;
    ::close(FFd);
  } else {
    error_code ec;
    FSocket.close(ec);
  }
  FFd = -1;
}

std::size_t TTimedSocket::TryRead(const asio::mutable_buffer& ABuffer, error_code& AEc) {
  // One attempt without waiting. A detached socket has no asio object to read through, so the
  // buffer goes to recvmsg as a single piece.
  if (!FDetached) return FSocket.read_some(ABuffer, AEc);
  iovec piece{ABuffer.data(), ABuffer.size()};
  return TransferPieces(false, &piece, 1, AEc);
}

// Moves bytes on the bare descriptor, attached or not. It may move fewer than the pieces hold and
// does not advance APieces, so the caller has to go on from the returned count.
std::size_t TTimedSocket::TransferPieces(bool AWrite, iovec* APieces, std::size_t ACount, error_code& AEc) {
  AEc = {};
  if (ACount == 0) return 0;
  msghdr msg{};
  msg.msg_iov = APieces;
  msg.msg_iovlen = ACount;
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; a SIGPIPE would by
    // default end the process.
    const ssize_t n = AWrite ? ::sendmsg(FFd, &msg, MSG_NOSIGNAL) : ::recvmsg(FFd, &msg, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      AEc = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    // The asio code for "not now" is kept apart from real errors, so a caller can tell when to
    // Wait and try again.
    AEc = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::would_block)
                                                  : error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

bool TTimedSocket::Wait(bool AWrite, error_code& AEc) {
  for (;;) {
    // The time left is worked out anew on each pass, so signals and capped polls do not push the
    // deadline back. Less than one millisecond becomes 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
    if (left <= 0) {
      AEc = asio::error::timed_out;
      return false;
    }
    pollfd p{FFd, static_cast<short>(AWrite ? POLLOUT : POLLIN), 0};
    // The cap of 3,600,000 ms keeps the value inside poll's int. With three hours left, poll
    // returns 0 after one hour and the loop goes round again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
    if (r > 0) {
      AEc = {};
      return true;  // readiness or an error condition: the next call reports which
    }
    if (r < 0 && errno != EINTR) {
      AEc = error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

TConnection::TConnection(std::unique_ptr<TImpl> AImpl) : FImpl(std::move(AImpl)) {}
// Defined here because unique_ptr needs the complete TImpl to destroy it.
TConnection::~TConnection() = default;

bool TConnection::IsTls() const {
  return FImpl->Tls.has_value();
}

int TConnection::PlainSocketFd() const {
  return FImpl->Plain ? FImpl->Plain->Fd() : -1;
}

// Sends all ASize bytes or fails. A failure sticks in FFailed: part of the data may be out
// already, so anything sent later would land at the wrong place in the stream.
bool TConnection::Write(const void* AData, std::size_t ASize) {
  if (FFailed) return false;
  FImpl->SetDeadline(FImpl->WriteTimeout);
  error_code ec;
  FImpl->Visit([&](auto& AStream) { asio::write(AStream, asio::buffer(AData, ASize), ec); });
  if (ec) FFailed = true;
  return !ec;
}

bool TConnection::Write(std::string_view AFirst, std::string_view ASecond) {
  if (FFailed) return false;
  FImpl->SetDeadline(FImpl->WriteTimeout);
  error_code ec;
  // Both parts go to asio as one buffer sequence, so headers and the start of a body can leave
  // together without being copied into one string.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(AFirst), asio::buffer(ASecond)};
  FImpl->Visit([&](auto& AStream) { asio::write(AStream, parts, ec); });
  if (ec) FFailed = true;
  return !ec;
}

// Sends ACount bytes of the file from AOffset, and moves AOffset forward as bytes go out, so after
// a failure it shows how far the sending got.
bool TConnection::SendFile(int AFileFd, std::int64_t& AOffset, std::size_t ACount) {
  if (FFailed) return false;
  if (!FImpl->Plain) {
    // Without a plain socket the bytes must pass through the stream's own write, so the file is
    // read in pieces: 70000 bytes go as 32768, 32768 and 4464.
    char chunk[32768];
    while (ACount > 0) {
      const ssize_t n = ::pread(AFileFd, chunk, std::min(ACount, sizeof chunk), AOffset);
      if (n < 0 && errno == EINTR) continue;
      // 0: the file is shorter now than the answer said; the client sees a cut body.
      if (n <= 0) return !(FFailed = true);
      if (!Write(chunk, static_cast<std::size_t>(n))) return false;
      AOffset += n;
      ACount -= static_cast<std::size_t>(n);
    }
    return true;
  }
  TTimedSocket& sock = *FImpl->Plain;
  sock.SetDeadline(FImpl->WriteTimeout);
  while (ACount > 0) {
    // sendfile gets its own copy of the offset and leaves the file's read position alone; AOffset
    // moves on by the count returned.
    off_t off = static_cast<off_t>(AOffset);
    ssize_t n = ::sendfile(sock.Fd(), AFileFd, &off, ACount);
    if (n > 0) {
      AOffset += n;
      ACount -= static_cast<std::size_t>(n);
      // Progress renews the deadline, so a big file may take long in total; the limit applies to a
      // stretch in which nothing could be sent.
      sock.SetDeadline(FImpl->WriteTimeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    error_code ec;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && sock.Wait(true, ec)) continue;
    return !(FFailed = true);  // a write error, a timeout, or the file ended early
  }
  return true;
}

// Builds the status line and headers as one string, so that they can be written in one go together
// with the first body bytes.
std::string SerializeHeader(const http::response_header<>& AHeader) {
  const std::string_view reason = AHeader.reason();
  // 32 covers the fixed parts of the status line and the closing blank line; the 4 per field are
  // ": " and the line end.
  std::size_t size = 32 + reason.size();
  for (const auto& field : AHeader) size += field.name_string().size() + field.value().size() + 4;
  std::string out;
  out.reserve(size);
  out += AHeader.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(AHeader.result_int());
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& field : AHeader) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Req is kept as a reference, so the request must outlive the context. A version other than 1.0 is
// answered as 1.1.
TRequestContext::TRequestContext(TConnection& AConn, const THttpRequest& AReq) : Req(AReq), FConn(AConn) {
  Resp.version(AReq.version() == 10 ? 10 : 11);
  Resp.result(http::status::ok);
  Resp.set(http::field::server, kServerSoftware);
}

// Starts the answer over with the status back at 200. FClose and FHeadersSent are left as they
// are: a wish to close survives, and headers already sent stay sent.
void TRequestContext::ResetResponse() {
  if (FBodyFd >= 0) ::close(FBodyFd);
  FBodyFd = -1;
  FBodySize = 0;
  FDownload.reset();
  FUpload.reset();
  Resp = THttpResponse();
  Resp.version(Req.version() == 10 ? 10 : 11);
  Resp.set(http::field::server, kServerSoftware);
}

const std::string& TRequestContext::PeerIP() const {
  return FConn.ClientIP();
}

bool TRequestContext::IsTls() const {
  return FConn.IsTls();
}

std::string TRequestContext::Scheme() const {
  const std::string& proto = FConn.Forwarded().Proto;
  if (!proto.empty()) return proto;
  return IsTls() ? "https" : "http";
}

std::string TRequestContext::Host() const {
  const std::string& host = FConn.Forwarded().Host;
  return host.empty() ? Header("Host") : host;
}

bool TRequestContext::ViaProxy() const {
  const TForwardedView& f = FConn.Forwarded();
  // The last test catches a proxy that forwarded the client's address but neither scheme nor host.
  return !f.Proto.empty() || !f.Host.empty() || f.Client != FConn.PeerIP();
}

// Until a request's headers are settled, the client is the peer itself, with the same limit key.
void TConnection::SetPeer(const std::string& AAddress) {
  FPeerIP = CanonicalAddress(AAddress);
  FPeerKey = AddressLimitKey(FPeerIP);
  FForwarded = TForwardedView{FPeerIP, "", ""};
  FClientKey = FPeerKey;
}

// Works out the client anew from the given headers, since one connection can carry requests of
// several visitors behind a proxy.
void TConnection::SettleClient(const http::fields& AHeaders) {
  // The list is parsed again only when it changes. One with an entry that is
  // no address (a hand-edited file; a save refuses it) trusts nobody.
  thread_local std::vector<std::string> tListed;
  // One cache per thread, so no lock is needed. tListed holds the text that tTrusted was parsed
  // from.
  thread_local std::vector<TIpNetwork> tTrusted;
  const auto settings = Config().Snapshot();
  if (settings->TrustedProxies.empty()) {
    FForwarded = TForwardedView{FPeerIP, "", ""};
    FClientKey = FPeerKey;
    return;
  }
  if (settings->TrustedProxies != tListed) {
    tListed = settings->TrustedProxies;
    tTrusted = ParseNetworkList(tListed).value_or(std::vector<TIpNetwork>{});
  }
  FForwarded = ResolveForwarded(FPeerIP, AHeaders, tTrusted);
  FClientKey = AddressLimitKey(FForwarded.Client);
}

TRequestContext::~TRequestContext() {
  if (FBodyFd >= 0) ::close(FBodyFd);
}

const TSettings& TRequestContext::Settings() const {
  // Holding the shared snapshot keeps the returned reference valid for the life of the context,
  // even when the settings change meanwhile.
  if (!FSettings) FSettings = Config().Snapshot();
  return *FSettings;
}

std::string TRequestContext::Param(std::string_view AName) const {
  for (const auto& [k, v] : Params)
    if (k == AName) return v;
  return "";
}

bool TRequestContext::HasParam(std::string_view AName) const {
  return std::any_of(Params.begin(), Params.end(), [&](const auto& p) { return p.first == AName; });
}

std::string TRequestContext::Header(std::string_view AName) const {
  auto it = Req.find(AName);
  return it == Req.end() ? std::string() : std::string(it->value());
}

std::string TRequestContext::Cookie(std::string_view AName) const {
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // field with another name.
  for (auto it = Req.find(http::field::cookie); it != Req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view item = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // The first "=" splits name from value, so b="x=y" gives the name b and, without its quotes,
      // the value x=y. An item with no "=" is skipped.
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = Trim(std::string(item.substr(0, eq)));
      if (name != AName) continue;
      std::string value = Trim(std::string(item.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "";
}

const std::string& TRequestContext::Lang() const {
  // An empty FLang means not settled yet; the result is kept for later calls.
  if (FLang.empty()) FLang = PickLanguage(Cookie(kLanguageCookie), Header("Accept-Language"));
  return FLang;
}

void TRequestContext::SetText(http::status AStatus, std::string_view AContentType, std::string ABody) {
  Resp.result(AStatus);
  Resp.set(http::field::content_type, AContentType);
  Resp.body() = std::move(ABody);
}

bool TRequestContext::SendHeaders() {
  return SendHeaders(std::string_view());
}

bool TRequestContext::SendHeaders(std::string_view ABodyStart) {
  if (FHeadersSent) return false;
  // Set before the write, so that even a failed attempt counts and no second set of headers can
  // follow.
  FHeadersSent = true;
  if (!Resp.has_content_length() && !Resp.chunked()) FClose = true;  // the end of the body ends it
  // Has to come after FClose is final and before the headers are serialized, because it sets the
  // Connection header to match.
  Resp.keep_alive(!FClose && Req.keep_alive());
  const std::string head = SerializeHeader(Resp.base());
  return ABodyStart.empty() ? FConn.Write(head) : FConn.Write(head, ABodyStart);
}

// Takes over the descriptor and closes an earlier one. The text body is emptied so that the file
// is the one source of the body.
void TRequestContext::SetBodyFile(int AFileFd, std::int64_t ASize) {
  if (FBodyFd >= 0) ::close(FBodyFd);
  FBodyFd = AFileFd;
  FBodySize = ASize;
  Resp.body().clear();
  Resp.content_length(static_cast<std::uint64_t>(ASize));
}

bool TRequestContext::StreamsBody() const {
  return FConn.FImpl->Stream.has_value();
}

std::optional<std::uint64_t> TRequestContext::BodyLength() const {
  if (!StreamsBody()) return Req.body().size();
  const auto length = FConn.FImpl->Stream->content_length();
  if (length) return *length;
  if (FConn.FImpl->Stream->chunked()) return std::nullopt;
  // A request with neither a length nor chunked coding has no body.
  return 0;
}

bool TRequestContext::BodyComplete() const {
  return !StreamsBody() || FConn.FImpl->StreamDone();
}

// A body of known length: first what came with the header, then straight from
// the socket (no copy through the connection's buffer).
TRequestContext::TBodyRead TRequestContext::ReadKnownLength(char* AData, std::size_t ASize,
                                                            std::size_t& AGot) {
  auto& impl = *FConn.FImpl;
  // A reference into the connection's state, so the count carries over between calls and is shared
  // with SpliceBodyPiece. StreamLeft must be set.
  std::uint64_t& left = *impl.StreamLeft;
  if (left == 0) return TBodyRead::brDone;
  // Never asks for more than the body has left, so bytes of a following request stay unread.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ASize, left));
  // Buffered bytes come first in the stream. With 1000 left and 300 buffered, a large enough AData
  // gets 300 now, and the next call reads the other 700 from the socket, perhaps in parts.
  if (impl.Buffer.size() > 0) {
    AGot = asio::buffer_copy(asio::buffer(AData, want), impl.Buffer.data());
    impl.Buffer.consume(AGot);
  } else {
    impl.SetDeadline(impl.BodyTimeout);
    error_code ec;
    impl.Visit([&](auto& AStream) { AGot = AStream.read_some(asio::buffer(AData, want), ec); });
    if (ec || AGot == 0) {
      CloseAfter();
      return TBodyRead::brFailed;
    }
  }
  left -= AGot;
  return TBodyRead::brData;
}

bool TRequestContext::CanSpliceBody() const {
  const auto& impl = *FConn.FImpl;
  // FContinueAnswered is set by the first ReadBodyPiece, so that must run once before splicing;
  // otherwise a client waiting for its 100 answer might send nothing.
  return impl.Plain && impl.Stream && impl.StreamLeft && impl.Buffer.size() == 0 && FContinueAnswered &&
         !FConn.Failed();
}

TRequestContext::TBodyRead TRequestContext::SpliceBodyPiece(int APipeIn, std::size_t ASize,
                                                            std::size_t& AGot) {
  AGot = 0;
  auto& impl = *FConn.FImpl;
  std::uint64_t& left = *impl.StreamLeft;
  if (left == 0) return TBodyRead::brDone;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ASize, left));
  const int fd = impl.Plain->Fd();
  impl.SetDeadline(impl.BodyTimeout);
  for (;;) {
    // With an empty pipe, EAGAIN can only mean that the socket has no data, so waiting for the
    // socket to become readable is the right wait.
    const ssize_t n = ::splice(fd, nullptr, APipeIn, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      AGot = static_cast<std::size_t>(n);
      left -= AGot;
      return TBodyRead::brData;
    }
    if (n < 0 && errno == EINTR) continue;
    error_code ec;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && impl.Socket().Wait(false, ec)) continue;
    // Also reached when splice returns 0: the client ended the stream with part of the body still
    // due.
    CloseAfter();
    return TBodyRead::brFailed;
  }
}

TRequestContext::TBodyRead TRequestContext::ReadBodyPiece(char* AData, std::size_t ASize, std::size_t& AGot) {
  AGot = 0;
  auto& impl = *FConn.FImpl;
  if (!impl.Stream || FConn.Failed()) return TBodyRead::brFailed;
  TStreamParser& parser = *impl.Stream;
  // The 100 answer is considered once, on the first read. It is skipped when the body is already
  // in, and for HTTP/1.0, which has no such interim answer.
  if (!FContinueAnswered) {
    FContinueAnswered = true;
    if (!impl.StreamDone() && SameTextAscii(Trim(Header("Expect")), "100-continue") && Req.version() >= 11 &&
        !FConn.Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return TBodyRead::brFailed;
  }
  if (impl.StreamLeft) return ReadKnownLength(AData, ASize, AGot);
  // Bodies without a known length go through the parser, which strips the chunk framing. A pass
  // may take in framing alone and yield no data, so the loop tries again.
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = AData;
    body.size = ASize;
    body.more = true;
    impl.SetDeadline(impl.BodyTimeout);
    error_code ec;
    impl.Visit([&](auto& AStream) { http::read_some(AStream, impl.Buffer, parser, ec); });
    // need_buffer says that AData is full, which is a normal end of a piece.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      CloseAfter();  // the stream is out of step: nothing more can be read from it
      return TBodyRead::brFailed;
    }
    // The parser leaves the unused room in body.size: 4096 offered and 1096 left means 3000 bytes
    // read.
    AGot = ASize - body.size;
    if (AGot > 0) return TBodyRead::brData;
  }
  return TBodyRead::brDone;
}

}  // namespace qv
