#pragma once

// What the server decides from a file name alone: the Content-Type, the coarse
// class behind listings, icons, thumbnails and share summaries, whether the
// browser player takes the file, and the size text of the desktop window.
// Nothing here opens a file.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum TFileClass : int {
  fcOther = 0,
  fcImage = 1,
  fcAudio = 2,
  fcVideo = 3,
  fcText = 4,
  fcPdf = 5,
  fcArchive = 6
};

// From the last "." of the last path segment to the end, ASCII lower-cased;
// empty when that segment has no dot.
std::string ExtensionOf(std::string_view AFileName);

std::string MimeTypeOf(std::string_view AFileName);
TFileClass FileClassOf(std::string_view AFileName);
// The listing's "cls" value; anything outside 1..6 is "other".
std::string FileClassName(int AClass);
bool IsPlayableMedia(std::string_view AFileName);

// "1023 Б", "1,5 КБ": one decimal above bytes, units up to ТБ. The decimal
// separator is the user's locale's (LC_ALL / LC_NUMERIC / LANG, read once).
std::string FormatSize(std::int64_t ASize);
// The same with a given decimal separator.
std::string FormatSize(std::int64_t ASize, char ADecimalSeparator);
// The separator FormatSize uses: the user's locale's, "." when it has none.
char LocaleDecimalSeparator();

}  // namespace qv
