// The request loop of one connection: TLS handshake, reading requests with
// their time and size limits, and writing the answers.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "server/ConnectionImpl.h"

namespace qv {

namespace beast = boost::beast;

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view AText, bool APlusIsBlank) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    char c = AText[i];
    if (c == '%' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 && HexValue(AText[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else {
      out += (c == '+' && APlusIsBlank) ? ' ' : c;
    }
  }
  return out;
}

void AddParams(std::string_view AText, std::vector<std::pair<std::string, std::string>>& AParams) {
  while (!AText.empty()) {
    std::size_t amp = AText.find('&');
    std::string_view item = AText.substr(0, amp);
    AText = amp == std::string_view::npos ? std::string_view() : AText.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    AParams.emplace_back(PercentDecode(item.substr(0, eq), true), PercentDecode(value, true));
  }
}

void DecodeTarget(TRequestContext& ACtx) {
  std::string_view target = ACtx.Req.target();
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) ACtx.Query = std::string(target.substr(q + 1));
  // An absolute-form target (a proxy-style request) is answered by its path.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    std::size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  ACtx.Path = PercentDecode(path, false);
  if (ACtx.Path.empty()) ACtx.Path = "/";
  AddParams(ACtx.Query, ACtx.Params);
  std::string type = LowerAscii(ACtx.Header("Content-Type"));
  if (type.starts_with("application/x-www-form-urlencoded")) AddParams(ACtx.Req.body(), ACtx.Params);
}

// Socket errors, closures by the peer and time-outs are the normal end of a
// connection; only failures of TLS or other stages are worth a log line.
bool IsQuietError(const error_code& AEc) {
  return AEc.category() != asio::error::get_ssl_category();
}

// A request that is not HTTP; a message cut short is just the end of the connection.
bool IsMalformed(const error_code& AEc) {
  return AEc && AEc.category() == make_error_code(http::error::bad_target).category() &&
         AEc != http::error::end_of_stream && AEc != http::error::partial_message;
}

}  // namespace

void TFileServer::ServeConnection(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  error_code ec;
  if (impl.Tls) {
    impl.Socket().SetDeadline(FHeaderTimeout);
    impl.Tls->handshake(ssl::stream_base::server, ec);
    if (ec) return HandleConnectionException("ETlsError", ec.message(), IsQuietError(ec));
  }
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Waiting for a request: a new connection must start talking within
      // the header time, a kept-alive one within the idle time.
      impl.Socket().SetDeadline(first ? FHeaderTimeout : FIdleTimeout);
      std::size_t n = impl.Visit([&](auto& AStream) { return AStream.read_some(buffer.prepare(4096), ec); });
      if (ec) return HandleConnectionException("ESocketError", ec.message(), IsQuietError(ec));
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(FMaxHeaderSize));
    parser.body_limit(FMaxBodySize);
    // The whole header must arrive within the header time, however it trickles.
    impl.Socket().SetDeadline(FHeaderTimeout);
    impl.Visit([&](auto& AStream) { http::read_header(AStream, buffer, parser, ec); });
    if (ec) return RefuseRequest(AConn, ec);
    auto len = parser.content_length();
    if (len && *len > FMaxBodySize) return SendBareStatus(AConn, http::status::payload_too_large);
    if (SameTextAscii(std::string(parser.get()[http::field::expect]), "100-continue") &&
        !AConn.Write("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    impl.Socket().SetDeadline(FBodyTimeout);
    impl.Visit([&](auto& AStream) { http::read(AStream, buffer, parser, ec); });
    if (ec) return RefuseRequest(AConn, ec);
    THttpRequest req = parser.release();
    if (!ServeRequest(AConn, req, req.keep_alive() && FKeepAlive && !FStopping)) return;
  }
}

// Ends a connection whose request could not be read, with an answer when it
// was too large or not HTTP.
void TFileServer::RefuseRequest(TConnection& AConn, const error_code& AEc) {
  if (AEc == http::error::header_limit)
    SendBareStatus(AConn, http::status::request_header_fields_too_large);
  else if (AEc == http::error::body_limit)
    SendBareStatus(AConn, http::status::payload_too_large);
  else if (IsMalformed(AEc))
    SendBareStatus(AConn, http::status::bad_request);
  else
    HandleConnectionException("ESocketError", AEc.message(), IsQuietError(AEc));
}

bool TFileServer::ServeRequest(TConnection& AConn, THttpRequest& AReq, bool AKeepAlive) {
  TRequestContext ctx(AConn, AReq);
  if (!AKeepAlive) ctx.CloseAfter();
  DecodeTarget(ctx);
  HandleRequest(ctx);
  FinishResponse(ctx);
  return !AConn.Failed() && !ctx.ClosingAfter() && FKeepAlive;
}

void TFileServer::FinishResponse(TRequestContext& ACtx) {
  if (ACtx.FHeadersSent) return;
  auto& r = ACtx.Resp;
  if (ACtx.FBodyFd < 0) r.content_length(r.body().size());
  r.keep_alive(!ACtx.FClose && ACtx.Req.keep_alive());
  std::ostringstream head;
  head << r.base();
  ACtx.FHeadersSent = true;
  if (!ACtx.Conn.Write(head.str()) || ACtx.IsHead()) return;
  if (ACtx.FBodyFd >= 0) {
    std::int64_t offset = 0;
    ACtx.Conn.SendFile(ACtx.FBodyFd, offset, static_cast<std::size_t>(ACtx.FBodySize));
  } else if (!r.body().empty()) {
    ACtx.Conn.Write(r.body());
  }
}

void TFileServer::SendBareStatus(TConnection& AConn, http::status AStatus) {
  THttpRequest req;
  req.version(11);
  req.keep_alive(false);
  TRequestContext ctx(AConn, req);
  ctx.CloseAfter();
  AddSecurityHeaders(ctx);
  ctx.SetText(AStatus, kTextPlain, std::string(http::obsolete_reason(AStatus)));
  FinishResponse(ctx);
}

}  // namespace qv
