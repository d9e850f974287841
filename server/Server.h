#pragma once

// The one HTTP(S) server of the process. An event thread accepts connections
// and waits for their request headers (Front.cpp); a request with a complete
// header runs on a worker thread, at most MaxConnections at once. Every
// request passes HandleRequest, which adds the common
// headers and hands the request to the handler of its route (the table in
// Router.cpp). Handlers never see the transport: they get a TRequestContext
// and answer through its response, or write status and headers themselves
// (SendHeaders) and then stream the body through its TConnection.
//
// Members are defined by responsibility: ServerCore.cpp (lifecycle, TLS,
// listener), Front.cpp (connections waiting for a request), RequestLoop.cpp
// (a request on its worker), Router.cpp (route table, common headers),
// Responses.cpp (answer helpers), ServerLog.cpp (daily log), and one file per
// feature for the route handlers (PublicApi.cpp, Listing.cpp, ...).

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/BruteGuard.h"
#include "core/Config.h"
#include "core/DataFile.h"
#include "core/DateTime.h"
#include "core/FileDescriptor.h"
#include "core/Types.h"
#include "core/Version.h"
#include "server/Answer.h"
#include "server/ListingOrder.h"

namespace qv {

namespace http = boost::beast::http;

struct TByteRange;

using THttpRequest = http::request<http::string_body>;
using THttpResponse = http::response<http::string_body>;
using TLogProc = std::function<void(const std::string&)>;

inline constexpr const char* kServerSoftware = "Quenvale";

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kNotFoundText = "Не найдено";

// One client connection, plain or TLS; the two differ only in the stream kept
// inside. Used by one worker thread at a time.
class TConnection {
 public:
  ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool IsTls() const;
  const std::string& PeerIP() const { return FPeerIP; }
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
  // through its context's response (tests): every write fails at once.
  static std::unique_ptr<TConnection> Detached(const std::string& APeerIP);

 private:
  friend class TFileServer;
  friend class TFront;
  friend class TRequestContext;
  struct TImpl;
  explicit TConnection(std::unique_ptr<TImpl> AImpl);

  std::unique_ptr<TImpl> FImpl;
  std::string FPeerIP;
  bool FFailed = false;
};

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

  TConnection& Conn;
  const THttpRequest& Req;
  // The answer; the router sends it after the handler unless the handler sent
  // the headers itself (SendHeaders). Common headers are already on it.
  THttpResponse Resp;
  // Percent-decoded path without query ("/" when empty); "+" stays "+".
  std::string Path;
  // Raw text after "?", not decoded.
  std::string Query;
  // Query parameters, then those of an application/x-www-form-urlencoded body,
  // in order, decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> Params;

  const std::string& PeerIP() const { return Conn.PeerIP(); }
  std::string_view Method() const { return Req.method_string(); }
  bool IsHead() const { return Req.method() == http::verb::head; }
  // First parameter of that name (exact), "" when absent.
  std::string Param(std::string_view AName) const;
  bool HasParam(std::string_view AName) const;
  // Request header value ("" when absent); names ignore letter case.
  std::string Header(std::string_view AName) const;
  // Value of the first cookie of that name in the Cookie headers, "" when absent.
  std::string Cookie(std::string_view AName) const;

  // Answers a plain-text body.
  void SetText(http::status AStatus, std::string_view AContentType, std::string ABody);
  // Writes the status line and the headers of Resp now (Content-Length must be
  // set); the handler then writes exactly that many body bytes through Conn
  // (none for HEAD). The router adds nothing afterwards.
  bool SendHeaders();
  // The same, with the first body bytes in the same write.
  bool SendHeaders(std::string_view ABodyStart);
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

  // An upload's body is not read before the handler runs: the handler takes it
  // piece by piece (the first read answers "Expect: 100-continue"). A body
  // left unread closes the connection after the answer.
  enum class TBodyRead { brData, brDone, brFailed };
  bool StreamsBody() const;
  // Content-Length of a streamed body; nullopt when it comes chunked.
  std::optional<std::uint64_t> BodyLength() const;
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
  bool BodyComplete() const;

  // The settings as they were when the request was first asked for them:
  // every handler of the request sees the same values.
  const TSettings& Settings() const;

