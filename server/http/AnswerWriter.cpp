// The writer of downloads and uploads: a file or a generated body goes on the
// wire with one byte range, the per-address transfer slot and the speed
// limits; an upload's body is read into its sink. Handlers only say what to
// send or where the body goes.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Mime.h"
#include "core/Stats.h"
#include "core/Text.h"
#include "server/http/Range.h"
#include "server/http/Throttle.h"
#include "server/http/internal/ConnectionImpl.h"
#include "server/http/internal/SendPool.h"

namespace qv {

namespace {

// Chunk of the read-and-send loop (TLS or a throttled transfer), and bytes per
// write of a throttled generated body.
constexpr std::int64_t kReadChunk = 32768;
// Unthrottled file bodies up to this size leave with their headers.
constexpr std::int64_t kOneWriteBody = 16384;
// Chunk of a chunked answer.
constexpr std::size_t kChunkSize = 256 * 1024;
// Progress reports of a sendfile run of a generated body.
constexpr std::size_t kSendFilePiece = 1048576;
// Piece of an upload's body.
constexpr std::size_t kUploadPiece = 256 * 1024;

enum class TSendResult { srComplete, srPeerGone, srStreamEnded };

// TCP_CORK for the lifetime of the object; -1 (TLS) does nothing.
class TSocketCork {
 public:
  explicit TSocketCork(int ASocket) : FSocket(ASocket) { Set(1); }
  ~TSocketCork() { Set(0); }
  TSocketCork(const TSocketCork&) = delete;
  TSocketCork& operator=(const TSocketCork&) = delete;

 private:
  void Set(int AOn) const {
    if (FSocket >= 0) ::setsockopt(FSocket, IPPROTO_TCP, TCP_CORK, &AOn, sizeof AOn);
  }
  int FSocket;
};

// TLS, or a transfer that waits for tokens before every chunk.
TSendResult SendWithReads(TConnection& AConn, TRangeFileStream& AStream) {
  std::array<char, kReadChunk> buffer;
  while (AStream.Remaining() > 0) {
    const std::int64_t n = AStream.Read(buffer.data(), kReadChunk);
    if (n <= 0) return TSendResult::srStreamEnded;
    if (!AConn.Write(buffer.data(), static_cast<std::size_t>(n))) return TSendResult::srPeerGone;
  }
  return TSendResult::srComplete;
}

// Unthrottled plain connection: the kernel copies from the page cache.
TSendResult SendWithSendFile(TConnection& AConn, TRangeFileStream& AStream,
                             std::chrono::milliseconds ATimeout) {
  switch (PoolSendFile(AConn.PlainSocketFd(), AStream, ATimeout)) {
    case TPoolSendResult::psComplete:
      return TSendResult::srComplete;
    case TPoolSendResult::psAborted:
      return TSendResult::srStreamEnded;
    case TPoolSendResult::psThrottled:
      return SendWithReads(AConn, AStream);
    case TPoolSendResult::psFailed:
      break;
  }
  // sendfile also stops when the file got shorter than the range.
  struct stat st {};
  const bool shrunk =
      ::fstat(AStream.Handle(), &st) == 0 && st.st_size < AStream.FileOffset() + AStream.Remaining();
  return shrunk ? TSendResult::srStreamEnded : TSendResult::srPeerGone;
}

// Writes a generated body to the connection: chunk framing when the length is
// unknown, the speed limits, and the statistics' progress.
class TGeneratedTransfer {
 public:
  TGeneratedTransfer(TConnection& AConn, std::int64_t AConnId, std::int64_t APerConnKBps, bool AChunked)
      : FConn(AConn), FConnId(AConnId), FChunked(AChunked) {
    if (APerConnKBps > 0) FLocal = std::make_unique<TTokenBucket>(APerConnKBps * 1024);
  }

  TBodySink Sink() {
    TBodySink sink;
    sink.Write = [this](const char* AData, std::size_t ASize) { return Write(AData, ASize); };
    if (!FChunked && !Throttled() && FConn.PlainSocketFd() >= 0)
      sink.SendFile = [this](int AFd, std::int64_t AOffset, std::size_t ACount) {
        return SendFile(AFd, AOffset, ACount);
      };
    return sink;
  }

