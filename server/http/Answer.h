#pragma once

// Answers as values. A handler says what the answer is; only the transport's
// writer turns it into bytes: sendfile or TLS, the Range and HEAD rules,
// Content-Length or chunks, the speed limits, the per-address transfer slot,
// the statistics' progress and the download counter.
//
// - buffered: the context's response with its body (JSON, text, pages);
// - a body file: the response's headers and an open file (SetBodyFile);
// - a download: a file or a generated body, counted as a transfer (TDownload);
// - an upload: a sink the writer feeds the request body into (TUploadSink).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Catalogue.h"
#include "core/FileDescriptor.h"

namespace qv {

class TRequestContext;

// Where a generated body's bytes go. Write takes every byte in order;
// SendFile, when set, sends ACount bytes of the open file AFd from AOffset
// without the source reading them (sendfile). Either returns false to end
// the body.
struct TBodySink {
  std::function<bool(const char* AData, std::size_t ASize)> Write;
  std::function<bool(int AFd, std::int64_t AOffset, std::size_t ACount)> SendFile;
};

// A body made while it is sent (a folder archive).
class TBodySource {
 public:
  virtual ~TBodySource() = default;
  // The exact length when it is known before the first byte: the answer then
  // has a Content-Length and honours a single Range. nullopt: chunked (HTTP/1.0:
  // the end of the connection ends it) and a Range is ignored.
  virtual std::optional<std::uint64_t> Length() = 0;
  // Bytes [AFrom, ATo) of a body of known length, or the whole body.
  virtual bool WriteRange(const TBodySink& ASink, std::uint64_t AFrom, std::uint64_t ATo) = 0;
  virtual bool WriteAll(const TBodySink& ASink) = 0;
  // What the statistics show as the transfer's size before it starts.
  virtual std::int64_t ExpectedBytes() = 0;
  // The whole body went out (HEAD included).
  virtual void Delivered() {}
};

// How a download's share counts it: told when the transfer completed;
// destroyed without that, the transfer failed (or never started).
class TDownloadCount {
 public:
  virtual ~TDownloadCount() = default;
  virtual void Complete(std::int64_t ABytes) = 0;
};

// A download: a file or a generated body, counted as one transfer of the
// caller's address.
struct TDownload {
  // Content-Type and the file name of Content-Disposition.
  std::string Name;
  bool Inline = false;
  // The share it belongs to (may be empty), and what counts it there (none:
  // nothing is counted).
  std::string Token;
  std::unique_ptr<TDownloadCount> Count;
  // The name the statistics show.
  std::string Resource;
  // Why a body cut short on our side is logged (a catalogue key).
  std::string EndedEarly;

  // A file: open already (File), or opened by the writer from Path.
  std::string Path;
  TFd File;
  std::int64_t Size = 0;
  std::time_t MTime = 0;

  // A generated body; the file fields are unused.
  std::unique_ptr<TBodySource> Source;
};

// What became of a request body offered to an upload sink.
struct TSinkVerdict {
  // 0: go on; above 0: stop and answer that status with Message (a JSON error).
  int Status = 0;
  TMessage Message;
};

// Takes the body of an upload piece by piece; the writer reads the body (also
// by splice(2) on a plain connection), reports progress and holds the
// transfer slot. It ends with Finish, which sets the buffered answer.
class TUploadSink {
 public:
  virtual ~TUploadSink() = default;
  // The statistics' resource, share token and expected length (0: unknown).
  virtual std::string Resource() const = 0;
  virtual std::string Token() const = 0;
  virtual std::int64_t ExpectedBytes() const = 0;
  // Before the first byte, with the slot held (the file is created here).
  virtual TSinkVerdict Open() = 0;
  virtual TSinkVerdict Take(const char* AData, std::size_t ASize) = 0;
  // ASize bytes waiting in the pipe APipeOut.
  virtual TSinkVerdict TakeFromPipe(int APipeOut, std::size_t ASize) = 0;
  // The whole body arrived (ABroken false) or the client broke it off; the
  // answer goes on ACtx. True when the upload is complete.
  virtual bool Finish(TRequestContext& ACtx, bool ABroken, const TSinkVerdict& AStop) = 0;
};

}  // namespace qv