 private:
  friend class TFileServer;
  // The caller, settled once per request: the sessions of the QVSID and QVADM
  // cookies as FindSession found them (empty inner value: none).
  mutable std::optional<std::optional<TSession>> FUserSession, FAdminSession;
  mutable std::shared_ptr<const TSettings> FSettings;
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

inline constexpr const char* kUserCookie = "QVSID";
inline constexpr const char* kAdminCookie = "QVADM";

// Reasons of a refused share verdict (CheckShareAccess).
inline constexpr const char* kReasonNotFound = "notfound";
inline constexpr const char* kReasonExpired = "expired";
inline constexpr const char* kReasonExhausted = "exhausted";
inline constexpr const char* kReasonDisabled = "disabled";
inline constexpr const char* kReasonNoGroup = "nogroup";
inline constexpr const char* kReasonIp = "ip";
inline constexpr const char* kReasonRights = "rights";
inline constexpr const char* kReasonAuth = "auth";

// What the resolver of the share routes found for a path inside a share.
enum class TPathVerdict {
  pvFound,
  pvRefused,  // the relative path would leave the share (or is malformed)
  pvOutside,  // a symbolic link on the way leads outside the share's real folder
  pvMissing,  // nothing there
  pvHidden    // a dotfile, below a dot-folder or on the hidden list: not for guests
};

class TFileServer {
 public:
  TFileServer();
  virtual ~TFileServer();
  TFileServer(const TFileServer&) = delete;
  TFileServer& operator=(const TFileServer&) = delete;

  // Start, Stop and Restart run one at a time, whoever calls them. Every Stop
  // (and Restart) cancels a pending RestartLater. Called from one of this
  // server's own connection workers, Stop and Restart are handed to the
  // server's control thread and return at once (the worker finishes its
  // request first), and Start answers whether the server runs.
  // Start listens with the current configuration; true also when already running.
  bool Start();
  void Stop();
  bool Restart();
  // Restart on the control thread after ADelay, so that the request asking
  // for it is answered first. One at a time; the destructor cancels a pending
  // one and waits for a running one.
  void RestartLater(std::chrono::milliseconds ADelay);

  bool Running() const { return FRunning; }
  bool Stopping() const { return FStopping; }
  std::string LastError() const;
  TDateTime StartedAt() const { return FStartedAt; }
  std::string WebRoot() const;
  void SetWebRoot(const std::string& AValue);
  TLogProc OnLog() const;
  void SetOnLog(TLogProc AValue);
  // The port actually bound (the configured one, or the system's pick for 0).
  int BoundPort() const { return FBoundPort; }
  std::string BoundAddress() const;
  // Open client sockets, waiting for a request or being served.
  int ActiveConnections() const;
  // Requests being served by workers or waiting for one.
  int BusyConnections() const;

  // Limits against clients that hold a place without finishing a request.
  // Changed before Start (tests shorten them).
  std::chrono::milliseconds FHeaderTimeout{15000};
  std::chrono::milliseconds FIdleTimeout{45000};
  std::chrono::milliseconds FBodyTimeout{60000};
  std::chrono::milliseconds FWriteTimeout{60000};
  // How long a download counter may wait before it is saved (tests shorten it).
  std::chrono::milliseconds FCounterFlushInterval{60000};
  std::size_t FMaxHeaderSize = 16 * 1024;
  std::uint64_t FMaxBodySize = 4 * 1024 * 1024;
  // Requests beyond MaxConnections wait for a worker, at most this many
  // (0: as many as MaxConnections, at least 16); more are answered 503.
  std::size_t FWaitQueueLimit = 0;
  // Open sockets (0: from the open-file limit, raised to its maximum at Start)
  // and open sockets of one address (0: an eighth of those). At the cap the
  // connection waiting longest for its request is closed to make room.
  std::size_t FMaxOpenSockets = 0;
  std::size_t FMaxSocketsPerAddress = 0;
  // A kept-alive plain connection whose request was answered stays this long
  // with the workers, among the connections any free worker takes its next
  // request from, before the front takes it back (a hand-over costs more).
  std::chrono::microseconds FNextRequestWait{2000};
  // Tests only: runs before the route table, so a test can make a request fail.
  std::function<void(TRequestContext&)> FTestProbe;
  // Tests only: the raw bytes of one request (or several, pipelined) through
  // the request loop and writer of a connection in memory; the bytes that
  // would have gone on the wire. A body must be there whole.
  std::string ServeInMemory(std::string_view ARequest, const std::string& APeerIP = "127.0.0.1");

