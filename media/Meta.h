#pragma once

// Media tags and text decoding for the browser viewer: a fixed set of ten
// captioned tags read through libavformat, and the beginning of a text file
// turned into UTF-8 whatever its encoding (byte-order mark, UTF-8, or one of
// the Cyrillic code pages 866 and 1251).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct TMediaTag {
  std::string Name;   // caption in the reader's language
  std::string Value;  // display text
};

// One row of the tag table: the tag (its caption is the catalogue's
// "tag.<tag>") and the metadata keys that carry it, tried in order. Duration
// and bitrate come from the container, not from keys.
struct TTagDef {
  const char* Tag;
  std::vector<const char*> Keys;
};

const std::vector<TTagDef>& MediaTagDefs();

// The tags with a non-empty value, in table order; empty when the file is
// missing, cannot be opened as media, or anything fails. Never throws.
std::vector<TMediaTag> ReadMediaTags(const std::string& AFileName, std::string_view ALang = "ru");

inline constexpr const char* kEncodingUtf8 = "UTF-8";
inline constexpr const char* kEncodingUtf16Le = "UTF-16LE";
inline constexpr const char* kEncodingUtf16Be = "UTF-16BE";
inline constexpr const char* kEncodingCp866 = "CP866 (DOS)";
inline constexpr const char* kEncodingCp1251 = "Windows-1251";

// Reads at most ALimit bytes (ALimit <= 0: the whole file) and returns them as
// UTF-8; AEncoding names what was detected. A missing or empty file gives ""
// and an empty name. Throws EFileServerError when the file cannot be read.
std::string ReadTextFile(const std::string& AFileName, long long ALimit, std::string& AEncoding);

// True unless a lead or continuation byte is malformed; a sequence cut off by
// the end of the data is accepted.
bool IsValidUtf8(const unsigned char* AData, std::size_t ACount);
// Bytes at or above 0x80: +1 for a Cyrillic letter of the code page (866 or
// 1251), -1 for any other.
int CyrillicScore(const unsigned char* AData, std::size_t ACount, int ACodePage);

}  // namespace qv