  // The last chunk and the chunked answer's end.
  bool Finish() {
    if (!FChunked) return true;
    return Flush() && Send("0\r\n\r\n", 5, false);
  }

  // Tokens did not come in time (not the peer's doing).
  bool Starved() const { return FStarved; }
  std::uint64_t BodyBytes() const { return FBodyBytes; }

 private:
  bool Throttled() const { return FLocal || GlobalBucket().Rate() > 0; }

  bool Write(const char* AData, std::size_t ASize) {
    FBodyBytes += ASize;
    if (!FChunked) return Send(AData, ASize);
    if (FBuffer.size() + ASize < kChunkSize) {
      FBuffer.append(AData, ASize);
      return true;
    }
    if (!Flush()) return false;
    if (ASize < kChunkSize) {
      FBuffer.append(AData, ASize);
      return true;
    }
    return SendChunk(AData, ASize);
  }

  bool Flush() {
    if (FBuffer.empty()) return true;
    const bool ok = SendChunk(FBuffer.data(), FBuffer.size());
    FBuffer.clear();
    return ok;
  }

  bool SendChunk(const char* AData, std::size_t ASize) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "%zx\r\n", ASize);
    return Send(head, static_cast<std::size_t>(n), false) && Send(AData, ASize) && Send("\r\n", 2, false);
  }

  // The own bucket first, then the global one, as a file transfer takes them.
  // Chunk framing is not counted as the body's bytes.
  bool Send(const char* AData, std::size_t ASize, bool ABody = true) {
    while (ASize > 0) {
      std::int64_t grant = static_cast<std::int64_t>(ASize);
      if (Throttled()) {
        grant = std::min<std::int64_t>(grant, kReadChunk);
        if (FLocal) grant = FLocal->Acquire(grant);
        if (grant > 0 && GlobalBucket().Rate() > 0) grant = GlobalBucket().Acquire(grant);
        if (grant <= 0) {
          FStarved = true;
          return false;
        }
      }
      if (!FConn.Write(AData, static_cast<std::size_t>(grant))) return false;
      if (ABody) Stats().AddBytes(FConnId, grant);
      AData += grant;
      ASize -= static_cast<std::size_t>(grant);
    }
    return true;
  }

  bool SendFile(int AFd, std::int64_t AOffset, std::size_t ACount) {
    FBodyBytes += ACount;
    while (ACount > 0) {
      const std::size_t piece = std::min(ACount, kSendFilePiece);
      if (!FConn.SendFile(AFd, AOffset, piece)) return false;
      Stats().AddBytes(FConnId, static_cast<std::int64_t>(piece));
      ACount -= piece;
    }
    return true;
  }

  TConnection& FConn;
  std::int64_t FConnId;
  bool FChunked;
  std::unique_ptr<TTokenBucket> FLocal;
  std::string FBuffer;
  std::uint64_t FBodyBytes = 0;
  bool FStarved = false;
};

// Content-Type, Content-Disposition and Cache-Control of a download.
void SetDownloadHeaders(THttpResponse& AResp, const TDownload& ADownload) {
  AResp.set(http::field::content_type, MimeTypeOf(ADownload.Name));
  AResp.set(http::field::content_disposition, std::string(ADownload.Inline ? "inline" : "attachment") +
                                                  "; filename*=UTF-8''" + PercentEncode(ADownload.Name));
  AResp.set(http::field::cache_control, "private, max-age=0, must-revalidate");
}

// Status 200 or 206, Accept-Ranges, Content-Length and Content-Range of a ranged body.
void SetRangeHeaders(THttpResponse& AResp, const TByteRange& ARange, std::int64_t ASize) {
  AResp.result(ARange.Partial ? http::status::partial_content : http::status::ok);
  AResp.set(http::field::accept_ranges, "bytes");
  AResp.content_length(static_cast<std::uint64_t>(ARange.Length()));
  if (ARange.Partial)
    AResp.set(http::field::content_range, "bytes " + std::to_string(ARange.Start) + "-" +
                                              std::to_string(ARange.End) + "/" + std::to_string(ASize));
  AResp.body().clear();
}

