/*
 * Pins how file names map to MIME types, file classes and playability, and how sizes are turned
 * into text. The name checks run from one table, so the three lookups are compared for the same
 * name and cannot drift apart unnoticed. Size formatting is tested first with an explicit decimal
 * separator, which keeps the results independent of the machine, and then with the separator of
 * the user's locale.
 */
#include <gtest/gtest.h>

#include <locale>
#include <string>

#include "core/Mime.h"

using namespace qv;

namespace {

struct TNameCase {
  const char* Name;
  const char* Mime;
  TFileClass Class;
  // Narrower than the class: movie.mkv and movie.avi are fcVideo and still not playable.
  bool Playable;
};

// Letter case is ignored and the last extension counts, so archive.tar.gz is typed by .gz. README
// and Makefile are text by their whole name, but only as the last segment: README/data is unknown.
// The class does not follow from the MIME type alone: app.js carries a charset and is fcOther,
// while feed.xml is fcText.
const TNameCase kNameCases[] = {
    {"PHOTO.JPG", "image/jpeg", fcImage, false},
    {"archive.tar.gz", "application/gzip", fcArchive, false},
    {"README", "text/plain; charset=utf-8", fcText, false},
    {"Makefile", "text/plain; charset=utf-8", fcText, false},
    {"data", "application/octet-stream", fcOther, false},
    {"ends.with.dot.", "application/octet-stream", fcOther, false},
    {"", "application/octet-stream", fcOther, false},
    {"dir.jpg/README", "text/plain; charset=utf-8", fcText, false},
    {"README/data", "application/octet-stream", fcOther, false},
    {"dir.txt\\noext", "application/octet-stream", fcOther, false},
    {"some/dir/Clip.MOV", "video/quicktime", fcVideo, true},
    {"movie.mkv", "video/x-matroska", fcVideo, false},
    {"movie.avi", "video/x-msvideo", fcVideo, false},
    {"film.m4v", "video/mp4", fcVideo, true},
    {"data.json", "application/json; charset=utf-8", fcText, false},
    {"feed.xml", "application/xml; charset=utf-8", fcText, false},
    {"notes.md", "text/markdown; charset=utf-8", fcText, false},
    {"table.csv", "text/csv; charset=utf-8", fcText, false},
    {"page.HTM", "text/html; charset=utf-8", fcText, false},
    {"app.js", "application/javascript; charset=utf-8", fcOther, false},
    {"logo.svg", "image/svg+xml", fcImage, false},
    {"pic.avif", "image/avif", fcImage, false},
    {"IMG_0001.HEIC", "image/heic", fcImage, false},
    {"photo.heif", "image/heif", fcImage, false},
    {"pack.7z", "application/x-7z-compressed", fcArchive, false},
    {"pack.rar", "application/vnd.rar", fcArchive, false},
    {"pack.tar", "application/x-tar", fcArchive, false},
    {"book.pdf", "application/pdf", fcPdf, false},
    {"sound.wav", "audio/wav", fcAudio, true},
    {"song.opus", "audio/opus", fcAudio, true},
    {"song.oga", "audio/ogg", fcAudio, true},
    {"song.Flac", "audio/flac", fcAudio, true},
    // The table names .exe: the system database may not make it a program type.
    {"setup.exe", "application/octet-stream", fcOther, false},
    {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", fcOther,
     false},
    {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", fcOther, false},
    {"unknown.qqq", "application/octet-stream", fcOther, false},
};

}  // namespace

TEST(Mime, ClassifiesByLastExtensionOfLastSegment) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MimeTypeOf(c.Name), c.Mime);
    EXPECT_EQ(FileClassOf(c.Name), c.Class);
    EXPECT_EQ(IsPlayableMedia(c.Name), c.Playable);
  }
}

TEST(Mime, EveryPlayableExtensionIsAudioOrVideo) {
  // The list is kept by hand, so a newly playable extension has to be added here to be covered.
  for (const char* ext : {".mp4", ".m4v", ".webm", ".ogv", ".mov", ".mp3", ".m4a", ".aac", ".wav", ".ogg",
                          ".oga", ".opus", ".flac"}) {
    SCOPED_TRACE(ext);
    const std::string name = std::string("x") + ext;
    EXPECT_TRUE(IsPlayableMedia(name));
    const auto cls = FileClassOf(name);
    EXPECT_TRUE(cls == fcAudio || cls == fcVideo);
  }
}

TEST(Mime, ClassNamesAndOutOfRange) {
  // Plain numbers and not the enum constants, which ties each name to its value and lets 7 and -1
  // be passed; both fall back to "other".
  const std::pair<int, const char*> cases[] = {{0, "other"},   {1, "image"}, {2, "audio"},
                                               {3, "video"},   {4, "text"},  {5, "pdf"},
                                               {6, "archive"}, {7, "other"}, {-1, "other"}};
  for (const auto& [cls, name] : cases) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FileClassName(cls), name);
  }
}

TEST(Mime, FormatSizeUnitsAndRounding) {
  // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, shown as 1024,0. ТБ is the
  // largest unit, so 5 * 1024^5 bytes stay 5120,0 ТБ. The LL keeps the products from overflowing
  // int.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1,0 КБ"},
      {1536, "1,5 КБ"},
      {1024 * 1024 - 1, "1024,0 КБ"},  // rounds up without moving to the next unit
      {5LL * 1024 * 1024 * 1024, "5,0 ГБ"},
      {5LL * 1024 * 1024 * 1024 * 1024 * 1024, "5120,0 ТБ"},
  };
  for (const auto& [size, text] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(FormatSize(size, ','), text);
  }
  EXPECT_EQ(FormatSize(1536, '.'), "1.5 КБ");
}

TEST(Mime, FormatSizeUsesTheUserLocaleSeparator) {
  // std::locale("") throws when the environment names a locale that is not installed; the dot then
  // stays as the expected fallback.
  char expected = '.';
  try {
    expected = std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(LocaleDecimalSeparator(), expected);
  EXPECT_EQ(FormatSize(1536), std::string("1") + expected + "5 КБ");
}
