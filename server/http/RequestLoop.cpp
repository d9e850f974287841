// The request loop of one connection: TLS handshake, reading requests with
// their time and size limits, and writing the answers.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstring>

#include "core/Text.h"
#include "server/http/internal/ConnectionImpl.h"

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
  if (ACtx.Path.empty()) ACtx.Path.push_back('/');
  AddParams(ACtx.Query, ACtx.Params);
  std::string type = LowerAscii(ACtx.Header("Content-Type"));
  if (type.starts_with("application/x-www-form-urlencoded")) AddParams(ACtx.Req.body(), ACtx.Params);
}

// Web-client files up to this size are read into the answer.
constexpr std::int64_t kSmallFile = 65536;

bool IsTokenChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) ||
         (C != '\0' && std::strchr("!#$%&'*+-.^_`|~", C) != nullptr);
}

// Request framing as RFC 9112 section 6 wants it, for what the parser lets
// through: a body is framed by exactly one "chunked" or by Content-Length,
// never both, so no proxy in front of us can read the same bytes another way.
http::status CheckFraming(const THttpRequest& AReq) {
  if (AReq.count(http::field::transfer_encoding) == 0) return http::status::unknown;
  if (AReq.version() < 11 || AReq.count(http::field::content_length) > 0) return http::status::bad_request;
  int chunked = 0;
  for (auto it = AReq.find(http::field::transfer_encoding);
       it != AReq.end() && it->name() == http::field::transfer_encoding; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string coding = Trim(std::string(rest.substr(0, comma)));
      if (coding.empty() || !std::all_of(coding.begin(), coding.end(), IsTokenChar))
        return http::status::bad_request;
      if (!SameTextAscii(coding, "chunked")) return http::status::not_implemented;
      ++chunked;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return chunked == 1 ? http::status::unknown : http::status::bad_request;
}

// Longer than any method in use: more token characters before the first
// blank cannot be a request line.
constexpr std::size_t kLongestMethod = 24;

}  // namespace

std::string_view BufferText(const boost::beast::flat_buffer& ABuffer) {
  return {static_cast<const char*>(ABuffer.data().data()), ABuffer.size()};
}