// A pipe for moving a body from the socket to a file inside the kernel.
struct TPipe {
  int Out = -1, In = -1;
  std::size_t Size = 65536;
  TPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Out = fds[0];
    In = fds[1];
    // Fewer, larger moves; the default 64 KiB is kept when the system refuses.
    const int size = ::fcntl(In, F_SETPIPE_SZ, static_cast<int>(kUploadPiece));
    if (size > 0) Size = static_cast<std::size_t>(size);
  }
  ~TPipe() {
    if (Out >= 0) ::close(Out);
    if (In >= 0) ::close(In);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  bool Ok() const { return Out >= 0; }
};

}  // namespace

bool THttpTransport::TakeByteRange(TRequestContext& ACtx, std::int64_t ASize, TByteRange& ARange) {
  ARange = ParseByteRange(ACtx.Header("Range"), ASize);
  if (ARange.Satisfiable) return true;
  ACtx.Resp.result(http::status::range_not_satisfiable);
  ACtx.Resp.set(http::field::content_range, "bytes */" + std::to_string(ASize));
  ACtx.Resp.body().clear();
  return false;
}

void THttpTransport::WriteAnswer(TRequestContext& ACtx) {
  if (ACtx.FDownload) {
    TDownload download = std::move(*ACtx.FDownload);
    ACtx.FDownload.reset();
    if (download.Source)
      WriteGenerated(ACtx, download);
    else
      WriteFile(ACtx, download);
  } else if (ACtx.FUpload) {
    const std::unique_ptr<TUploadSink> sink = std::move(ACtx.FUpload);
    WriteUpload(ACtx, *sink);
  }
}

void THttpTransport::WriteFile(TRequestContext& ACtx, TDownload& AFile) {
  const std::int64_t size = AFile.Size;
  TByteRange range;
  if (!TakeByteRange(ACtx, size, range)) return;
  const std::int64_t length = range.Length();
  const TSettings& settings = ACtx.Settings();

  const std::int64_t connId =
      Stats().BeginConnection(ACtx.PeerIP(), AFile.Resource, AFile.Token, size, settings.MaxConnectionsPerIP);
  if (connId == 0) {
    ACtx.SetText(http::status::too_many_requests, kTextPlain, Text(ACtx.Lang(), "too_many_downloads"));
    return;
  }
  std::unique_ptr<TRangeFileStream> stream;
  try {
    stream = std::make_unique<TRangeFileStream>(AFile.Path, range.Start, length, &GlobalBucket(),
                                                settings.SpeedLimitPerConnKBps, size, std::move(AFile.File));
  } catch (const std::exception&) {
    Stats().EndConnection(connId, false);
    SendError(ACtx, 503, "file_unreadable");
    return;
  }
  const TProgressSink sink(connId);
  stream->SetOnProgress([&sink](std::int64_t ABytes) { sink.Progress(ABytes); });

  auto& r = ACtx.Resp;
  SetRangeHeaders(r, range, size);
  SetDownloadHeaders(r, AFile);
  r.set(http::field::last_modified, HttpDate(AFile.MTime));

  const bool useSendFile = ACtx.FConn.PlainSocketFd() >= 0 && !stream->IsThrottled();
  TSendResult result = TSendResult::srPeerGone;
  if (useSendFile && !ACtx.IsHead() && length <= kOneWriteBody) {
    // Headers and body in one write: no cork, no sendfile, half the system calls.
    std::array<char, kOneWriteBody> body;
    const std::int64_t n = std::max<std::int64_t>(stream->Read(body.data(), length), 0);
    if (ACtx.SendHeaders(std::string_view(body.data(), static_cast<std::size_t>(n))))
      result = n == length ? TSendResult::srComplete : TSendResult::srStreamEnded;
  } else {
    // Headers and the start of the body leave in one segment (a small file in one).
    const TSocketCork cork(useSendFile ? ACtx.FConn.PlainSocketFd() : -1);
    if (ACtx.SendHeaders()) {
      if (ACtx.IsHead())
        result = TSendResult::srComplete;
      else
        result = useSendFile ? SendWithSendFile(ACtx.FConn, *stream, FWriteTimeout)
                             : SendWithReads(ACtx.FConn, *stream);
    }
  }
  const bool complete = result == TSendResult::srComplete;
  if (!complete) ACtx.CloseAfter();
  if (result == TSendResult::srStreamEnded && !Stopping())
    LogText(
        "log.send_broken",
        {{"path", AFile.Resource}, {"ip", ACtx.PeerIP()}, {"reason", Text(LogLanguage(), AFile.EndedEarly)}});
  Stats().EndConnection(connId, complete);
  if (complete && AFile.Count) AFile.Count->Complete(length);
}

