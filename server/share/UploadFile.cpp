#include "server/share/UploadFile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
// Past this many taken names the folder is not worth searching further.
constexpr int kMaxNumber = 10000;
constexpr std::int64_t kFlushEvery = 8 * 1024 * 1024;

// The length of the valid UTF-8 sequence at AText[AAt], 0 when there is none.
std::size_t Utf8Length(const std::string& AText, std::size_t AAt) {
  const auto c = static_cast<unsigned char>(AText[AAt]);
  if (c < 0x80) return 1;
  // Length and payload bits of the lead byte.
  const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0) return 0;
  std::uint32_t code = c & (0x7F >> n);
  if (AAt + n > AText.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto cc = static_cast<unsigned char>(AText[AAt + i]);
    if ((cc & 0xC0) != 0x80) return 0;
    code = (code << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // C1 control characters.
  if (code >= 0x80 && code <= 0x9F) return 0;
  return n;
}

std::string RandomSuffix() {
  unsigned char bytes[9];
  static std::atomic<unsigned> counter{0};
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::to_string(::getpid()) + "-" + std::to_string(++counter);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b & 31];
    out += kDigits[(b >> 5) & 7];
  }
  return out;
}

}  // namespace

std::string UploadNameError(const std::string& AName, bool AAdmin) {
  if (AName.empty() || AName == "." || AName == "..") return "bad_file_name";
  if (AName.size() > kMaxNameBytes) return "file_name_too_long";
  for (std::size_t i = 0; i < AName.size();) {
    const char c = AName[i];
    if (c == '/' || c == '\\') return "file_name_slash";
    // Links never reach names with these, so such a file could not be opened.
    if (c == '*' || c == '?') return "file_name_wildcard";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "file_name_control";
    const std::size_t n = Utf8Length(AName, i);
    if (n == 0) return "file_name_not_utf8";
    i += n;
  }
  if (AName.front() == '.' && !AAdmin) return "file_name_dot";
  return "";
}

std::string NumberedName(const std::string& AName, int ANumber) {
  if (ANumber < 2) return AName;
  // The extension starts at the last dot that is not the first character.
  std::size_t dot = AName.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = AName.size();
  std::string stem = AName.substr(0, dot);
  const std::string ext = AName.substr(dot);
  const std::string mark = " (" + std::to_string(ANumber) + ")";
  while (!stem.empty() && stem.size() + mark.size() + ext.size() > kMaxNameBytes) {
    stem.pop_back();
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
    // The lead byte of the sequence just cut.
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
  }
  return stem + mark + ext;
}

TUploadFile::~TUploadFile() {
  Discard();
}

bool TUploadFile::Create() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    FTempName = kUploadTempPrefix + RandomSuffix();
    FFd = ::openat(FDirFd, FTempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (FFd >= 0) return true;
    if (errno != EEXIST) break;
  }
  FTempName.clear();
  return false;
}

bool TUploadFile::Write(const char* AData, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t n = ::write(FFd, AData, ASize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    AData += n;
    ASize -= static_cast<std::size_t>(n);
    Written(static_cast<std::size_t>(n));
  }
  return true;
}

bool TUploadFile::WriteFromPipe(int APipeOut, std::size_t ASize) {
  while (ASize > 0) {
    const ssize_t n = ::splice(APipeOut, nullptr, FFd, nullptr, ASize, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    ASize -= static_cast<std::size_t>(n);
    Written(static_cast<std::size_t>(n));
  }
  return true;
}

void TUploadFile::Written(std::size_t ASize) {
  FSize += static_cast<std::int64_t>(ASize);
  // Write-back starts as the data comes, so the fsync at the end has little
  // left to wait for.
  if (FSize - FFlushed >= kFlushEvery) {
    ::sync_file_range(FFd, FFlushed, FSize - FFlushed, SYNC_FILE_RANGE_WRITE);
    FFlushed = FSize;
  }
}

bool TUploadFile::Place(const std::string& AName) {
  if (::renameat2(FDirFd, FTempName.c_str(), FDirFd, AName.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: link(2) never replaces either.
  if (::linkat(FDirFd, FTempName.c_str(), FDirFd, AName.c_str(), 0) != 0) return false;
  ::unlinkat(FDirFd, FTempName.c_str(), 0);
  return true;
}

bool TUploadFile::Publish(const std::string& AName, std::string& AUsed) {
  if (::fsync(FFd) != 0) return false;
  if (::close(FFd) != 0) {
    FFd = -1;
    return false;
  }
  FFd = -1;
  for (int number = 1; number <= kMaxNumber; ++number) {
    AUsed = NumberedName(AName, number);
    if (Place(AUsed)) {
      FTempName.clear();
      ::fsync(FDirFd);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void TUploadFile::Discard() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  if (!FTempName.empty()) ::unlinkat(FDirFd, FTempName.c_str(), 0);
  FTempName.clear();
}

std::int64_t FreeSpaceAt(int ADirFd) {
  struct statvfs st {};
  if (::fstatvfs(ADirFd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace qv