std::size_t HeaderEnd(std::string_view AText) {
  const std::size_t at = AText.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

bool HasObsFold(std::string_view AHeader) {
  for (std::size_t at = AHeader.find("\r\n"); at != std::string_view::npos && at + 2 < AHeader.size();
       at = AHeader.find("\r\n", at + 2))
    if (AHeader[at + 2] == ' ' || AHeader[at + 2] == '\t') return true;
  return false;
}

THttpTransport::TAfter THttpTransport::ServeReady(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  for (;;) {
    TRequestParser& parser = *impl.Parser;
    // Also an upload without a body: its handler reads through the same calls.
    if (IsStreamedUpload(parser.get())) {
      const TAfter after = ServeStreamed(AConn);
      if (after != TAfter::aWait) return after;
      if (!NextHeaderAtHand(AConn)) return TAfter::aWait;
      if (const http::status refusal = ParseHeader(AConn); refusal != http::status::unknown) {
        SendBareStatus(AConn, refusal);
        return TAfter::aLinger;
      }
      continue;
    }
    if (!parser.is_done()) {
      // A body still coming is read by the front: a slow client holds no worker.
      if (const http::status refusal = TakeBody(AConn); refusal != http::status::unknown) {
        SendBareStatus(AConn, refusal);
        return TAfter::aLinger;
      }
      if (!parser.is_done()) return TAfter::aBody;
    }
    THttpRequest req = parser.release();
    impl.Parser.reset();
    if (!ServeRequest(AConn, req, req.keep_alive() && FKeepAlive && !FStopping)) return TAfter::aClose;
    if (!NextHeaderAtHand(AConn)) return TAfter::aWait;
    if (const http::status refusal = ParseHeader(AConn); refusal != http::status::unknown) {
      SendBareStatus(AConn, refusal);
      return TAfter::aLinger;
    }
  }
}

bool IsStreamedUpload(const http::request_header<>& AHeader) {
  return IsUploadTarget(AHeader.method_string(), AHeader.target());
}

bool IsUploadTarget(std::string_view AMethod, std::string_view ATarget) {
  if (AMethod == "PUT") return StartsWithNoCase(ATarget, "/f/");
  // Resumable uploads: a creation may carry the first bytes.
  return (AMethod == "PATCH" || AMethod == "POST") && StartsWithNoCase(ATarget, "/tus/");
}

// A request whose handler reads the body itself; aWait when the connection
// may carry the next request.
THttpTransport::TAfter THttpTransport::ServeStreamed(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  // Nothing of the body has been parsed yet, so the header moves over to a
  // parser that hands the body out in pieces.
  impl.Stream.emplace(std::move(*impl.Parser));
  impl.Parser.reset();
  impl.Stream->body_limit(boost::none);
  impl.BodyTimeout = FBodyTimeout;
  impl.StreamLeft.reset();
  if (const auto length = impl.Stream->content_length(); length && !impl.Stream->chunked())
    impl.StreamLeft = *length;
  THttpRequest req;
  req.base() = impl.Stream->get().base();
  const bool keep = ServeRequest(AConn, req, req.keep_alive() && FKeepAlive && !FStopping);
  const bool unread = !impl.StreamDone();
  impl.Stream.reset();
  impl.StreamLeft.reset();
  if (AConn.Failed()) return TAfter::aClose;
  // The client may still be sending the refused body: it gets the answer first.
  if (unread) return TAfter::aLinger;
  return keep ? TAfter::aWait : TAfter::aClose;
}

http::status THttpTransport::ParseHeader(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  const std::string_view raw = BufferText(impl.Buffer);
  const std::size_t end = HeaderEnd(raw);
  if (end == 0) return http::status::bad_request;
  if (end > FMaxHeaderSize) return http::status::request_header_fields_too_large;
  if (HasObsFold(raw.substr(0, end))) return http::status::bad_request;
  TRequestParser& parser = impl.Parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(FMaxHeaderSize));
  // An upload's size is judged by its handler: the general limit would refuse
  // its Content-Length while the header is parsed.
  const std::size_t blank = raw.find(' ');
  const bool upload =
      blank != std::string_view::npos && IsUploadTarget(raw.substr(0, blank), raw.substr(blank + 1));
  parser.body_limit(upload ? boost::optional<std::uint64_t>() : FMaxBodySize);
  parser.eager(false);
  error_code ec;
  const std::size_t used = parser.put(asio::buffer(raw.data(), end), ec);
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec || !parser.is_header_done()) return http::status::bad_request;
  impl.Buffer.consume(used);
  if (const http::status framing = CheckFraming(parser.get()); framing != http::status::unknown)
    return framing;
  AConn.SettleClient(parser.get().base());
  const auto length = parser.content_length();
  if (length && *length > FMaxBodySize && !IsStreamedUpload(parser.get()))
    return http::status::payload_too_large;
  return http::status::unknown;
}

bool THttpTransport::NextHeaderAtHand(TConnection& AConn) {
  return HeaderEnd(BufferText(AConn.FImpl->Buffer)) != 0;
}

THttpTransport::TAfter THttpTransport::ServeArrived(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  error_code ec;
  const std::size_t room = std::max<std::size_t>(FMaxHeaderSize + 4 - impl.Buffer.size(), 512);
  // Without waiting: the bytes that called it here may have been read already.
  const std::size_t n = impl.Plain->TryRead(impl.Buffer.prepare(room), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return TAfter::aWait;
  if (ec) return TAfter::aFront;  // the front sees the closure or the error again and ends it
  impl.Buffer.commit(n);
  if (!NextHeaderAtHand(AConn)) return TAfter::aFront;
  if (const http::status refusal = ParseHeader(AConn); refusal != http::status::unknown) {
    SendBareStatus(AConn, refusal);
    return TAfter::aLinger;
  }
  return ServeReady(AConn);
}

bool THttpTransport::BodyToCome(TConnection& AConn) {
  const auto& parser = AConn.FImpl->Parser;
  return parser && !parser->is_done() && !IsStreamedUpload(parser->get());
}

http::status THttpTransport::TakeBody(TConnection& AConn) {
  auto& impl = *AConn.FImpl;
  TRequestParser& parser = *impl.Parser;
  // A body of known length is parsed once it is all here: the parser reserves
  // the declared length at its first byte, bytes that never come included.
  if (const auto length = parser.content_length();
      length && !parser.chunked() && impl.Buffer.size() < *length)
    return http::status::unknown;
  parser.eager(true);
  while (!parser.is_done() && impl.Buffer.size() > 0) {
    error_code ec;
    const std::size_t used = parser.put(impl.Buffer.data(), ec);
    impl.Buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec) return http::status::bad_request;
    if (used == 0) break;
  }
  // What the parser could not take is a chunk's size line or a trailer: no longer than a header.
  if (!parser.is_done() && parser.chunked() && impl.Buffer.size() > FMaxHeaderSize)
    return http::status::bad_request;
  return http::status::unknown;
}

