#pragma once

// The transport: an event thread accepts connections and waits for their
// request headers (Front.cpp); a request with a complete header runs on a
// worker thread, at most MaxConnections at once (RequestLoop.cpp). The server
// above supplies the handler of every request and the log; the answer the
// handler leaves on the context goes on the wire here (AnswerWriter.cpp).
// Plain and TLS connections differ only in the stream kept inside.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Catalogue.h"
#include "server/http/Context.h"

namespace qv {

struct TSettings;
struct TByteRange;

// Why the TLS layer could not use the settings' certificate and key: the
// settings key at fault ("certFile" or "keyFile") and the reason's catalogue
// key; Key is empty when it can.
struct TTlsFilesProblem {
  std::string Key;
  std::string Reason;
};
TTlsFilesProblem CheckTlsFiles(const TSettings& ASettings);

class THttpTransport {
 public:
  THttpTransport();
  virtual ~THttpTransport();
  THttpTransport(const THttpTransport&) = delete;
  THttpTransport& operator=(const THttpTransport&) = delete;

  // Limits against clients that hold a place without finishing a request.
  // Changed before Start (tests shorten them).
  std::chrono::milliseconds FHeaderTimeout{15000};
  std::chrono::milliseconds FIdleTimeout{45000};
  std::chrono::milliseconds FBodyTimeout{60000};
  // A request body (other than an upload's) is read before a worker is taken,
  // at least this many bytes a second after the first FBodyGrace.
  std::uint32_t FMinBodyRate = 512;
  std::chrono::milliseconds FBodyGrace{10000};
  std::chrono::milliseconds FWriteTimeout{60000};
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

  bool Stopping() const { return FStopping; }
  // The port actually bound (the configured one, or the system's pick for 0).
  int BoundPort() const { return FBoundPort; }
  // Open client sockets, waiting for a request or being served.
  int ActiveConnections() const;
  // Requests being served by workers or waiting for one.
  int BusyConnections() const;

  // Tests: the raw bytes of one request (or several, pipelined) through the
  // request loop and the writer of a connection in memory; the bytes that
  // would have gone on the wire. A body must be there whole.
  std::string ServeInMemory(std::string_view ARequest, const std::string& APeerIP = "127.0.0.1");

  // What the server above supplies: the handler of every request (which
  // ends with WriteAnswer inside its one catch point), the headers of every
  // answer (also of refusals), JSON errors, and the log.
  virtual void HandleRequest(TRequestContext& ACtx) = 0;
  virtual void AddSecurityHeaders(TRequestContext& ACtx) = 0;
  // A JSON error: the catalogue code ACode and its text in the visitor's language.
  virtual void SendError(TRequestContext& ACtx, int AStatus, const std::string& ACode,
                         const TTextArgs& AArgs = {}) = 0;
  void SendError(TRequestContext& ACtx, int AStatus, const TMessage& AMessage) {
    SendError(ACtx, AStatus, AMessage.Code, AMessage.Args);
  }
  virtual void Log(const std::string& AText) = 0;
  // A log line from the catalogue, in the owner's language (uiLanguage;
  // "auto" is the system locale's): the log is the owner's file.
  void LogText(std::string_view AKey, const TTextArgs& AArgs = {}) { Log(Text(LogLanguage(), AKey, AArgs)); }
  static std::string LogLanguage() { return OwnerLanguage(Config().Get().UiLanguage); }
  // A connection's worker ended with an error outside a handler.
  virtual void HandleConnectionException(const std::string& ATypeName, const std::string& AMessage,
                                         bool ASilent) = 0;
  template <class... TArgs>
  void LogFmt(const char* AFormat, TArgs&&... AArgs) {
    Log(FormatText(AFormat, ToFormatArg(std::forward<TArgs>(AArgs))...));
  }

  // Puts a download or an upload set on the context on the wire.
  void WriteAnswer(TRequestContext& ACtx);

 protected:
  // Listens on AAddress at the settings' port with MaxConnections workers,
  // TLS when the settings say so (the certificate is read anew).
  void StartListener(const std::string& AAddress, const TSettings& ASettings);
  void StopListener();
  bool OnOwnWorker() const;

  static std::string FormatText(const char* AFormat, ...);
  static const char* ToFormatArg(const std::string& AValue) { return AValue.c_str(); }
  template <class T>
  static T ToFormatArg(T AValue) {
    return AValue;
  }

  std::atomic<bool> FStopping{false};
  std::atomic<bool> FKeepAlive{true};
  std::atomic<int> FBoundPort{0};

 private:
  friend class TFront;
  struct TListener;
  // What becomes of a connection after its worker is done with it.
  enum class TAfter {
    aWait,    // waits for the next request, kept with the workers a moment
    aFront,   // back to the front at once to wait for the rest of its header
    aClose,   // closed at once
    aLinger,  // refused: our side is shut down, the client's bytes are drained, then closed
    aBody,    // its header is parsed and its body is still coming: the front reads it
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
  // The whole answer of a refused request, which closes the connection.
  std::string RefusalText(TConnection& AConn, http::status AStatus);
  void SendBareStatus(TConnection& AConn, http::status AStatus);
  // The parsed request has a body still to come that is not an upload's.
  bool BodyToCome(TConnection& AConn);
  // Parses what of that body is in the connection's buffer; the status of the
  // refusal when it is too large or malformed, else http::status::unknown.
  http::status TakeBody(TConnection& AConn);

  // The writer (AnswerWriter.cpp).
  static bool TakeByteRange(TRequestContext& ACtx, std::int64_t ASize, TByteRange& ARange);
  void WriteFile(TRequestContext& ACtx, TDownload& AFile);
  void WriteGenerated(TRequestContext& ACtx, TDownload& ABody);
  void WriteUpload(TRequestContext& ACtx, TUploadSink& ASink);

  std::unique_ptr<TListener> FHTTP;
};

}  // namespace qv
