/*
 * Produces a ZIP archive as a stream of bytes, in two ways. WriteStream reads the files in order,
 * notes CRC, sizes and offset of each as it goes, and builds the central directory from those; it
 * serves stored and deflated entries alike. If every entry is stored, PlannedSize fixes all
 * offsets and sizes beforehand, and WriteRange can then produce any part; PlannedSize has to run
 * before WriteRange and RangeReadsUnsentFiles, which rely on its results. This holds only while
 * each size function agrees to the byte with the function that builds the record. The runs share
 * the items and buffers of the writer, so they must not overlap.
 */
#include "server/share/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/FileDescriptor.h"
#include "core/Mime.h"
#include "server/share/ZipCrcCache.h"

namespace qv {

namespace {

// Record signatures, written low byte first: kLocalSig comes out as "PK" followed by the bytes 3
// and 4.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Sizes and CRC in the descriptor; the name is UTF-8.
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;
// The version a reader needs: 2.0 covers deflate, 4.5 is needed for Zip64.
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// Made on Unix, so readers take the permissions from the external attributes.
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersionZip64;
constexpr std::uint32_t kRegularFileMode = 0100644;
// In a 32-bit or 16-bit field, all ones mean that the real value is in a Zip64 record.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// Deflate never grows data by more than a few bytes per 16 KiB block, so an
// entry of at most this size always fits the 32-bit fields.
constexpr std::int64_t kDeflateZip64From = 0xFF000000LL;
constexpr std::size_t kIoChunk = 256 * 1024;

// Lengths of the fixed parts, without name and extra field. They must change together with the
// functions that write the records; the local header is 4 + 5 * 2 + 3 * 4 + 2 * 2 = 30 bytes.
constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kZip64LocatorFixed = 20;

// ZIP numbers have the low byte first on every machine: 0x1234 is written as 34 12.
void Put16(std::string& AOut, std::uint16_t AValue) {
  AOut += static_cast<char>(AValue & 0xFF);
  AOut += static_cast<char>(AValue >> 8);
}

void Put32(std::string& AOut, std::uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut += static_cast<char>((AValue >> (8 * i)) & 0xFF);
}

void Put64(std::string& AOut, std::uint64_t AValue) {
  for (int i = 0; i < 8; ++i) AOut += static_cast<char>((AValue >> (8 * i)) & 0xFF);
}

std::uint32_t Clip32(std::uint64_t AValue) {
  // The maximum itself is the marker, so it is clipped as well.
  return AValue >= kMax32 ? kMax32 : static_cast<std::uint32_t>(AValue);
}

// MS-DOS date and time in local time, clamped to 1980..2107.
void DosDateTime(std::int64_t AMTimeNs, std::uint16_t& ATime, std::uint16_t& ADate) {
  std::time_t t = static_cast<std::time_t>(AMTimeNs / 1000000000);
  // Division rounds towards zero, which is a second too late before 1970: -1.5 s gives -1 and has
  // to become -2.
  if (AMTimeNs < 0 && AMTimeNs % 1000000000 != 0) --t;
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  if (year < 1980) {
    ATime = 0;
    // 1 January 1980, the earliest date the format can hold.
    ADate = (1 << 5) | 1;
    return;
  }
  if (year > 2107) {
    // Seconds are kept in steps of two, so 29 stands for 58.
    ATime = (23 << 11) | (59 << 5) | 29;
    ADate = (127 << 9) | (12 << 5) | 31;
    return;
  }
  // 13:45:31 gives 13 * 2048 + 45 * 32 + 15 = 28079; the odd second is lost. The year gets seven
  // bits counted from 1980, hence the clamping above.
  ATime = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  ADate = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Whether the entry's data may reach 4 GiB, decided before it is read.
bool Zip64Local(const TZipItem& AItem) {
  // A stored entry has exactly the walk's size at most, so the 32-bit limit itself decides.
  // Deflated data can come out a little larger than its source, so the switch comes 16 MiB
  // earlier. Header, descriptor and central record all ask here and so agree on the width.
  return AItem.Stored ? AItem.Size >= static_cast<std::int64_t>(kMax32) : AItem.Size > kDeflateZip64From;
}

std::size_t LocalSize(const TZipItem& AItem) {
  // The 20 bytes are the extra field: 4 for its id and length, 16 for two sizes. A 9-byte name
  // gives 39 bytes, or 59 with Zip64.
  return kLocalFixed + AItem.Name.size() + (Zip64Local(AItem) ? 20 : 0);
}

std::size_t DescriptorSize(const TZipItem& AItem) {
  // Signature and CRC take 8 bytes, the two sizes 8 or 16 more.
  return Zip64Local(AItem) ? 24 : 16;
}

// Uses only what the walk recorded, so the header can go out before any data is read and has the
// same bytes in every run.
std::string LocalHeader(const TZipItem& AItem) {
  const bool z64 = Zip64Local(AItem);
  std::uint16_t time = 0, date = 0;
  DosDateTime(AItem.MTimeNs, time, date);
  std::string out;
  out.reserve(LocalSize(AItem));
  Put32(out, kLocalSig);
  Put16(out, z64 ? kVersionZip64 : kVersionPlain);
  Put16(out, kFlags);
  Put16(out, AItem.Stored ? 0 : 8);
  Put16(out, time);
  Put16(out, date);
  Put32(out, 0);  // CRC and sizes follow in the descriptor
  // With Zip64 the sizes point to the extra field, which holds zeros because the real values come
  // in the descriptor.
  Put32(out, z64 ? kMax32 : 0);
  Put32(out, z64 ? kMax32 : 0);
  Put16(out, static_cast<std::uint16_t>(AItem.Name.size()));
  Put16(out, z64 ? 20 : 0);
  out += AItem.Name;
  if (z64) {
    Put16(out, kZip64ExtraId);
    Put16(out, 16);
    Put64(out, 0);
    Put64(out, 0);
  }
  return out;
}

std::string Descriptor(const TZipItem& AItem) {
  std::string out;
  Put32(out, kDescriptorSig);
  Put32(out, AItem.Crc);
  // The width follows the local header: a reader that found a Zip64 extra field there expects
  // 8-byte sizes here.
  if (Zip64Local(AItem)) {
    Put64(out, AItem.CompSize);
    Put64(out, AItem.USize);
  } else {
    Put32(out, static_cast<std::uint32_t>(AItem.CompSize));
    Put32(out, static_cast<std::uint32_t>(AItem.USize));
  }
  return out;
}

// Tells which values leave their 32-bit field for the Zip64 extra field. An offset alone makes 12
// bytes, all three make 28, and with none the extra field is dropped, its 4-byte head included.
struct TCentralFields {
  bool USize64, CompSize64, Offset64;
  std::size_t ExtraSize() const {
    const std::size_t n = (USize64 ? 8 : 0) + (CompSize64 ? 8 : 0) + (Offset64 ? 8 : 0);
    return n == 0 ? 0 : 4 + n;
  }
};

TCentralFields CentralFields(const TZipItem& AItem) {
  // Sizes are wide whenever the local header was, even if the file turned out small. The offset is
  // judged apart: a 100-byte file beyond 4 GiB has only its offset moved.
  const bool z64 = Zip64Local(AItem);
  return {z64 || AItem.USize >= kMax32, z64 || AItem.CompSize >= kMax32, AItem.Offset >= kMax32};
}

std::size_t CentralSize(const TZipItem& AItem) {
  return kCentralFixed + AItem.Name.size() + CentralFields(AItem).ExtraSize();
}

std::string CentralRecord(const TZipItem& AItem) {
  const TCentralFields f = CentralFields(AItem);
  const std::size_t extra = f.ExtraSize();
  std::uint16_t time = 0, date = 0;
  DosDateTime(AItem.MTimeNs, time, date);
  std::string out;
  out.reserve(CentralSize(AItem));
  Put32(out, kCentralSig);
  Put16(out, kMadeBy);
  Put16(out, extra > 0 ? kVersionZip64 : kVersionPlain);
  Put16(out, kFlags);
  Put16(out, AItem.Stored ? 0 : 8);
  Put16(out, time);
  Put16(out, date);
  Put32(out, AItem.Crc);
  Put32(out, f.CompSize64 ? kMax32 : static_cast<std::uint32_t>(AItem.CompSize));
  Put32(out, f.USize64 ? kMax32 : static_cast<std::uint32_t>(AItem.USize));
  Put16(out, static_cast<std::uint16_t>(AItem.Name.size()));
  Put16(out, static_cast<std::uint16_t>(extra));
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  // The Unix mode belongs in the upper 16 bits. Entries get 0644 whatever the file on disk has.
  Put32(out, kRegularFileMode << 16);
  Put32(out, f.Offset64 ? kMax32 : static_cast<std::uint32_t>(AItem.Offset));
  out += AItem.Name;
  if (extra > 0) {
    Put16(out, kZip64ExtraId);
    // The length does not count the 4 bytes of id and length.
    Put16(out, static_cast<std::uint16_t>(extra - 4));
    // The order is fixed by the format: uncompressed size, compressed size, offset, with those
    // left out that fit their 32-bit field. The fixed fields above have the compressed size first.
    if (f.USize64) Put64(out, AItem.USize);
    if (f.CompSize64) Put64(out, AItem.CompSize);
    if (f.Offset64) Put64(out, AItem.Offset);
  }
  return out;
}

bool NeedsZip64End(std::uint64_t ACount, std::uint64_t ACentralOffset, std::uint64_t ACentralSize) {
  // 65535 entries already need Zip64, since that count is the marker.
  return ACount >= kMax16 || ACentralOffset >= kMax32 || ACentralSize >= kMax32;
}

std::size_t EndSize(std::uint64_t ACount, std::uint64_t ACentralOffset, std::uint64_t ACentralSize) {
  return kEndFixed +
         (NeedsZip64End(ACount, ACentralOffset, ACentralSize) ? kZip64EndFixed + kZip64LocatorFixed : 0);
}

std::string EndRecords(std::uint64_t ACount, std::uint64_t ACentralOffset, std::uint64_t ACentralSize) {
  std::string out;
  if (NeedsZip64End(ACount, ACentralOffset, ACentralSize)) {
    const std::uint64_t at = ACentralOffset + ACentralSize;
    Put32(out, kZip64EndSig);
    // This size leaves out the signature and itself, 12 bytes, so it is 44.
    Put64(out, kZip64EndFixed - 12);
    Put16(out, kMadeBy);
    Put16(out, kVersionZip64);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, ACount);
    Put64(out, ACount);
    Put64(out, ACentralSize);
    Put64(out, ACentralOffset);
    Put32(out, kZip64LocatorSig);
    Put32(out, 0);
    // Position of the Zip64 end record, which directly follows the central directory; readers find
    // it through this locator.
    Put64(out, at);
    Put32(out, 1);
  }
  const std::uint16_t count = ACount >= kMax16 ? kMax16 : static_cast<std::uint16_t>(ACount);
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, Clip32(ACentralSize));
  Put32(out, Clip32(ACentralOffset));
  Put16(out, 0);
  return out;
}

// Reads up to ACount bytes at AOffset; what the file no longer has is zeros.
void ReadPadded(int AFd, std::int64_t AOffset, char* ABuffer, std::size_t ACount) {
  // A descriptor of -1 or a read error gives zeros as well, so an entry keeps its planned length
  // and all later offsets stay right.
  std::size_t got = 0;
  while (AFd >= 0 && got < ACount) {
    const ssize_t n = ::pread(AFd, ABuffer + got, ACount - got, static_cast<off_t>(AOffset) + got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::fill(ABuffer + got, ABuffer + ACount, '\0');
}

// O_NONBLOCK keeps the open from waiting if the path has become a pipe since the walk; O_NOCTTY
// keeps a terminal from becoming the process's own.
int OpenForReading(const std::string& APath) {
  return ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

// A single file of any other class makes AllStored() false, and with it the length of the archive
// is unknown beforehand.
bool ZipStoresFile(const std::string& AName) {
  switch (FileClassOf(AName)) {
    case fcImage:
    case fcAudio:
    case fcVideo:
    case fcPdf:
    case fcArchive:
      return true;
    default:
      return false;
  }
}

bool CachedCrc(const TZipItem& AItem, std::uint32_t& ACrc) {
  return ZipCrcCache().Find(AItem, ACrc);
}

void RememberCrc(const TZipItem& AItem, std::uint32_t ACrc) {
  ZipCrcCache().Remember(AItem, ACrc);
}

std::uint32_t FileCrc(const TZipItem& AItem, std::vector<char>& ABuffer) {
  std::uint32_t crc = 0;
  if (CachedCrc(AItem, crc)) return crc;
  ABuffer.resize(kIoChunk);
  const TFd fd(OpenForReading(AItem.Path));
  crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  for (std::int64_t at = 0; at < AItem.Size;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(AItem.Size - at, kIoChunk));
    // Padded like the data SendData sends, so the CRC fits the bytes a reader receives even from a
    // file that got shorter.
    ReadPadded(fd.Get(), at, ABuffer.data(), n);
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(ABuffer.data()), n));
    at += static_cast<std::int64_t>(n);
  }
  RememberCrc(AItem, crc);
  return crc;
}

// The part of the archive asked for: pieces before From are counted, not written.
struct TZipWriter::TRangeOut {
  const TZipSink& Sink;
  std::uint64_t From;
  std::uint64_t To;
  std::uint64_t& BytesOut;
  std::uint64_t Pos = 0;

