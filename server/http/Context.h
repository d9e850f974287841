#pragma once

// What a handler sees of a request: the request, the answer being made, the
// caller settled once (habit: settle once, pass down), and the streamed body
// of an upload. The connection itself stays inside the transport.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/DateTime.h"
#include "core/Types.h"
#include "server/http/Answer.h"

namespace qv {

namespace http = boost::beast::http;

using THttpRequest = http::request<http::string_body>;
using THttpResponse = http::response<http::string_body>;

inline constexpr const char* kServerSoftware = "Quenvale";

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// One client connection (the transport's own).
class TConnection;

// A login session, carried by the QVSID (user) or QVADM (administrator) cookie.
struct TSession {
  std::string Id;
  // The granted group's id framed by "|" on both sides, or empty.
  std::string Groups;
  bool IsAdmin = false;
  TGroupLevel Level = kLevelGuest;
  std::string Login;
  // Kept for information only, never compared.
  std::string PeerIP;
  TDateTime Expires = 0;
  // Administrator sessions: a fingerprint of the administrator password they
  // were made with; a new password ends them.
  std::string AdminStamp;
};

// One request and its answer, handed to every handler.
class TRequestContext {
 public:
  TRequestContext(TConnection& AConn, const THttpRequest& AReq);

  const THttpRequest& Req;
  // The answer's status and headers (and the body of a buffered answer); the
  // writer sends it after the handler. Common headers are already on it.
  THttpResponse Resp;
  // Percent-decoded path without query ("/" when empty); "+" stays "+".
  std::string Path;
  // Raw text after "?", not decoded.
  std::string Query;
  // Query parameters, then those of an application/x-www-form-urlencoded body,
  // in order, decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> Params;

  // The client: the connection's peer, or the visitor a trusted reverse
  // proxy forwards (canonical form either way).
  const std::string& PeerIP() const;
  bool IsTls() const;
  // The scheme and host the visitor used: a trusted proxy's word, else this
  // connection's and its Host header.
  std::string Scheme() const;
  std::string Host() const;
  // A trusted proxy forwarded something about this request.
  bool ViaProxy() const;
  std::string_view Method() const { return Req.method_string(); }
  bool IsHead() const { return Req.method() == http::verb::head; }
  // First parameter of that name (exact), "" when absent.
  std::string Param(std::string_view AName) const;
  bool HasParam(std::string_view AName) const;
  // Request header value ("" when absent); names ignore letter case.
  std::string Header(std::string_view AName) const;
  // Value of the first cookie of that name in the Cookie headers, "" when absent.
  std::string Cookie(std::string_view AName) const;
  // The visitor's language, settled once: the switch's cookie, then
  // Accept-Language, then the default.
  const std::string& Lang() const;

  // Answers a plain-text body.
  void SetText(http::status AStatus, std::string_view AContentType, std::string ABody);
  bool HeadersSent() const { return FHeadersSent; }
  // The body is this open file (the context closes it); Content-Length is set.
  void SetBodyFile(int AFileFd, std::int64_t ASize);
  // The answer is a download (a file or a generated body) or an upload sink;
  // the writer sends it after the handler, with the headers set on Resp.
  void SetDownload(TDownload ADownload) { FDownload.emplace(std::move(ADownload)); }
  void SetUpload(std::unique_ptr<TUploadSink> ASink) { FUpload = std::move(ASink); }
  // Drops everything set on the answer (headers, body, body file).
  void ResetResponse();
  // Closes the connection after this answer (a body cut short, a bad request).
  void CloseAfter() { FClose = true; }
  bool ClosingAfter() const { return FClose; }

  // An upload's body is not read before the handler runs: the writer feeds it
  // to the upload's sink piece by piece (the first read answers "Expect:
  // 100-continue"). A body left unread closes the connection after the answer.
  enum class TBodyRead { brData, brDone, brFailed };
  bool StreamsBody() const;
  // Content-Length of a streamed body; nullopt when it comes chunked.
  std::optional<std::uint64_t> BodyLength() const;
  bool BodyComplete() const;

  // The settings as they were when the request was first asked for them:
  // every handler of the request sees the same values.
  const TSettings& Settings() const;

 private:
  friend class THttpTransport;
  friend class TFileServer;
  friend class TSessionStore;
  TConnection& FConn;
  // Writes the status line and the headers of Resp now (Content-Length must be
  // set); the writer then writes exactly that many body bytes through FConn
  // (none for HEAD), and adds nothing afterwards.
  bool SendHeaders();
  // The same, with the first body bytes in the same write.
  bool SendHeaders(std::string_view ABodyStart);
  // Up to ASize bytes of the streamed body into AData (AGot of them): brData,
  // brDone after the last byte, brFailed when the client stops, breaks the
  // framing or is too slow.
  TBodyRead ReadBodyPiece(char* AData, std::size_t ASize, std::size_t& AGot);
  // True when the rest of the body can be moved from the socket to a pipe by
  // the kernel (a plain connection, a known length, nothing left buffered).
  bool CanSpliceBody() const;
  // Up to ASize bytes of the body into the pipe APipeIn (AGot of them); the
  // same answers as ReadBodyPiece. The pipe must be empty.
  TBodyRead SpliceBodyPiece(int APipeIn, std::size_t ASize, std::size_t& AGot);

  // The caller, settled once per request: the sessions of the QVSID and QVADM
  // cookies as FindSession found them (empty inner value: none).
  mutable std::optional<std::optional<TSession>> FUserSession, FAdminSession;
  mutable std::shared_ptr<const TSettings> FSettings;
  mutable std::string FLang;
  bool FHeadersSent = false;
  bool FClose = false;
  bool FContinueAnswered = false;
  TBodyRead ReadKnownLength(char* AData, std::size_t ASize, std::size_t& AGot);
  int FBodyFd = -1;
  std::int64_t FBodySize = 0;
  std::optional<TDownload> FDownload;
  std::unique_ptr<TUploadSink> FUpload;

 public:
  ~TRequestContext();
  TRequestContext(const TRequestContext&) = delete;
  TRequestContext& operator=(const TRequestContext&) = delete;
};

// A request with no connection behind it (the fuzzers look at what the
// context and the handlers make of it): writes fail at once, the answer stays
// on Ctx().Resp.
class TDetachedRequest {
 public:
  explicit TDetachedRequest(const THttpRequest& AReq, const std::string& APeerIP = "127.0.0.1");
  ~TDetachedRequest();
  TDetachedRequest(const TDetachedRequest&) = delete;
  TDetachedRequest& operator=(const TDetachedRequest&) = delete;
  TRequestContext& Ctx() { return *FCtx; }

 private:
  std::unique_ptr<TConnection> FConn;
  std::unique_ptr<TRequestContext> FCtx;
};

}  // namespace qv
