// The single byte range of a Range header and the percent-encoding of file
// names: the parts of a file answer that need no connection.

#include "server/http/Range.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "core/Stats.h"
#include "core/Text.h"

namespace qv {

namespace {

// A decimal 64-bit integer with an optional sign; nothing else may follow.
bool ReadInt64(const std::string& AText, std::int64_t& AValue) {
  const std::string text = Trim(AText);
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars reads a minus sign but no plus, so the plus is skipped by hand; a lone "+"
  // then fails as empty.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, AValue);
  // Trailing text leaves ptr short of last, and a number beyond 64 bits sets ec, so both are
  // refused.
  return ec == std::errc() && ptr == last;
}

bool IsHexDigit(char AChar) {
  // The cast keeps bytes from 0x80 up from reaching isxdigit as negative values, which is
  // undefined.
  return std::isxdigit(static_cast<unsigned char>(AChar)) != 0;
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
        // Counts from the end: "bytes=-500" of 2000 bytes gives 1500 to 1999. A zero or unreadable
        // suffix keeps the whole file.
        if (suffix > 0) r.Start = suffix >= ASize ? 0 : ASize - suffix;
      } else {
        r.Start = ReadInt64(item.substr(0, dash), value) ? value : 0;
        // With "bytes=500-" End stays at the last byte; an unreadable end falls back to it too.
        if (dash + 1 < item.size()) r.End = ReadInt64(item.substr(dash + 1), value) ? value : ASize - 1;
      }
    }
    // Clamped before the check below. In an empty file End is -1, below Start, so a "bytes="
    // header is unsatisfiable there.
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
    // "%41" is copied as it is, while "%4" at the end becomes "%254".
    if (c == '%' && i + 2 < AText.size() && IsHexDigit(AText[i + 1]) && IsHexDigit(AText[i + 2])) {
      out.append(AText, i, 3);
      i += 2;
      continue;
    }
    // Works byte by byte, so a two-byte C3 A9 becomes "%C3%A9". A NUL is caught by the first test;
    // strchr would match it as the terminator.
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

}  // namespace qv
