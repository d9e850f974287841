#pragma once

// Pieces of the file answer that need no connection: the single byte range
// taken from a Range header and the percent-encoding of file names.

#include <cstdint>
#include <string>

namespace qv {

struct TByteRange {
  // False: answer 416 with Content-Range "bytes */<size>".
  bool Satisfiable = true;
  std::int64_t Start = 0;
  // Last byte, inclusive; -1 for an empty file.
  std::int64_t End = -1;
  // True when the answer is 206 (a Range that does not cover the whole file).
  bool Partial = false;

  std::int64_t Length() const { return Satisfiable && End >= Start ? End - Start + 1 : 0; }
};

// Reports the chunks of one transfer to the statistics (AddBytes).
class TProgressSink {
 public:
  explicit TProgressSink(std::int64_t AConnId) : FConnId(AConnId) {}
  void Progress(std::int64_t ABytes) const;

 private:
  std::int64_t FConnId;
};

// Only the first range of a "bytes=" header is served; other units and
// malformed numbers fall back to the whole file as described for the header.
TByteRange ParseByteRange(const std::string& ARangeHeader, std::int64_t ASize);

// Characters at or below U+0020, at or above U+0080 and * < > # % " { } | \ ^ [ ] `
// become %XX of their UTF-8 bytes; a "%" already followed by two hex digits stays.
std::string PercentEncode(const std::string& AText);

}  // namespace qv
