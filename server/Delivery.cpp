// The file answer: one byte range, the per-address limit, the headers, and the
// body streamed from disk through the throttled range stream.

#include "server/Delivery.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/Config.h"
#include "core/Mime.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "core/Text.h"
#include "core/Types.h"
#include "server/SendPool.h"
#include "server/Server.h"
#include "server/Throttle.h"

namespace qv {

namespace {

// A decimal 64-bit integer with an optional sign; nothing else may follow.
bool ReadInt64(const std::string& AText, std::int64_t& AValue) {
  const std::string text = Trim(AText);
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, AValue);
  return ec == std::errc() && ptr == last;
}

bool IsHexDigit(char AChar) {
  return std::isxdigit(static_cast<unsigned char>(AChar)) != 0;
}

// Chunk of the read-and-send loop (TLS or a throttled transfer).
constexpr std::int64_t kReadChunk = 32768;
// Unthrottled bodies up to this size leave with their headers.
constexpr std::int64_t kOneWriteBody = 16384;
constexpr const char* kEndedEarly = "файл прочитан не полностью";

std::string LastComponent(const std::string& APath) {
  return std::filesystem::path(APath).filename().string();
}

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

}  // namespace

void TProgressSink::Progress(std::int64_t ABytes) const {
  Stats().AddBytes(FConnId, ABytes);
}

TByteRange ParseByteRange(const std::string& ARangeHeader, std::int64_t ASize) {
  TByteRange r;
  r.Start = 0;
  r.End = ASize - 1;
  const std::string header = Trim(ARangeHeader);
  if (StartsWithNoCase(header, "bytes=")) {
    std::string item = header.substr(6);
    if (auto comma = item.find(','); comma != std::string::npos) item.resize(comma);
    if (auto dash = item.find('-'); dash != std::string::npos) {
      std::int64_t value = 0;
      if (dash == 0) {
        const std::int64_t suffix = ReadInt64(item.substr(1), value) ? value : 0;
        if (suffix > 0) r.Start = suffix >= ASize ? 0 : ASize - suffix;
      } else {
        r.Start = ReadInt64(item.substr(0, dash), value) ? value : 0;
        if (dash + 1 < item.size()) r.End = ReadInt64(item.substr(dash + 1), value) ? value : ASize - 1;
      }
    }
    if (r.End > ASize - 1) r.End = ASize - 1;
    if (r.Start < 0 || r.Start > r.End || r.Start >= ASize) {
      r.Satisfiable = false;
      return r;
    }
  }
  r.Partial = !header.empty() && !(r.Start <= 0 && r.End >= ASize - 1);
  return r;
}