  // Log line to OnLog and, when LogEnabled, to LogDir/server-YYYY-MM-DD.log.
  void Log(const std::string& AText);
  template <class... TArgs>
  void LogFmt(const char* AFormat, TArgs&&... AArgs) {
    Log(FormatText(AFormat, ToFormatArg(std::forward<TArgs>(AArgs))...));
  }
  // The daily log file of the local day of AWhen.
  static std::string LogFileName(const std::string& ALogDir, std::time_t AWhen);
  // Clock of the log lines; empty = the system clock (tests move it to midnight).
  std::function<std::time_t()> FLogClock;

  // Response helpers used by every handler.
  void AddSecurityHeaders(TRequestContext& ACtx);
  void SendJson(TRequestContext& ACtx, const ordered_json& AValue, int AStatus = 200);
  void SendJson(TRequestContext& ACtx, const json& AValue, int AStatus = 200);
  void SendError(TRequestContext& ACtx, int AStatus, const std::string& AMessage);
  void SendPage(TRequestContext& ACtx, const std::string& AFileName);
  bool ServeUiFile(TRequestContext& ACtx, const std::string& ARelative);
  // The body as a JSON object, or nullopt (empty, not JSON, not an object).
  std::optional<json> ReadJsonBody(const TRequestContext& ACtx) const;
  static bool IsLocalAddress(const std::string& AAddress);
  // Sent by a page of another site. Session cookies are SameSite=Lax, so a
  // top-level navigation started elsewhere still carries them; browsers say so
  // in Sec-Fetch-Site. For the routes that change something.
  static bool IsCrossSite(const TRequestContext& ACtx);
  static std::string FindWebRoot();

  // Route handlers: one per row of the route table.
  void HandleRequest(TRequestContext& ACtx);
  void HandlePortalPage(TRequestContext& ACtx, const std::string& APath);
  void HandleUiFile(TRequestContext& ACtx, const std::string& APath);
  void HandleAdmin(TRequestContext& ACtx, const std::string& APath);
  void HandleApi(TRequestContext& ACtx, const std::string& APath);
  void HandleFavicon(TRequestContext& ACtx, const std::string& APath);
  void HandleNotFound(TRequestContext& ACtx, const std::string& APath);
  // Handlers of the features.
  void RouteAdmin(TRequestContext& ACtx, const std::string& APath);
  // False for a path under /api/ that names no API method.
  bool RouteApi(TRequestContext& ACtx, const std::string& APath);
  // Listings (Listing.cpp): one page of a share's folder for /api/list (errors
  // travel inside the object, "ok" false), and the shares the session may see
  // for /api/portal/list. AShowHidden: IsAdminRequest of the caller.
  ordered_json BuildListing(const TShare& AShare, const std::string& ARelative, const std::string& ASearch,
                            std::int32_t APage, std::int32_t APageSize, bool AShowHidden,
                            const TListingOrder& AOrder = {});
  ordered_json BuildShareList(const TSession& ASession);
  void ServeThumbnail(TRequestContext& ACtx, const std::string& APath);
  void ServeShare(TRequestContext& ACtx, const std::string& APath);
  // PUT /f/TOKEN/folder/name: the body becomes a new file in the share (Upload.cpp).
  void ServeUpload(TRequestContext& ACtx, const std::string& APath);
  // Uploads are refused while the disk would keep less than this free (tests lower it).
  std::int64_t FUploadFreeMargin = std::int64_t(1) << 30;
  // Sessions are kept across restarts: Start loads them, Stop saves them.
  void LoadSessions();
  void SaveSessions();
  void PurgeExpiredSessions();