  // Both ranges exclude their end. With From 100, a piece at 90 of 10 bytes lies outside, one of
  // 11 bytes overlaps.
  bool Overlaps(std::uint64_t ALength) const { return Pos < To && Pos + ALength > From; }
  bool Raw(const char* AData, std::size_t ASize) {
    BytesOut += ASize;
    return ASize == 0 || Sink.Write(AData, ASize);
  }
  // Sends the part of a piece that lies in the range: with From 100, 30 bytes at position 90 are
  // cut to the last 20. The piece must overlap, or the subtraction would wrap around.
  bool Put(const std::string& ABytes) {
    const std::uint64_t a = std::max(From, Pos) - Pos;
    const std::uint64_t b = std::min<std::uint64_t>(To, Pos + ABytes.size()) - Pos;
    Pos += ABytes.size();
    return Raw(ABytes.data() + a, static_cast<std::size_t>(b - a));
  }
};

struct TZipWriter::TDeflater {
  z_stream Z{};
  // Set only after deflateInit2 succeeded, so that deflateEnd sees an initialised stream.
  bool Ready = false;
  ~TDeflater() {
    if (Ready) deflateEnd(&Z);
  }
};

TZipWriter::TZipWriter(std::vector<TZipItem> AItems, int ADeflateLevel)
    : FItems(std::move(AItems)), FLevel(ADeflateLevel) {}

// Defined here because the smart pointer FDeflater needs the complete TDeflater to delete it.
TZipWriter::~TZipWriter() = default;

bool TZipWriter::AllStored() const {
  return std::all_of(FItems.begin(), FItems.end(), [](const TZipItem& AItem) { return AItem.Stored; });
}

std::uint64_t TZipWriter::FileBytes() const {
  std::uint64_t total = 0;
  for (const auto& item : FItems) total += static_cast<std::uint64_t>(item.Size);
  return total;
}

// Valid only if every entry is stored, as it takes the compressed size to be the file size. One
// 5-byte file with a 7-byte name: 37 + 5 + 16 = 58 is the central offset, then 53 for its record
// and 22 for the end, 133 in all.
std::uint64_t TZipWriter::PlannedSize() {
  std::uint64_t pos = 0;
  for (auto& item : FItems) {
    item.Offset = pos;
    item.USize = item.CompSize = static_cast<std::uint64_t>(item.Size);
    pos += LocalSize(item) + item.USize + DescriptorSize(item);
  }
  FCentralOffset = pos;
  FCentralSize = 0;
  // Runs after the offsets are set, because an offset past 4 GiB lengthens the record.
  for (const auto& item : FItems) FCentralSize += CentralSize(item);
  FCount = static_cast<int>(FItems.size());
  return pos + FCentralSize + EndSize(FItems.size(), FCentralOffset, FCentralSize);
}

std::uint32_t TZipWriter::CrcOf(TZipItem& AItem) {
  if (!AItem.HasCrc) {
    AItem.Crc = FileCrc(AItem, FBuffer);
    AItem.HasCrc = true;
  }
  return AItem.Crc;
}

bool TZipWriter::SendData(TRangeOut& AOut, TZipItem& AItem, bool ANeedCrc) {
  const std::uint64_t size = AItem.USize;
  // a and b are positions within the file: the part of its data that the range asks for.
  const std::uint64_t a = std::max(AOut.From, AOut.Pos) - AOut.Pos;
  const std::uint64_t b = std::min(AOut.To, AOut.Pos + size) - AOut.Pos;
  AOut.Pos += size;
  const TFd fd(OpenForReading(AItem.Path));
  std::uint64_t at = a;
  // SendFile passes the descriptor on, so the bytes are not seen here and no CRC can be made. It
  // is limited to what the file holds now; if 1000 bytes were planned and 600 are left, the loop
  // below adds 400 zeros.
  if (!ANeedCrc && AOut.Sink.SendFile && fd.Get() >= 0) {
    struct stat st {};
    const std::uint64_t onDisk = ::fstat(fd.Get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t end = std::min(b, onDisk);
    if (at < end) {
      AOut.BytesOut += end - at;
      if (!AOut.Sink.SendFile(fd.Get(), static_cast<std::int64_t>(at), static_cast<std::size_t>(end - at)))
        return false;
      at = end;
    }
  }
  FBuffer.resize(kIoChunk);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  while (at < b) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b - at, kIoChunk));
    ReadPadded(fd.Get(), static_cast<std::int64_t>(at), FBuffer.data(), n);
    if (ANeedCrc)
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(FBuffer.data()), n));
    if (!AOut.Raw(FBuffer.data(), n)) return false;
    at += n;
  }
  // WriteRange asks for the CRC only when the range covers the data from first to last byte, so
  // crc is that of the whole entry.
  if (ANeedCrc) {
    AItem.Crc = crc;
    AItem.HasCrc = true;
    RememberCrc(AItem, crc);
  }
  return true;
}