std::string PercentEncode(const std::string& AText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr const char* kReserved = "*<>#%\"{}|\\^[]`";
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    if (c == '%' && i + 2 < AText.size() && IsHexDigit(AText[i + 1]) && IsHexDigit(AText[i + 2])) {
      out.append(AText, i, 3);
      i += 2;
      continue;
    }
    if (c <= 0x20 || c >= 0x80 || std::strchr(kReserved, c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool TFileServer::TakeByteRange(TRequestContext& ACtx, std::int64_t ASize, TByteRange& ARange) {
  ARange = ParseByteRange(ACtx.Header("Range"), ASize);
  if (ARange.Satisfiable) return true;
  ACtx.Resp.result(http::status::range_not_satisfiable);
  ACtx.Resp.set(http::field::content_range, "bytes */" + std::to_string(ASize));
  ACtx.Resp.body().clear();
  return false;
}

void TFileServer::SetRangeHeaders(THttpResponse& AResp, const TByteRange& ARange, std::int64_t ASize) {
  AResp.result(ARange.Partial ? http::status::partial_content : http::status::ok);
  AResp.set(http::field::accept_ranges, "bytes");
  AResp.content_length(static_cast<std::uint64_t>(ARange.Length()));
  if (ARange.Partial)
    AResp.set(http::field::content_range, "bytes " + std::to_string(ARange.Start) + "-" +
                                              std::to_string(ARange.End) + "/" + std::to_string(ASize));
  AResp.body().clear();
}

void TFileServer::ServeFile(TRequestContext& ACtx, const std::string& AFilePath, const std::string& AToken,
                            bool AInline, const std::string& ADownloadName, const struct stat* AKnown,
                            TFd AOpened) {
  struct stat st {};
  if (AKnown)
    st = *AKnown;
  else if (::stat(AFilePath.c_str(), &st) != 0)
    st.st_mode = 0;
  if (!S_ISREG(st.st_mode)) {
    SendError(ACtx, 503, "Файл недоступен для чтения");
    return;
  }
  const std::int64_t size = st.st_size;
  TByteRange range;
  if (!TakeByteRange(ACtx, size, range)) return;
  const std::int64_t length = range.Length();
  const std::string resource = LastComponent(AFilePath);
  const TSettings& settings = ACtx.Settings();

  const std::int64_t connId =
      Stats().BeginConnection(ACtx.PeerIP(), resource, AToken, size, settings.MaxConnectionsPerIP);
  if (connId == 0) {
    ACtx.SetText(http::status::too_many_requests, kTextPlain,
                 "Слишком много одновременных загрузок с вашего адреса");
    return;
  }
  std::unique_ptr<TRangeFileStream> stream;
  try {
    stream = std::make_unique<TRangeFileStream>(AFilePath, range.Start, length, &GlobalBucket(),
                                                settings.SpeedLimitPerConnKBps, size, std::move(AOpened));
  } catch (const std::exception&) {
    Stats().EndConnection(connId, false);
    SendError(ACtx, 503, "Файл недоступен для чтения");
    return;
  }
  const TProgressSink sink(connId);
  stream->SetOnProgress([&sink](std::int64_t ABytes) { sink.Progress(ABytes); });

  const std::string trimmed = Trim(ADownloadName);
  const std::string name = trimmed.empty() ? resource : trimmed;
  auto& r = ACtx.Resp;
  SetRangeHeaders(r, range, size);
  r.set(http::field::content_type, MimeTypeOf(name));
  r.set(http::field::content_disposition,
        std::string(AInline ? "inline" : "attachment") + "; filename*=UTF-8''" + PercentEncode(name));
  r.set(http::field::cache_control, "private, max-age=0, must-revalidate");
  r.set(http::field::last_modified, HttpDate(st.st_mtime));

  const bool useSendFile = ACtx.Conn.PlainSocketFd() >= 0 && !stream->IsThrottled();
  TSendResult result = TSendResult::srPeerGone;
  if (useSendFile && !ACtx.IsHead() && length <= kOneWriteBody) {
    // Headers and body in one write: no cork, no sendfile, half the system calls.
    std::array<char, kOneWriteBody> body;
    const std::int64_t n = std::max<std::int64_t>(stream->Read(body.data(), length), 0);
    if (ACtx.SendHeaders(std::string_view(body.data(), static_cast<std::size_t>(n))))
      result = n == length ? TSendResult::srComplete : TSendResult::srStreamEnded;
  } else {
    // Headers and the start of the body leave in one segment (a small file in one).
    const TSocketCork cork(useSendFile ? ACtx.Conn.PlainSocketFd() : -1);
    if (ACtx.SendHeaders()) {
      if (ACtx.IsHead())
        result = TSendResult::srComplete;
      else
        result = useSendFile ? SendWithSendFile(ACtx.Conn, *stream, FWriteTimeout)
                             : SendWithReads(ACtx.Conn, *stream);
    }
  }
  const bool complete = result == TSendResult::srComplete;
  if (!complete) ACtx.CloseAfter();
  if (result == TSendResult::srStreamEnded && !Stopping())
    LogFmt("Прервана отдача %s (%s): %s", resource, ACtx.PeerIP(), kEndedEarly);
  Stats().EndConnection(connId, complete);
  if (complete) Storage().RegisterDownload(AToken, length);
}

}  // namespace qv
