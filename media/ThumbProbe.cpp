// Whether a source can have a thumbnail, told from its name and a few header
// bytes without decoding it: listings promise a thumbnail only where /t/ can
// draw one, and /t/ asks the same question before it tries. A source the
// decoders still failed on is remembered by its version.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/Index.h"
#include "core/Mime.h"
#include "media/AvLib.h"
#include "media/Thumbs.h"

namespace qv {

namespace {

// Sources remembered as failed; forgotten all at once when this many.
constexpr std::size_t kFailuresKept = 20000;
// How far into an Ogg stream its comment header is looked for.
constexpr std::size_t kOggHeadBytes = 256 * 1024;

class TReader {
 public:
  explicit TReader(const std::string& APath) : FFd(::open(APath.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (FFd >= 0 && ::fstat(FFd, &st) == 0) FSize = static_cast<std::uint64_t>(st.st_size);
  }
  ~TReader() {
    if (FFd >= 0) ::close(FFd);
  }
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;

  std::uint64_t Size() const { return FSize; }
  // Up to ALength bytes at AOffset ("" past the end or on an error).
  std::string Read(std::uint64_t AOffset, std::size_t ALength) const {
    std::string out(ALength, '\0');
    if (FFd < 0) return "";
    const ssize_t n = ::pread(FFd, out.data(), ALength, static_cast<off_t>(AOffset));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  int FFd;
  std::uint64_t FSize = 0;
};

std::uint32_t Big32(std::string_view ABytes, std::size_t AAt) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(ABytes[AAt + i]);
  return v;
}

std::uint32_t Big24(std::string_view ABytes, std::size_t AAt) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(ABytes[AAt])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(ABytes[AAt + 1])) << 8) |
         static_cast<unsigned char>(ABytes[AAt + 2]);
}

std::uint32_t SyncSafe(std::string_view ABytes, std::size_t AAt) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(ABytes[AAt + i]) & 0x7F);
  return v;
}

bool OneOf(const std::string& AExt, std::initializer_list<const char*> AList) {
  return std::any_of(AList.begin(), AList.end(), [&](const char* AKnown) { return AExt == AKnown; });
}

// An ID3v2 tag at the start holds a picture frame.
bool Id3HasPicture(const TReader& AFile) {
  const std::string head = AFile.Read(0, 10);
  if (head.size() < 10 || head.compare(0, 3, "ID3") != 0) return false;
  const int version = static_cast<unsigned char>(head[3]);
  const std::uint64_t end = 10 + static_cast<std::uint64_t>(SyncSafe(head, 6));
  const std::size_t headerSize = version == 2 ? 6 : 10;
  for (std::uint64_t at = 10; at + headerSize <= end;) {
    const std::string frame = AFile.Read(at, headerSize);
    if (frame.size() < headerSize || frame[0] == '\0') return false;  // padding
    if (version == 2) {
      if (frame.compare(0, 3, "PIC") == 0) return true;
      at += headerSize + Big24(frame, 3);
    } else {
      if (frame.compare(0, 4, "APIC") == 0) return true;
      at += headerSize + (version >= 4 ? SyncSafe(frame, 4) : Big32(frame, 4));
    }
  }
  return false;
}

// A FLAC stream's metadata blocks hold a picture.
bool FlacHasPicture(const TReader& AFile) {
  if (AFile.Read(0, 4) != "fLaC") return false;
  for (std::uint64_t at = 4; at < AFile.Size();) {
    const std::string block = AFile.Read(at, 4);
    if (block.size() < 4) return false;
    if ((static_cast<unsigned char>(block[0]) & 0x7F) == 6) return true;
    if (static_cast<unsigned char>(block[0]) & 0x80) return false;  // the last one
    at += 4 + Big24(block, 1);
  }
  return false;
}

// The atom AName among those in [AFrom, ATo): its content's bounds.
bool FindAtom(const TReader& AFile, std::uint64_t AFrom, std::uint64_t ATo, const char* AName,
              std::uint64_t& AStart, std::uint64_t& AEnd) {
  for (std::uint64_t at = AFrom; at + 8 <= ATo;) {
    const std::string head = AFile.Read(at, 16);
    if (head.size() < 8) return false;
    std::uint64_t size = Big32(head, 0), header = 8;
    if (size == 1 && head.size() == 16) {
      size = (static_cast<std::uint64_t>(Big32(head, 8)) << 32) | Big32(head, 12);
      header = 16;
    } else if (size == 0) {
      size = ATo - at;
    }
    if (size < header) return false;
    if (head.compare(4, 4, AName) == 0) {
      AStart = at + header;
      AEnd = std::min(ATo, at + size);
      return true;
    }
    at += size;
  }
  return false;
}

