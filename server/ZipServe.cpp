// The folder ZIP answer: the archive goes straight to the connection while the
// files are read. When every entry is stored its length is known from the
// walk, so the answer has a Content-Length and honours a single Range like a
// file; otherwise it is chunked and a Range is ignored.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Mime.h"
#include "core/PathGuard.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/Delivery.h"
#include "server/Server.h"
#include "server/Throttle.h"
#include "server/ZipDownload.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Bytes per write while a limit is in force (as for files), and per chunk of
// a chunked answer.
constexpr std::size_t kThrottledPiece = 32768;
constexpr std::size_t kChunkSize = 256 * 1024;
// Progress reports of a sendfile run.
constexpr std::size_t kSendFilePiece = 1048576;

// Writes the archive to the connection: chunk framing when the length is
// unknown, the speed limits, and the statistics' progress.
class TZipTransfer {
 public:
  TZipTransfer(TConnection& AConn, std::int64_t AConnId, std::int64_t APerConnKBps, bool AChunked)
      : FConn(AConn), FConnId(AConnId), FChunked(AChunked) {
    if (APerConnKBps > 0) FLocal = std::make_unique<TTokenBucket>(APerConnKBps * 1024);
  }

  TZipSink Sink() {
    TZipSink sink;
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
  // Chunk framing is not counted as the archive's bytes.
  bool Send(const char* AData, std::size_t ASize, bool ABody = true) {
    while (ASize > 0) {
      std::int64_t grant = static_cast<std::int64_t>(ASize);
      if (Throttled()) {
        grant = std::min<std::int64_t>(grant, kThrottledPiece);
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

}  // namespace

void TFileServer::ServeFolderZip(TRequestContext& ACtx, const std::string& AFolder, const std::string& AToken,
                                 bool AIsAdmin, const std::string& AShareRoot) {
  std::string folder = AFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = fs::path(folder).filename().string();
  if (name.empty()) name = "folder";

  // Links leading out of the share stay out for everyone (unless followSymlinks);
  // hidden paths for guests.
  const TWalkRules rules = WalkRulesFor(AShareRoot.empty() ? folder : AShareRoot, !AIsAdmin);
  const TExcludeProc exclude = [rules](const std::string& APath) {
    return !rules.Allows(APath, IsSymlink(APath));
  };
  std::vector<TZipItem> items;
  std::string error;
  if (!CollectZipItems(folder, name, !AIsAdmin, exclude, items, error)) {
    SendError(ACtx, 400, error.empty() ? "Не удалось создать архив" : error);
    return;
  }
  TZipWriter writer(std::move(items), kZipDeflateLevel);
  const bool known = writer.AllStored();
  const std::string zipName = name + ".zip";
  TByteRange range;
  std::uint64_t total = 0;
  if (known) {
    total = writer.PlannedSize();
    if (!TakeByteRange(ACtx, static_cast<std::int64_t>(total), range)) return;
  }

  const TSettings settings = Config().Get();
  const std::int64_t connId = Stats().BeginConnection(
      ACtx.PeerIP(), zipName, AToken, static_cast<std::int64_t>(known ? total : writer.FileBytes()),
      settings.MaxConnectionsPerIP);
  if (connId == 0) {
    ACtx.SetText(http::status::too_many_requests, kTextPlain,
                 "Слишком много одновременных загрузок с вашего адреса");
    return;
  }

  auto& r = ACtx.Resp;
  // HTTP/1.0 has no chunks: the end of the connection ends the archive.
  const bool chunked = !known && ACtx.Req.version() >= 11;
  if (known) {
    SetRangeHeaders(r, range, static_cast<std::int64_t>(total));
  } else {
    r.result(http::status::ok);
    r.body().clear();
    if (chunked) r.chunked(true);
  }
  r.set(http::field::content_type, MimeTypeOf(zipName));
  r.set(http::field::content_disposition, "attachment; filename*=UTF-8''" + PercentEncode(zipName));
  r.set(http::field::cache_control, "private, max-age=0, must-revalidate");

  TZipTransfer transfer(ACtx.Conn, connId, settings.SpeedLimitPerConnKBps, chunked);
  bool complete = ACtx.SendHeaders();
  if (complete && !ACtx.IsHead()) {
    if (known)
      complete = writer.WriteRange(transfer.Sink(), static_cast<std::uint64_t>(range.Start),
                                   static_cast<std::uint64_t>(range.End) + 1);
    else
      complete = writer.WriteStream(transfer.Sink()) && transfer.Finish();
  }
  if (!complete) ACtx.CloseAfter();
  if (transfer.Starved() && !Stopping())
    LogFmt("Прервана отдача %s (%s): %s", zipName, ACtx.PeerIP(), "архив отдан не полностью");
  Stats().EndConnection(connId, complete);
  if (!complete) return;
  LogFmt("ZIP папки %s → %d файлов", folder, writer.Count());
  const std::int64_t length =
      known ? range.Length() : static_cast<std::int64_t>(ACtx.IsHead() ? 0 : transfer.BodyBytes());
  Storage().RegisterDownload(AToken, length);
}

}  // namespace qv
