// Text decoding for the inline text view.

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/Types.h"
#include "media/Meta.h"

namespace qv {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Everything leaves here as valid UTF-8 (it is answered as charset=utf-8), so a
// unit iconv cannot take becomes U+FFFD instead of failing the whole text.
std::string ConvertToUtf8(const char* ACharset, const char* AData, std::size_t ACount, std::size_t AUnit) {
  iconv_t cd = iconv_open("UTF-8", ACharset);
  // Failure is (iconv_t)-1, not null, so it must be caught before the guard takes the descriptor
  // and later closes it.
  if (cd == reinterpret_cast<iconv_t>(-1)) throw EFileServerError(std::string("iconv: ") + ACharset);
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  // At most three output bytes per input byte, replacements included.
  std::string out(ACount * 3 + 4, '\0');
  char* in = const_cast<char*>(AData);
  std::size_t inLeft = ACount;
  char* outPos = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    // iconv advances both pointers and both counts up to the unit it stopped at, so the next pass
    // resumes there. For "a", FF, "b" as UTF-8 the passes write 1, 3 and 1 bytes, and 5 of the 13
    // reserved remain after the resize.
    if (iconv(cd, &in, &inLeft, &outPos, &outLeft) != static_cast<std::size_t>(-1)) break;
    const int err = errno;
    if (err != EILSEQ && err != EINVAL) throw EFileServerError("iconv failed");
    std::memcpy(outPos, kReplacement, 3);
    outPos += 3;
    outLeft -= 3;
    if (err == EINVAL) break;  // incomplete unit at the end
    // UTF-16 must move by two bytes, or all later units would be read out of step.
    const std::size_t skip = std::min(AUnit, inLeft);
    in += skip;
    inLeft -= skip;
  }
  out.resize(out.size() - outLeft);
  return out;
}

std::string ReadHead(const std::string& AFileName, long long ALimit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(AFileName, ec);
  if (ec) throw EFileServerError("Cannot read " + AFileName);
  std::size_t count = static_cast<std::size_t>(size);
  if (ALimit > 0 && static_cast<unsigned long long>(ALimit) < size) count = static_cast<std::size_t>(ALimit);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(AFileName.c_str(), "rb"), std::fclose);
  if (!file) throw EFileServerError("Cannot open " + AFileName);
  std::string bytes(count, '\0');
  const std::size_t got = std::fread(bytes.data(), 1, count, file.get());
  // A short read without a stream error is just the end of the file.
  if (got < count && std::ferror(file.get())) throw EFileServerError("Cannot read " + AFileName);
  bytes.resize(got);  // the file may have shrunk since its size was taken
  return bytes;
}

bool StartsWith(const std::string& AText, const char* APrefix, std::size_t ALength) {
  return AText.size() >= ALength && std::memcmp(AText.data(), APrefix, ALength) == 0;
}

}  // namespace

// Checks the shape of sequences, not their values: the overlong pair C0 80 passes. ReadTextFile
// still sends accepted text through ConvertToUtf8, which replaces such bytes.
bool IsValidUtf8(const unsigned char* AData, std::size_t ACount) {
  std::size_t i = 0;
  while (i < ACount) {
    const unsigned char b = AData[i];
    std::size_t follow;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      follow = 1;
    } else if ((b & 0xF0) == 0xE0) {
      follow = 2;
    } else if ((b & 0xF8) == 0xF0) {
      follow = 3;
    } else {
      return false;
    }
    // With E2 82 as the last two bytes, follow is 2 and 0 + 2 >= 2, so a character split by the
    // limit does not turn UTF-8 text into a code page guess.
    if (i + follow >= ACount) return true;  // cut off by the byte limit
    for (std::size_t k = 1; k <= follow; ++k)
      if ((AData[i + k] & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

int CyrillicScore(const unsigned char* AData, std::size_t ACount, int ACodePage) {
  int score = 0;
  for (std::size_t i = 0; i < ACount; ++i) {
    const unsigned char b = AData[i];
    if (b < 0x80) continue;
    bool letter;
    // In 866 the range B0 to DF is mostly box drawing, between two runs of letters; in 1251 the
    // letters fill C0 to FF, with A8 and B8 for Ё and ё.
    if (ACodePage == 866)
      letter = b <= 0xAF || (b >= 0xE0 && b <= 0xF1);
    else
      letter = b >= 0xC0 || b == 0xA8 || b == 0xB8;
    score += letter ? 1 : -1;
  }
  return score;
}

std::string ReadTextFile(const std::string& AFileName, long long ALimit, std::string& AEncoding) {
  AEncoding.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(AFileName, ec)) return "";
  const std::string bytes = ReadHead(AFileName, ALimit);
  if (bytes.empty()) return "";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Byte-order marks go first: FF and FE are not valid UTF-8 and would otherwise end in the code
  // page guess. The mark counts towards ALimit but is not converted.
  if (StartsWith(bytes, "\xEF\xBB\xBF", 3)) {
    AEncoding = kEncodingUtf8;
    return ConvertToUtf8("UTF-8", bytes.data() + 3, bytes.size() - 3, 1);
  }
  if (StartsWith(bytes, "\xFF\xFE", 2)) {
    AEncoding = kEncodingUtf16Le;
    return ConvertToUtf8("UTF-16LE", bytes.data() + 2, bytes.size() - 2, 2);
  }
  if (StartsWith(bytes, "\xFE\xFF", 2)) {
    AEncoding = kEncodingUtf16Be;
    return ConvertToUtf8("UTF-16BE", bytes.data() + 2, bytes.size() - 2, 2);
  }
  if (IsValidUtf8(data, bytes.size())) {
    AEncoding = kEncodingUtf8;
    return ConvertToUtf8("UTF-8", bytes.data(), bytes.size(), 1);
  }
  // "Привет" stored in 866 (8F E0 A8 A2 A5 E2) scores 0 as 1251 and 6 as 866, so 866 wins. A tie
  // goes to 1251.
  if (CyrillicScore(data, bytes.size(), 1251) < CyrillicScore(data, bytes.size(), 866)) {
    AEncoding = kEncodingCp866;
    return ConvertToUtf8("CP866", bytes.data(), bytes.size(), 1);
  }
  AEncoding = kEncodingCp1251;
  return ConvertToUtf8("CP1251", bytes.data(), bytes.size(), 1);
}

}  // namespace qv
