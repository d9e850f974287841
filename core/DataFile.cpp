/*
 * Reads, writes and parses the program's data files and reports problems with them. DataFileText
 * and ReplaceDataFile form the way out, ReadFileBytes and ParseDataFileText the way back, with a
 * byte-order mark added on one and removed on the other. KeepBadCopy remembers which version of a
 * file it has set aside, and problem reports wait in a list until a reporter is set; each of these
 * two states has its own lock. AsciiJson turns JSON values into pure ASCII text.
 */
#include "core/DataFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

// An empty file gives "": copying no characters sets the fail bit on s and not on f, so only f is
// tested.
std::string ReadFileBytes(const fs::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  if (!f) throw EDataFileError("Не удалось прочитать файл " + APath.string());
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) throw EDataFileError("Не удалось прочитать файл " + APath.string());
  return s.str();
}

// Searching backwards from position 0 can match only at the very start, so a mark further on
// stays.
std::string StripBom(std::string AText) {
  if (AText.rfind(kUtf8Bom, 0) == 0) AText.erase(0, 3);
  return AText;
}

namespace {

// write() may take only part of the data: if 4 of 10 bytes go out, p moves on by 4 and the loop
// writes the remaining 6. A signal before any byte was written is simply retried. The descriptor
// stays the caller's to close.
void WriteAllOrThrow(int AFd, const std::string& AText, const fs::path& APath) {
  const char* p = AText.data();
  size_t left = AText.size();
  while (left > 0) {
    ssize_t n = ::write(AFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EDataFileError("Не удалось записать файл " + APath.string() + ": " + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A rename is recorded in the folder, so the folder needs its own fsync for the new name to
// survive a power loss. A failure is ignored, as the file is already in place.
void SyncFolder(const fs::path& AFolder) {
  int fd = ::open(AFolder.empty() ? "." : AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Readers see either the whole old file or the whole new one, because rename swaps them in one
// step. ATempPath must therefore be on the same file system as ATarget. On failure the temporary
// file is removed and the target keeps its content.
void ReplaceDataFile(const fs::path& ATarget, const fs::path& ATempPath, const std::string& AText,
                     bool ASecret) {
  std::error_code ec;
  if (ATarget.has_parent_path()) {
    fs::create_directories(ATarget.parent_path(), ec);
    if (ec) throw EDataFileError("Не удалось создать папку " + ATarget.parent_path().string());
  }
  int fd = ::open(ATempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ASecret ? 0600 : 0644);
  if (fd < 0)
    throw EDataFileError("Не удалось создать файл " + ATempPath.string() + ": " + std::strerror(errno));
  try {
    // The mode given to open() applies only to a file it creates; a leftover temporary file keeps
    // its old mode. Set before any text is written.
    if (ASecret) ::fchmod(fd, 0600);
    WriteAllOrThrow(fd, AText, ATempPath);
    // Must come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0)
      throw EDataFileError("Не удалось записать файл " + ATempPath.string() + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(ATempPath.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(ATempPath.c_str(), ATarget.c_str()) != 0) {
    // unlink may overwrite errno, so the reason for the failed rename is kept first.
    int err = errno;
    ::unlink(ATempPath.c_str());
    throw EDataFileError("Не удалось заменить файл " + ATarget.string() + ": " + std::strerror(err));
  }
  SyncFolder(ATarget.parent_path());
}

// With the replace handler, invalid UTF-8 in a value is written as U+FFFD; by default dump() would
// throw and the save would fail.
std::string DataFileText(const ordered_json& ADoc) {
  return std::string(kUtf8Bom) + ADoc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// Deepest nesting of arrays and objects, strings skipped; stops counting
// once past ALimit.
int NestingDepth(const std::string& AText, int ALimit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : AText) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and a bracket behind it is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > ALimit) return deepest;
    } else if (c == ']' || c == '}') {
      // Unbalanced text can take depth below zero, which does no harm here: the parser rejects it
      // afterwards.
      --depth;
    }
  }
  return deepest;
}

// "строка L, столбец C" of a byte offset (1-based, as the parser counts).
std::string LineColumn(const std::string& AText, std::size_t AByte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < AByte && i < AText.size(); ++i) {
    if (AText[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "строка " + std::to_string(line) + ", столбец " + std::to_string(column);
}

}  // namespace

// Bad syntax does not throw but gives a discarded value, for which is_object() is false. AError is
// left alone on success, so a caller with an empty error and no object knows that the JSON was
// valid but of another kind.
ordered_json ParseDataFileText(const std::string& AText, std::string* AError) {
  const std::string text = StripBom(AText);
  if (NestingDepth(text, kMaxDataFileDepth) > kMaxDataFileDepth) {
    if (AError) *AError = "вложенность больше " + std::to_string(kMaxDataFileDepth) + " уровней";
    return ordered_json(ordered_json::value_t::discarded);
  }
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    if (AError) {
      // The parser's own text after its "[json.exception...] parse error at ...:" prefix.
      std::string what = e.what();
      const std::size_t colon = what.find(": ");
      *AError =
          LineColumn(text, e.byte) + ": " + (colon == std::string::npos ? what : what.substr(colon + 2));
    }
    return ordered_json(ordered_json::value_t::discarded);
  }
}

namespace {

std::mutex GBadCopyLock;
// File → stamp and size of the version last copied aside.
std::map<std::string, std::pair<long long, long long>> GBadCopies;

std::mutex GReportLock;
std::function<void(const std::string&)> GReporter;
std::vector<std::string> GPendingReports;

}  // namespace

// Returns the copy's path, or "" when there is no file, this version was copied before, or the
// copy failed. A version is the time stamp plus the size, so repeated loads of one broken file
// leave a single copy.
std::string KeepBadCopy(const fs::path& AFile) {
  struct stat st {};
  if (::stat(AFile.c_str(), &st) != 0) return "";
  const std::pair<long long, long long> version{FileStamp(AFile), static_cast<long long>(st.st_size)};
  std::lock_guard lock(GBadCopyLock);
  auto& last = GBadCopies[AFile.string()];
  if (last == version) return "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path copy = AFile.string() + ".bad-" + stamp;
  std::error_code ec;
  // The name is exact only to the second, so a second copy within it replaces the first instead of
  // failing.
  fs::copy_file(AFile, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return "";
  // The file may hold password hashes.
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
  // Recorded only after the copy succeeded, so a failed one is tried again.
  last = version;
  return copy.string();
}

void ReportDataFileProblem(const std::string& AText) {
  std::fprintf(stderr, "%s\n", AText.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard lock(GReportLock);
    if (!GReporter) {
      GPendingReports.push_back(AText);
      return;
    }
    reporter = GReporter;
  }
  // Called on a copy and outside the lock, so a reporter may itself report a problem or set
  // another reporter without a deadlock.
  reporter(AText);
}

void SetDataFileReporter(std::function<void(const std::string&)> AReporter) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(GReportLock);
    GReporter = AReporter;
    // Reports made before a reporter existed are taken over once and delivered below in their
    // order. Setting an empty reporter leaves the list as it is.
    if (AReporter) pending.swap(GPendingReports);
  }
  for (const std::string& text : pending) AReporter(text);
}

namespace {

void AppendEscaped(std::string& AOut, const std::string& AText) {
  static const char* kHex = "0123456789abcdef";
  auto hex4 = [&](unsigned AUnit) {
    AOut += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) AOut += kHex[(AUnit >> shift) & 0xF];
  };
  AOut += '"';
  size_t i = 0;
  const size_t n = AText.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c < 0x80) {
      if (c < 0x20)
        hex4(c);
      else if (c == '"')
        AOut += "\\\"";
      else if (c == '\\')
        AOut += "\\\\";
      else
        AOut += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a broken one becomes U+FFFD.
    unsigned cp = 0xFFFD;
    size_t len = 1;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      len = 0;
    // A sequence cut off by the end of the text is refused here, so the loop below does not read
    // past it.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(AText[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. The bytes C0 AF decode to
    // 0x2F, which is below 0x80 and so fails.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      hex4(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // JSON escapes hold 16 bits, so higher characters become a surrogate pair. U+1F600 leaves
      // 0xF600, which gives d83d and de00.
      unsigned v = cp - 0x10000;
      hex4(0xD800 + (v >> 10));
      hex4(0xDC00 + (v & 0x3FF));
    } else {
      hex4(cp);
    }
    i += len;
  }
  AOut += '"';
}

// A template so that json and ordered_json share it; members come out in the container's own
// order. It calls itself once per nesting level.
template <class J>
void AppendAscii(std::string& AOut, const J& AValue) {
  switch (AValue.type()) {
    case J::value_t::object: {
      AOut += '{';
      bool first = true;
      for (auto it = AValue.begin(); it != AValue.end(); ++it) {
        if (!first) AOut += ',';
        first = false;
        AppendEscaped(AOut, it.key());
        AOut += ':';
        AppendAscii(AOut, it.value());
      }
      AOut += '}';
      break;
    }
    case J::value_t::array: {
      AOut += '[';
      bool first = true;
      for (const auto& v : AValue) {
        if (!first) AOut += ',';
        first = false;
        AppendAscii(AOut, v);
      }
      AOut += ']';
      break;
    }
    case J::value_t::string:
      AppendEscaped(AOut, AValue.template get_ref<const std::string&>());
      break;
    // Numbers, booleans and null are ASCII already, so dump() serves for them.
    default:
      AOut += AValue.dump();
  }
}

}  // namespace

std::string AsciiJson(const ordered_json& AValue) {
  std::string out;
  AppendAscii(out, AValue);
  return out;
}

std::string AsciiJson(const json& AValue) {
  std::string out;
  AppendAscii(out, AValue);
  return out;
}

// Deletes leftovers of interrupted writes, such as config.json.<guid>.tmp, and returns how many.
// Copies made by KeepBadCopy stay, as their names do not end in .tmp. A folder that cannot be
// opened gives 0.
int RemoveStaleSideFiles(const fs::path& AFolder) {
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(AFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t mark = name.find(".json.");
    if (mark == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const auto written = it->last_write_time(fileEc);
    // A younger file may belong to a write still going on in another process.
    if (fileEc || now - written < std::chrono::minutes(1)) continue;
    if (fs::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

// Modification time in nanoseconds; 0 stands for a file that cannot be examined.
long long FileStamp(const fs::path& APath) {
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace qv
