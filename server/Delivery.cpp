// The file answer: one byte range, the per-address limit, the headers, and the
// body streamed from disk through the throttled range stream.

#include "server/Delivery.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "core/Types.h"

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

}  // namespace

TByteRange ParseByteRange(const std::string& ARangeHeader, std::int64_t ASize) {
  TByteRange r;
  r.Start = 0;
  r.End = ASize - 1;
  const std::string header = Trim(ARangeHeader);
  if (header.size() >= 6 && SameTextAscii(header.substr(0, 6), "bytes=")) {
    std::string spec = header.substr(6);
    if (auto comma = spec.find(','); comma != std::string::npos) spec.resize(comma);
    if (auto dash = spec.find('-'); dash != std::string::npos) {
      std::int64_t value = 0;
      if (dash == 0) {
        const std::int64_t suffix = ReadInt64(spec.substr(1), value) ? value : 0;
        if (suffix > 0) r.Start = suffix >= ASize ? 0 : ASize - suffix;
      } else {
        r.Start = ReadInt64(spec.substr(0, dash), value) ? value : 0;
        if (dash + 1 < spec.size()) r.End = ReadInt64(spec.substr(dash + 1), value) ? value : ASize - 1;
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

}  // namespace qv