bool TZipWriter::WriteRange(const TZipSink& ASink, std::uint64_t AFrom, std::uint64_t ATo) {
  FBytesOut = 0;
  TRangeOut out{ASink, AFrom, ATo, FBytesOut};
  for (auto& item : FItems) {
    if (out.Pos >= ATo) return true;
    const std::uint64_t localLen = LocalSize(item);
    const std::uint64_t descLen = DescriptorSize(item);
    // An entry fully outside the range is passed over by arithmetic, without opening its file.
    if (!out.Overlaps(localLen + item.USize + descLen)) {
      out.Pos += localLen + item.USize + descLen;
      continue;
    }
    if (!out.Overlaps(localLen))
      out.Pos += localLen;
    else if (!out.Put(LocalHeader(item)))
      return false;
    // Pos is moved to the descriptor just to test it against the range, then put back for the
    // data.
    const std::uint64_t dataStart = out.Pos;
    out.Pos += item.USize;
    const bool descWanted = out.Overlaps(descLen);
    out.Pos = dataStart;
    // Asked before the data is sent: with a known CRC, SendData is free to use SendFile.
    if (!item.HasCrc && CachedCrc(item, item.Crc)) item.HasCrc = true;
    // The whole data goes out in this range: its CRC comes with it.
    const bool crcHere = descWanted && !item.HasCrc && dataStart >= AFrom;
    if (out.Overlaps(item.USize)) {
      if (!SendData(out, item, crcHere)) return false;
    } else {
      out.Pos += item.USize;
    }
    if (descWanted) {
      // Reads the whole file if the CRC is still unknown, which happens when the range starts
      // inside its data.
      CrcOf(item);
      if (!out.Put(Descriptor(item))) return false;
    } else {
      out.Pos += descLen;
    }
  }
  for (auto& item : FItems) {
    if (out.Pos >= ATo) return true;
    const std::uint64_t len = CentralSize(item);
    if (!out.Overlaps(len)) {
      out.Pos += len;
      continue;
    }
    // The central directory needs the CRC of files whose data may lie outside the range.
    CrcOf(item);
    if (!out.Put(CentralRecord(item))) return false;
  }
  return out.Pos >= ATo || out.Put(EndRecords(FItems.size(), FCentralOffset, FCentralSize));
}