// An MPEG-4 file's iTunes-style tags hold a cover (moov/udta/meta/ilst/covr).
bool Mp4HasCover(const TReader& AFile) {
  std::uint64_t from = 0, to = AFile.Size();
  for (const char* name : {"moov", "udta", "meta", "ilst", "covr"}) {
    if (!FindAtom(AFile, from, to, name, from, to)) return false;
    if (std::strcmp(name, "meta") == 0) from += 4;  // a full atom: version and flags first
  }
  return true;
}

bool OggHasPicture(const TReader& AFile) {
  std::string head = AFile.Read(0, kOggHeadBytes);
  if (head.compare(0, 4, "OggS") != 0) return false;
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  return head.find("METADATA_BLOCK_PICTURE") != std::string::npos;
}

// Audio has a thumbnail only by its cover; formats not read here are tried.
bool AudioHasCover(const std::string& APath, const std::string& AExt) {
  const TReader file(APath);
  if (AExt == ".mp3") return Id3HasPicture(file);
  if (AExt == ".flac") return FlacHasPicture(file) || Id3HasPicture(file);
  if (OneOf(AExt, {".m4a", ".m4b", ".mp4", ".aac"}))
    return AExt == ".aac" ? Id3HasPicture(file) : Mp4HasCover(file);
  if (OneOf(AExt, {".ogg", ".oga", ".opus"})) return OggHasPicture(file);
  if (AExt == ".wav") return false;
  return true;
}

// A video container of a kind known here starts as that kind does; damaged
// or mislabelled files do not get a frame promised.
bool VideoLooksWhole(const std::string& APath, const std::string& AExt) {
  const std::string head = TReader(APath).Read(0, 12);
  if (head.size() < 12) return false;
  if (OneOf(AExt, {".mkv", ".webm"})) return head.compare(0, 4, "\x1A\x45\xDF\xA3") == 0;
  if (OneOf(AExt, {".mp4", ".m4v", ".mov", ".3gp"})) {
    const std::string box = head.substr(4, 4);
    return box == "ftyp" || box == "moov" || box == "mdat" || box == "wide" || box == "free" || box == "skip";
  }
  if (AExt == ".avi") return head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "AVI ") == 0;
  if (AExt == ".ogv") return head.compare(0, 4, "OggS") == 0;
  if (AExt == ".flv") return head.compare(0, 3, "FLV") == 0;
  return true;
}

// Picture formats FFmpeg decodes besides those with a decoder of their own.
bool FfmpegPicture(const std::string& AExt) {
  return OneOf(AExt, {".gif", ".webp", ".tga", ".ppm", ".pgm", ".pbm", ".pnm", ".pcx", ".jp2", ".j2k", ".sgi",
                      ".qoi", ".jxl", ".dds", ".exr", ".xwd"});
}

std::mutex& FailureLock() {
  static std::mutex lock;
  return lock;
}

std::unordered_set<std::string>& Failures() {
  static std::unordered_set<std::string> failures;
  return failures;
}

// The cache's key of the source at no particular size: path and version.
std::string FailureKey(const std::string& APath) {
  return ThumbCacheName(APath, 0);
}

}  // namespace

bool ThumbDrawable(const std::string& APath) {
  if (!CanThumb(APath)) return false;
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    const std::string ext = ExtensionOf(APath);
    switch (FileClassOf(APath)) {
      case fcImage:
        if (ext == ".wmf" || ext == ".emf") return false;
        if (!IsPictureFormat(APath) && !(FfmpegPicture(ext) && AvLibrariesLoaded())) return false;
        break;
      case fcAudio:
        if (!AvLibrariesLoaded() || !AudioHasCover(APath, ext)) return false;
        break;
      case fcVideo:
        if (!AvLibrariesLoaded() || !VideoLooksWhole(APath, ext)) return false;
        break;
      default:
        break;
    }
  }
  std::lock_guard lock(FailureLock());
  return Failures().count(FailureKey(APath)) == 0;
}

void RememberUndrawable(const std::string& APath) {
  const std::string key = FailureKey(APath);
  std::lock_guard lock(FailureLock());
  if (Failures().size() >= kFailuresKept) Failures().clear();
  Failures().insert(key);
}

}  // namespace qv