void THttpTransport::WriteGenerated(TRequestContext& ACtx, TDownload& ABody) {
  TBodySource& source = *ABody.Source;
  const std::optional<std::uint64_t> total = source.Length();
  TByteRange range;
  if (total && !TakeByteRange(ACtx, static_cast<std::int64_t>(*total), range)) return;

  const TSettings& settings = ACtx.Settings();
  const std::int64_t connId = Stats().BeginConnection(ACtx.PeerIP(), ABody.Resource, ABody.Token,
                                                      source.ExpectedBytes(), settings.MaxConnectionsPerIP);
  if (connId == 0) {
    ACtx.SetText(http::status::too_many_requests, kTextPlain, Text(ACtx.Lang(), "too_many_downloads"));
    return;
  }

  auto& r = ACtx.Resp;
  // HTTP/1.0 has no chunks: the end of the connection ends the body.
  const bool chunked = !total && ACtx.Req.version() >= 11;
  if (total) {
    SetRangeHeaders(r, range, static_cast<std::int64_t>(*total));
  } else {
    r.result(http::status::ok);
    r.body().clear();
    if (chunked) r.chunked(true);
  }
  SetDownloadHeaders(r, ABody);

  TGeneratedTransfer transfer(ACtx.FConn, connId, settings.SpeedLimitPerConnKBps, chunked);
  bool complete = ACtx.SendHeaders();
  if (complete && !ACtx.IsHead()) {
    if (total)
      complete = source.WriteRange(transfer.Sink(), static_cast<std::uint64_t>(range.Start),
                                   static_cast<std::uint64_t>(range.End) + 1);
    else
      complete = source.WriteAll(transfer.Sink()) && transfer.Finish();
  }
  if (!complete) ACtx.CloseAfter();
  if (transfer.Starved() && !Stopping())
    LogText(
        "log.send_broken",
        {{"path", ABody.Resource}, {"ip", ACtx.PeerIP()}, {"reason", Text(LogLanguage(), ABody.EndedEarly)}});
  Stats().EndConnection(connId, complete);
  if (!complete) return;
  source.Delivered();
  const std::int64_t length =
      total ? range.Length() : static_cast<std::int64_t>(ACtx.IsHead() ? 0 : transfer.BodyBytes());
  if (ABody.Count) ABody.Count->Complete(length);
}

void THttpTransport::WriteUpload(TRequestContext& ACtx, TUploadSink& ASink) {
  const std::int64_t connId =
      Stats().BeginConnection(ACtx.PeerIP(), ASink.Resource(), ASink.Token(), ASink.ExpectedBytes(),
                              ACtx.Settings().MaxConnectionsPerIP, true);
  if (connId == 0) return SendError(ACtx, 503, "too_many_transfers");
  bool done = false;
  struct TEnd {
    std::int64_t Id;
    bool& Done;
    ~TEnd() { Stats().EndConnection(Id, Done); }
  } end{connId, done};

  TSinkVerdict stop = ASink.Open();
  bool broken = false;
  const std::unique_ptr<char[]> buffer(stop.Status == 0 ? new char[kUploadPiece] : nullptr);
  std::optional<TPipe> pipe;
  while (stop.Status == 0) {
    std::size_t got = 0;
    // A plain connection's body of known length skips the copy through this
    // process once what came with the header is used up.
    if (!pipe && ACtx.CanSpliceBody()) pipe.emplace();
    const bool spliced = pipe && pipe->Ok() && ACtx.CanSpliceBody();
    const auto read = spliced ? ACtx.SpliceBodyPiece(pipe->In, pipe->Size, got)
                              : ACtx.ReadBodyPiece(buffer.get(), kUploadPiece, got);
    if (read == TRequestContext::TBodyRead::brDone) break;
    if (read == TRequestContext::TBodyRead::brFailed) {
      broken = true;
      break;
    }
    stop = spliced ? ASink.TakeFromPipe(pipe->Out, got) : ASink.Take(buffer.get(), got);
    if (stop.Status == 0) Stats().AddBytes(connId, static_cast<std::int64_t>(got));
  }
  done = ASink.Finish(ACtx, broken, stop);
}

}  // namespace qv