// Goes through the positions of WriteRange without sending, and is true if a CRC in the range
// would cost a read of a file not sent in full. With one file of unknown CRC and data at 60, a
// range from 60 to the end gives false, one from 61 gives true.
bool TZipWriter::RangeReadsUnsentFiles(std::uint64_t AFrom, std::uint64_t ATo) {
  std::vector<bool> known(FItems.size());
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    TZipItem& item = FItems[i];
    if (!item.HasCrc && CachedCrc(item, item.Crc)) item.HasCrc = true;
    known[i] = item.HasCrc;
    const std::uint64_t dataStart = pos + LocalSize(item);
    const std::uint64_t descStart = dataStart + item.USize;
    pos = descStart + DescriptorSize(item);
    const bool descWanted = descStart < ATo && pos > AFrom;
    // A descriptor whose whole data goes out in the range gets its CRC on the way.
    if (descWanted && !known[i]) {
      if (dataStart < AFrom) return true;
      // The central pass below can then count on this CRC too.
      known[i] = true;
    }
  }
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    const std::uint64_t len = CentralSize(FItems[i]);
    if (pos < ATo && pos + len > AFrom && !known[i]) return true;
    pos += len;
  }
  return false;
}

bool TZipWriter::Emit(const TZipSink& ASink, const std::string& ABytes) {
  // In WriteStream this count is also the position in the archive, so every byte sent has to be
  // added to it.
  FBytesOut += ABytes.size();
  return ASink.Write(ABytes.data(), ABytes.size());
}

