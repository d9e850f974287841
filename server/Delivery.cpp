// The file answer as a value: what the writer (AnswerWriter.cpp) sends, and
// the pieces of a file answer that need no connection.

#include "server/Delivery.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/Stats.h"
#include "core/Text.h"
#include "server/Server.h"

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
  // Text such as 12a fails here though AValue already holds 12, so callers must check the result
  // before using the value.
  return ec == std::errc() && ptr == last;
}

bool IsHexDigit(char AChar) {
  return std::isxdigit(static_cast<unsigned char>(AChar)) != 0;
}

constexpr const char* kEndedEarly = "файл прочитан не полностью";

std::string LastComponent(const std::string& APath) {
  return std::filesystem::path(APath).filename().string();
}

}  // namespace

void TProgressSink::Progress(std::int64_t ABytes) const {
  Stats().AddBytes(FConnId, ABytes);
}

TByteRange ParseByteRange(const std::string& ARangeHeader, std::int64_t ASize) {
  TByteRange r;
  r.Start = 0;
  // Both ends are inclusive: 1000 bytes run from 0 to 999. An empty file gives End -1, so a bytes=
  // request on it is unsatisfiable, while a request without the header passes.
  r.End = ASize - 1;
  const std::string header = Trim(ARangeHeader);
  if (StartsWithNoCase(header, "bytes=")) {
    std::string item = header.substr(6);
    // Of several ranges just the first is served: 0-9,20-29 gives bytes 0 to 9.
    if (auto comma = item.find(','); comma != std::string::npos) item.resize(comma);
    if (auto dash = item.find('-'); dash != std::string::npos) {
      std::int64_t value = 0;
      if (dash == 0) {
        const std::int64_t suffix = ReadInt64(item.substr(1), value) ? value : 0;
        // Suffix form, counted from the end: -100 of 1000 bytes starts at 900, and -5000 covers
        // the whole file.
        if (suffix > 0) r.Start = suffix >= ASize ? 0 : ASize - suffix;
      } else {
        r.Start = ReadInt64(item.substr(0, dash), value) ? value : 0;
        if (dash + 1 < item.size()) r.End = ReadInt64(item.substr(dash + 1), value) ? value : ASize - 1;
      }
    }
    // 900-5000 of 1000 bytes is cut to 900-999.
    if (r.End > ASize - 1) r.End = ASize - 1;
    if (r.Start < 0 || r.Start > r.End || r.Start >= ASize) {
      r.Satisfiable = false;
      return r;
    }
  }
  // A range that covers the whole file, such as 0-, is not marked partial.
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
    // An escape already present is copied as it is, so %20 does not become %2520; a lone percent
    // sign, as in 100%, becomes %25.
    if (c == '%' && i + 2 < AText.size() && IsHexDigit(AText[i + 1]) && IsHexDigit(AText[i + 2])) {
      out.append(AText, i, 3);
      i += 2;
      continue;
    }
    // Works on bytes, so each byte of a multi-byte UTF-8 character gets its own escape; slash,
    // question mark and ampersand pass unchanged.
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

void TFileServer::ServeFile(TRequestContext& ACtx, const std::string& AFilePath, const std::string& AToken,
                            bool AInline, const std::string& ADownloadName, const struct stat* AKnown,
                            TFd AOpened) {
  struct stat st {};
  if (AKnown)
    st = *AKnown;
  else if (::stat(AFilePath.c_str(), &st) != 0)
    st.st_mode = 0;
  // A failed stat left the mode at 0, so a missing file, like a folder, ends in 503.
  if (!S_ISREG(st.st_mode)) {
    SendError(ACtx, 503, "Файл недоступен для чтения");
    return;
  }
  TDownload file;
  file.Resource = LastComponent(AFilePath);
  const std::string trimmed = Trim(ADownloadName);
  file.Name = trimmed.empty() ? file.Resource : trimmed;
  file.Inline = AInline;
  file.Token = AToken;
  file.EndedEarly = kEndedEarly;
  file.Path = AFilePath;
  // The descriptor's ownership moves into the download; nothing is sent here, the context just
  // receives the description.
  file.File = std::move(AOpened);
  file.Size = st.st_size;
  file.MTime = st.st_mtime;
  ACtx.SetDownload(std::move(file));
}

}  // namespace qv