  // Sessions and access verdicts (Sessions.cpp, Access.cpp).
  // A new session (saved at once); its id is the cookie value.
  std::string CreateSession(const std::string& APeerIP, bool AIsAdmin, const std::string& AGroupId,
                            TGroupLevel ALevel, const std::string& ALogin);
  // The valid session named by the request's cookie; each find extends it.
  bool FindSession(const TRequestContext& ACtx, const std::string& ACookie, TSession& ASession);
  // Logout: removes the session named by the cookie and saves.
  void DropSession(const TRequestContext& ACtx, const std::string& ACookie);
  static std::string GetCookie(const TRequestContext& ACtx, const std::string& AName);
  // Adds a Set-Cookie line; AMaxAgeSeconds 0 deletes the cookie, below 0 omits Max-Age.
  void SetCookie(TRequestContext& ACtx, const std::string& AName, const std::string& AValue,
                 int AMaxAgeSeconds);
  // Treated as the administrator for share access and hidden paths.
  bool IsAdminRequest(const TRequestContext& ACtx);
  // May use the administration API (QVADM session, local when AdminLocalOnly).
  bool IsAdminAuthorized(const TRequestContext& ACtx);
  // The single gate of every share route; AReason is one of kReason* when false.
  bool CheckShareAccess(const TRequestContext& ACtx, const TShare* AShare, std::string& AReason);
  bool CheckShareAccess(const TRequestContext& ACtx, const std::optional<TShare>& AShare,
                        std::string& AReason) {
    return CheckShareAccess(ACtx, AShare ? &*AShare : nullptr, AReason);
  }
  // May put files into the folder share: uploads are on, and the caller is the
  // administrator or is admitted by a group with the upload right.
  bool MayUpload(const TRequestContext& ACtx, const TShare& AShare);
  // The file or folder ARelative names inside the share (a file share: its file),
  // its real path inside the share's real folder unless followSymlinks.
  bool ResolveSharePath(const TShare& AShare, const std::string& ARelative, std::string& AFullPath);
  // The resolver of every share route: ResolveSharePath, and for guests
  // (AIsAdmin false) no dotfile, nothing below a dot-folder, nothing hidden.
  // Every verdict but pvFound is answered like a missing file.
  TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                  std::string& AFullPath);
  // The same with the request's settings; AStat: what the path leads to (pvFound).
  // AOpened (may be null): a regular file found opened for reading, when the
  // usual path with no link on the way found it; AStat then describes it.
  TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                  const TSettings& ASettings, std::string& AFullPath, struct stat& AStat,
                                  TFd* AOpened = nullptr);
  std::string SessionsFileName() const;
  int SessionCount() const;
  // After the administrator password changed: the caller's own administrator
  // session stays valid (every other one has ended).
  void KeepAdminSession(const TRequestContext& ACtx);

  // File delivery (Delivery.cpp): one file with a single byte range, the
  // per-address limit and the limits on speed; writes status, headers and body
  // itself. AToken may be empty; ADownloadName empty = the file's own name.
  // AKnown: the file's stat when the caller has it already, AOpened the file
  // opened when the stat came from it.
  void ServeFile(TRequestContext& ACtx, const std::string& AFilePath, const std::string& AToken, bool AInline,
                 const std::string& ADownloadName, const struct stat* AKnown = nullptr, TFd AOpened = {});
  // The request's Range for a body of ASize bytes; false after answering 416.
  static bool TakeByteRange(TRequestContext& ACtx, std::int64_t ASize, TByteRange& ARange);
  // Status 200 or 206, Accept-Ranges, Content-Length and Content-Range of a ranged body.
  static void SetRangeHeaders(THttpResponse& AResp, const TByteRange& ARange, std::int64_t ASize);
  // Share links and folder archives (ShareLinks.cpp).
  void ServeDirectLink(TRequestContext& ACtx, const TShare& AShare, const std::string& ARelative);
  // AShareRoot: the share's folder, whose real path links must not leave.
  void ServeFolderZip(TRequestContext& ACtx, const std::string& AFolder, const std::string& AToken,
                      bool AIsAdmin, const std::string& AShareRoot = "");

  // Failed logins of the login handlers: 8 failures block an address for 300 s.
  TBruteGuard FGuard{8, 300};
  // Logs that the guard's key AKey (client address and what is guessed) is now blocked.
  void LogBlockStart(const std::string& AKey);

  // Called when a connection's worker ends with an error outside a handler.
  void HandleConnectionException(const std::string& ATypeName, const std::string& AMessage, bool ASilent);

 private:
  struct TListener;
  friend class TFront;
  struct TControl;

  bool StartLocked();
  void StopLocked();
  bool RestartLocked();
  void CancelPendingRestart();
  bool OnOwnWorker();
  static std::unique_ptr<TControl> MakeControl();
  void ControlLoop();
  void AskControlToStop();
  void EndControlThread();
  void RestartUnlessStopped(unsigned AStopCount);

  void StartListener();
  void StopListener();
  // What becomes of a connection after its worker is done with it.
  enum class TAfter {
    aWait,    // waits for the next request, kept with the workers a moment
    aFront,   // back to the front at once to wait for the rest of its header
    aClose,   // closed at once
    aLinger,  // refused: our side is shut down, the client's bytes are drained, then closed
  };
  // A worker's part of a connection (RequestLoop.cpp): serves the request whose
  // header is parsed, and those after it while their headers are at hand.
  TAfter ServeReady(TConnection& AConn);
  // The same for a connection kept with the workers whose socket has become
  // readable: aFront when no complete header has come (the front reads on),
  // aWait when nothing was there to read.
  TAfter ServeArrived(TConnection& AConn);
  // Parses the complete header at the start of the connection's buffer;
  // http::status::unknown when the request may be served, else the status it
  // is refused with (the connection is then closed).
  http::status ParseHeader(TConnection& AConn);
  // A complete next header is in the buffer (a pipelined request).
  bool NextHeaderAtHand(TConnection& AConn);
  TAfter ServeStreamed(TConnection& AConn);
  // False when the connection ends after this request.
  bool ServeRequest(TConnection& AConn, THttpRequest& AReq, bool AKeepAlive);
  void FinishResponse(TRequestContext& ACtx);
  // The writer (AnswerWriter.cpp): a download or an upload set on the context.
  void WriteAnswer(TRequestContext& ACtx);
  void WriteFile(TRequestContext& ACtx, TDownload& AFile);
  void WriteGenerated(TRequestContext& ACtx, TDownload& ABody);
  void WriteUpload(TRequestContext& ACtx, TUploadSink& ASink);
  // The whole answer of a refused request, which closes the connection.
  std::string RefusalText(TConnection& AConn, http::status AStatus);
  void SendBareStatus(TConnection& AConn, http::status AStatus);
  TAfter RefuseRequest(TConnection& AConn, const boost::system::error_code& AEc);
  void AnswerInternalError(TRequestContext& ACtx);
  void AnswerBadField(TRequestContext& ACtx, const std::string& AMessage);
  void AppendLogLine(const std::string& AText);

  static std::string FormatText(const char* AFormat, ...);
  static const char* ToFormatArg(const std::string& AValue) { return AValue.c_str(); }
  template <class T>
  static T ToFormatArg(T AValue) {
    return AValue;
  }

  mutable std::mutex FStateLock;
  std::string FWebRoot;
  TLogProc FOnLog;
  std::string FLastError;
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FKeepAlive{true};
  std::atomic<TDateTime> FStartedAt{0};
  std::atomic<int> FBoundPort{0};
  std::string FBoundAddress;
  bool FUseTLS = false;
  int FMaxConnections = 0;

  std::unique_ptr<TListener> FHTTP;
  std::mutex FLogLock;
  std::map<std::string, TSession> FSessions;
  mutable std::mutex FSessLock;
  // Serialises writes of sessions.json.
  std::mutex FSessFileLock;

  // Download counters reach shares.json at most FCounterFlushInterval after a
  // download, and at Stop (CounterFlush.cpp).
  void StartCounterFlush();
  void StopCounterFlush();
  std::mutex FFlushLock;
  std::condition_variable FFlushWake;
  std::thread FFlushThread;
  bool FFlushStop = false;

  // Held by Start, Stop and Restart for their whole run.
  std::mutex FLifeLock;
  // Counts Stops (under FLifeLock): a delayed restart asked before the last
  // Stop is void.
  std::atomic<unsigned> FStopCount{0};
  // The control thread: delayed restarts and stops handed over by workers.
  std::unique_ptr<TControl> FControl;
};

// The process's server, made on first use.
TFileServer& FileServer();

}  // namespace qv