bool TZipWriter::StreamStored(const TZipSink& ASink, int AFd, TZipItem& AItem) {
  FBuffer.resize(kIoChunk);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uint64_t done = 0;
  // Size is the upper limit, so a file that has grown is cut at the walk's size and the choice of
  // field widths stays right.
  while (done < static_cast<std::uint64_t>(AItem.Size)) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(AItem.Size - done, kIoChunk));
    const ssize_t n = ::pread(AFd, FBuffer.data(), want, static_cast<off_t>(done));
    if (n <= 0) break;  // the file got shorter: the entry ends here
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(FBuffer.data()), static_cast<uInt>(n)));
    FBytesOut += static_cast<std::uint64_t>(n);
    if (!ASink.Write(FBuffer.data(), static_cast<std::size_t>(n))) return false;
    done += static_cast<std::uint64_t>(n);
  }
  AItem.Crc = crc;
  // What was really read, so descriptor and central record match the data.
  AItem.USize = AItem.CompSize = done;
  return true;
}

bool TZipWriter::StreamDeflated(const TZipSink& ASink, int AFd, TZipItem& AItem) {
  if (!FDeflater) FDeflater = std::make_unique<TDeflater>();
  z_stream& z = FDeflater->Z;
  if (!FDeflater->Ready) {
    // Raw deflate: the ZIP entry has no zlib header.
    if (deflateInit2(&z, FLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    FDeflater->Ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    return false;
  }
  FBuffer.resize(kIoChunk);
  FDeflated.resize(kIoChunk);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uint64_t in = 0, out = 0;
  // Runs at least once, so an empty file gets a properly ended deflate stream too.
  for (bool last = false; !last;) {
    std::size_t n = 0;
    if (in < static_cast<std::uint64_t>(AItem.Size)) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(AItem.Size - in, kIoChunk));
      const ssize_t got = ::pread(AFd, FBuffer.data(), want, static_cast<off_t>(in));
      n = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // An early end or a read error also finishes the entry, with the bytes read so far.
    last = n == 0 || in + n >= static_cast<std::uint64_t>(AItem.Size);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(FBuffer.data()), static_cast<uInt>(n)));
    in += n;
    z.next_in = reinterpret_cast<Bytef*>(FBuffer.data());
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(FDeflated.data());
      z.avail_out = static_cast<uInt>(FDeflated.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR only means that nothing was left to do, as after output that filled the buffer
      // exactly, so it is no failure.
      if (rc == Z_STREAM_ERROR) return false;
      const std::size_t made = FDeflated.size() - z.avail_out;
      out += made;
      FBytesOut += made;
      if (made > 0 && !ASink.Write(FDeflated.data(), made)) return false;
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  AItem.Crc = crc;
  AItem.USize = in;
  AItem.CompSize = out;
  return true;
}

bool TZipWriter::WriteStream(const TZipSink& ASink) {
  FBytesOut = 0;
  FCount = 0;
  for (auto& item : FItems) {
    item.Written = false;
    const TFd fd(OpenForReading(item.Path));
    // Skipped before its header is written: the file leaves no trace in the archive, and Written
    // keeps it out of the central directory.
    if (fd.Get() < 0) continue;
    item.Offset = FBytesOut;
    if (!Emit(ASink, LocalHeader(item))) return false;
    if (!(item.Stored ? StreamStored(ASink, fd.Get(), item) : StreamDeflated(ASink, fd.Get(), item)))
      return false;
    item.HasCrc = true;
    // The cache key contains the walk's size, so the CRC of a shortened file must not be stored
    // under it.
    if (item.USize == static_cast<std::uint64_t>(item.Size)) RememberCrc(item, item.Crc);
    if (!Emit(ASink, Descriptor(item))) return false;
    item.Written = true;
    ++FCount;
  }
  FCentralOffset = FBytesOut;
  for (const auto& item : FItems)
    if (item.Written && !Emit(ASink, CentralRecord(item))) return false;
  FCentralSize = FBytesOut - FCentralOffset;
  // FCount, not the length of the list, because skipped files have no record.
  return Emit(ASink, EndRecords(static_cast<std::uint64_t>(FCount), FCentralOffset, FCentralSize));
}

}  // namespace qv