bool CanBeginRequest(std::string_view AText) {
  // Empty lines before the request line are not taken either: the parser refuses them.
  std::size_t at = 0;
  for (; at < AText.size() && AText[at] != ' '; ++at)
    if (!IsTokenChar(AText[at]) || at >= kLongestMethod) return false;
  if (at == AText.size()) return true;
  if (at == 0) return false;
  const std::size_t target = ++at;
  for (; at < AText.size() && AText[at] != ' '; ++at) {
    const auto c = static_cast<unsigned char>(AText[at]);
    if (c < 0x21 || c == 0x7f) return false;
  }
  if (at == AText.size()) return true;
  if (at == target) return false;
  const std::string_view version = AText.substr(at + 1, 8);
  const std::string_view expected = "HTTP/";
  for (std::size_t i = 0; i < version.size(); ++i) {
    const char c = version[i];
    if (i < expected.size() ? c != expected[i]
        : i == 6            ? c != '.'
                            : !std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

bool THttpTransport::ServeRequest(TConnection& AConn, THttpRequest& AReq, bool AKeepAlive) {
  TRequestContext ctx(AConn, AReq);
  if (!AKeepAlive) ctx.CloseAfter();
  DecodeTarget(ctx);
  HandleRequest(ctx);
  if (!ctx.BodyComplete()) ctx.CloseAfter();
  FinishResponse(ctx);
  return !AConn.Failed() && !ctx.ClosingAfter() && FKeepAlive;
}

void THttpTransport::FinishResponse(TRequestContext& ACtx) {
  if (ACtx.FHeadersSent) return;
  auto& r = ACtx.Resp;
  if (ACtx.FBodyFd < 0) r.content_length(r.body().size());
  r.keep_alive(!ACtx.FClose && ACtx.Req.keep_alive());
  const std::string head = SerializeHeader(r.base());
  ACtx.FHeadersSent = true;
  if (ACtx.IsHead()) {
    ACtx.FConn.Write(head);
  } else if (ACtx.FBodyFd < 0) {
    ACtx.FConn.Write(head, r.body());
  } else {
    if (ACtx.FBodySize <= kSmallFile) {
      // Read at once, so that header and body leave in one write.
      std::string body(static_cast<std::size_t>(ACtx.FBodySize), '\0');
      if (::pread(ACtx.FBodyFd, body.data(), body.size(), 0) == static_cast<ssize_t>(body.size())) {
        ACtx.FConn.Write(head, body);
        return;
      }
    }
    std::int64_t offset = 0;
    if (ACtx.FConn.Write(head))
      ACtx.FConn.SendFile(ACtx.FBodyFd, offset, static_cast<std::size_t>(ACtx.FBodySize));
  }
}

std::string THttpTransport::RefusalText(TConnection& AConn, http::status AStatus) {
  THttpRequest req;
  req.version(11);
  req.keep_alive(false);
  TRequestContext ctx(AConn, req);
  AddSecurityHeaders(ctx);
  ctx.SetText(AStatus, kTextPlain, std::string(http::obsolete_reason(AStatus)));
  // All workers are busy: a browser or script may try again shortly.
  if (AStatus == http::status::service_unavailable) ctx.Resp.set(http::field::retry_after, "2");
  ctx.Resp.content_length(ctx.Resp.body().size());
  ctx.Resp.keep_alive(false);
  return SerializeHeader(ctx.Resp.base()) + ctx.Resp.body();
}

void THttpTransport::SendBareStatus(TConnection& AConn, http::status AStatus) {
  AConn.Write(RefusalText(AConn, AStatus));
}

}  // namespace qv
