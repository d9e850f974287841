#pragma once

// The folder archive written as a stream, never as a file of its own.
//
// Every entry has general purpose bits 3 (sizes and CRC follow the data in a
// data descriptor) and 11 (UTF-8 name), so an entry's header can leave before
// its file has been read. ZIP64 fields appear where a size or an offset needs
// them: in the local header (and an 8-byte descriptor) when the entry's data
// may reach 4 GiB, in the central record for each field that overflows, and
// the ZIP64 end records when the directory's count, size or offset does.
//
// Two ways to write the same container:
// - WriteStream: one pass in order, deflate where the entry is not stored;
//   the length is known only at the end.
// - WriteRange: when every entry is stored, the layout follows from the sizes
//   alone (PlannedSize), so any byte range can be produced on its own: file
//   data is read from the right offset, and a CRC that a descriptor or the
//   central directory needs comes from this pass, the CRC cache, or a read of
//   that file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http/Answer.h"

namespace qv {

struct TZipItem {
  // The file on disk and its entry name (UTF-8, "/" separators).
  std::string Path;
  std::string Name;
  // Taken by the walk; never more than this is read from the file.
  std::int64_t Size = 0;
  // Last-write time in nanoseconds since the epoch.
  std::int64_t MTimeNs = 0;
  // The file's identity at the walk (0 and 0: not taken, looked up when needed).
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  bool Stored = false;

  // Filled while the archive is planned or written.
  std::uint64_t Offset = 0;
  std::uint64_t CompSize = 0;
  std::uint64_t USize = 0;
  std::uint32_t Crc = 0;
  bool HasCrc = false;
  bool Written = false;
};

// Where the archive's bytes go: the transport's sink of a generated body.
using TZipSink = TBodySink;

// Entries of these file classes (image, audio, video, archive, PDF) are
// already compressed and are stored.
bool ZipStoresFile(const std::string& AName);

class TZipWriter {
 public:
  TZipWriter(std::vector<TZipItem> AItems, int ADeflateLevel);
  ~TZipWriter();
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  bool AllStored() const;
  // Sum of the files' sizes at the walk.
  std::uint64_t FileBytes() const;
  std::size_t ItemCount() const { return FItems.size(); }
  // Entries written by WriteStream (files that vanished are left out), or all
  // of them after PlannedSize.
  int Count() const { return FCount; }
  // Bytes given to the sink by the last Write*.
  std::uint64_t BytesOut() const { return FBytesOut; }

  // AllStored only: places every entry and gives the archive's exact length.
  std::uint64_t PlannedSize();
  // Bytes [AFrom, ATo) of the planned archive. A file that shrank or vanished
  // since the walk is padded with zeros, so every later byte stays where the
  // plan put it and the archive stays valid.
  bool WriteRange(const TZipSink& ASink, std::uint64_t AFrom, std::uint64_t ATo);
  // After PlannedSize: whether WriteRange of [AFrom, ATo) would have to read
  // files it does not send for CRCs that are not remembered.
  bool RangeReadsUnsentFiles(std::uint64_t AFrom, std::uint64_t ATo);
  // The whole archive in one pass. A file that cannot be opened is left out;
  // one that shrank ends early (its descriptor says how much came).
  bool WriteStream(const TZipSink& ASink);

 private:
  struct TRangeOut;
  struct TDeflater;
  bool SendData(TRangeOut& AOut, TZipItem& AItem, bool ANeedCrc);
  bool StreamStored(const TZipSink& ASink, int AFd, TZipItem& AItem);
  bool StreamDeflated(const TZipSink& ASink, int AFd, TZipItem& AItem);
  bool Emit(const TZipSink& ASink, const std::string& ABytes);
  std::uint32_t CrcOf(TZipItem& AItem);

  std::vector<TZipItem> FItems;
  int FLevel;
  int FCount = 0;
  std::uint64_t FBytesOut = 0;
  std::uint64_t FCentralOffset = 0;
  std::uint64_t FCentralSize = 0;
  std::vector<char> FBuffer;
  std::vector<char> FDeflated;
  std::unique_ptr<TDeflater> FDeflater;
};

// CRC-32 of the first ASize bytes of APath (zeros where the file has ended),
// remembered by the process's CRC cache (ZipCrcCache.h).
std::uint32_t FileCrc(const TZipItem& AItem, std::vector<char>& ABuffer);
bool CachedCrc(const TZipItem& AItem, std::uint32_t& ACrc);
void RememberCrc(const TZipItem& AItem, std::uint32_t ACrc);

}  // namespace qv
