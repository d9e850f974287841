#include "core/Mime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <locale>
#include <sstream>
#include <unordered_map>

#include "core/Types.h"

namespace qv {

namespace {

struct TMimeEntry {
  std::string_view Ext;
  std::string_view Type;
};

// The only extension table; a constant, so request threads read it without a lock.
constexpr std::array<TMimeEntry, 48> kMimeTable{{
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".ini", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".opus", "audio/opus"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".zip", "application/zip"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".gz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".exe", "application/octet-stream"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

constexpr std::string_view kDefaultType = "application/octet-stream";

constexpr std::array<std::string_view, 13> kPlayable{".mp4", ".m4v", ".webm", ".ogv", ".mov",  ".mp3", ".m4a",
                                                     ".aac", ".wav", ".ogg",  ".oga", ".opus", ".flac"};

constexpr std::array<std::string_view, 5> kArchives{".zip", ".7z", ".rar", ".gz", ".tar"};

constexpr std::array<const char*, 5> kUnits{"Б", "КБ", "МБ", "ГБ", "ТБ"};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Source code, scripts and plain-text formats that the system database calls
// something else (or nothing): sent as plain text so they open in the text
// viewer and never run in the browser.
constexpr std::array<std::string_view, 44> kSourceText{
    ".py",   ".sh",    ".bash",       ".zsh",    ".c",    ".h",    ".cc",  ".cpp",  ".cxx",
    ".hpp",  ".hh",    ".cs",         ".java",   ".kt",   ".go",   ".rs",  ".rb",   ".php",
    ".pl",   ".lua",   ".swift",      ".jsx",    ".tsx",  ".yaml", ".yml", ".toml", ".sql",
    ".bat",  ".cmd",   ".ps1",        ".cmake",  ".conf", ".cfg",  ".srt", ".nfo",  ".cue",
    ".diff", ".patch", ".properties", ".gradle", ".tex",  ".m3u",  ".fb2", ".reg"};

// Extension-less names that are plain text by convention (compared without
// regard to ASCII case).
constexpr std::array<std::string_view, 16> kWellKnownText{
    "readme",  "license", "licence", "copying",  "authors",    "changelog",   "changes", "news",
    "install", "todo",    "notice",  "makefile", "dockerfile", "vagrantfile", "gemfile", "procfile"};

// Extensions whose system type would be wrong here.
constexpr std::array<TMimeEntry, 2> kOverrides{{{".ts", "video/mp2t"}, {".m2ts", "video/mp2t"}}};

constexpr const char* kSystemMimeTypes = "/etc/mime.types";

// Types a browser would run as a page or script; a type the system database
// suggests for an extension not in the table is never one of them.
bool IsActiveMarkup(std::string_view AType) {
  return AType.find("html") != std::string_view::npos || AType.ends_with("+xml") ||
         AType == "application/xml" || AType == "text/xml" ||
         AType.find("javascript") != std::string_view::npos ||
         AType.find("ecmascript") != std::string_view::npos;
}

using TTypeMap = std::unordered_map<std::string, std::string>;

// "type ext ext ..." lines; where an extension appears twice a text type wins,
// so that scripts open in the text viewer.
TTypeMap ParseMimeTypes(std::istream& AInput) {
  TTypeMap map;
  std::string line;
  while (std::getline(AInput, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type) || type == kDefaultType) continue;
    if (IsActiveMarkup(type)) type = kPlainText;
    while (words >> ext) {
      auto [it, added] = map.emplace("." + LowerAscii(ext), type);
      if (!added && type.starts_with("text/") && !it->second.starts_with("text/")) it->second = type;
    }
  }
  return map;
}

// Read once, on first use; afterwards only read, so request threads need no lock.
const TTypeMap& SystemTypes() {
  static const TTypeMap map = [] {
    std::ifstream in(kSystemMimeTypes);
    return in ? ParseMimeTypes(in) : TTypeMap{};
  }();
  return map;
}

std::string LastSegment(std::string_view AFileName) {
  const auto slash = AFileName.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? AFileName : AFileName.substr(slash + 1));
}

template <class TList>
bool Contains(const TList& AList, std::string_view AValue) {
  return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

// The described table first (it wins for every extension it names: a program
// stays a plain download), then plain-text sources, then the system database.
std::string_view TypeOfName(std::string_view AFileName, const std::string& AExt) {
  for (const auto& e : kMimeTable)
    if (e.Ext == AExt) return e.Type;
  if (AExt.size() < 2) {
    if (AExt.empty() && Contains(kWellKnownText, LowerAscii(LastSegment(AFileName)))) return kPlainText;
    return kDefaultType;
  }
  for (const auto& e : kOverrides)
    if (e.Ext == AExt) return e.Type;
  if (Contains(kSourceText, AExt)) return kPlainText;
  const TTypeMap& system = SystemTypes();
  const auto it = system.find(AExt);
  return it == system.end() ? kDefaultType : std::string_view(it->second);
}

char QueryLocaleSeparator() {
  try {
    return std::use_facet<std::numpunct<char>>(std::locale("")).decimal_point();
  } catch (const std::exception&) {
    // An unknown locale name in the environment: the classic separator.
    return '.';
  }
}

}  // namespace

std::string ExtensionOf(std::string_view AFileName) {
  const auto slash = AFileName.find_last_of("/\\");
  const auto segment = slash == std::string_view::npos ? AFileName : AFileName.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return {};
  return LowerAscii(std::string(segment.substr(dot)));
}

std::string MimeTypeOf(std::string_view AFileName) {
  return std::string(TypeOfName(AFileName, ExtensionOf(AFileName)));
}

TFileClass FileClassOf(std::string_view AFileName) {
  const auto ext = ExtensionOf(AFileName);
  const auto type = TypeOfName(AFileName, ext);
  if (type.starts_with("image/")) return fcImage;
  if (type.starts_with("audio/")) return fcAudio;
  if (type.starts_with("video/")) return fcVideo;
  if (type == "application/pdf") return fcPdf;
  if (type.starts_with("text/") || ext == ".json" || ext == ".xml") return fcText;
  if (Contains(kArchives, ext)) return fcArchive;
  return fcOther;
}

std::string FileClassName(int AClass) {
  static constexpr std::array<const char*, 7> kNames{"other", "image", "audio",  "video",
                                                     "text",  "pdf",   "archive"};
  if (AClass < 1 || AClass > 6) return kNames[0];
  return kNames[static_cast<std::size_t>(AClass)];
}

bool IsPlayableMedia(std::string_view AFileName) {
  return Contains(kPlayable, ExtensionOf(AFileName));
}

char LocaleDecimalSeparator() {
  static const char separator = QueryLocaleSeparator();
  return separator;
}

std::string FormatSize(std::int64_t ASize) {
  return FormatSize(ASize, LocaleDecimalSeparator());
}

std::string FormatSize(std::int64_t ASize, char ADecimalSeparator) {
  double v = static_cast<double>(ASize);
  std::size_t u = 0;
  while (v >= 1024 && u < kUnits.size() - 1) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return std::to_string(ASize) + " " + kUnits[0];
  // to_chars ignores the process locale, so the separator is exactly the one asked for.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  std::string text(buf, ec == std::errc() ? end : buf);
  std::replace(text.begin(), text.end(), '.', ADecimalSeparator);
  return text + " " + kUnits[u];
}

}  // namespace qv
