// The rules behind folder listings: which files count, the probe of a folder
// for listed files, the sort key, the name search and the paging window.

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

#include "core/Mime.h"
#include "core/PathGuard.h"
#include "core/ShareLens.h"
#include "server/browse/Listing.h"
#include "server/browse/ListingDir.h"
#include "server/http/Range.h"

namespace qv {

namespace {

// Code points of a name. A byte that is not part of valid UTF-8 (names on
// Linux are bytes) becomes U+DC00 + byte, which matches no real character.
std::u32string DecodeUtf8(std::string_view AText) {
  std::u32string out;
  out.reserve(AText.size());
  const size_t n = AText.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(AText[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(AText[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                 cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
    if (!ok) {
      out += static_cast<char32_t>(0xDC00 + c);
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

// The C.UTF-8 locale carries the full Unicode case tables and is part of
// glibc itself, so it is there whatever locales the system has generated.
locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t UpperChar(char32_t ACode, locale_t ALocale) {
  if (ACode < 0x80) return (ACode >= 'a' && ACode <= 'z') ? ACode - 32 : ACode;
  if (!ALocale || (ACode >= 0xD800 && ACode <= 0xDFFF)) return ACode;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(ACode), ALocale));
}

std::u32string UpperText(std::string_view AText) {
  std::u32string text = DecodeUtf8(AText);
  const locale_t locale = UnicodeLocale();
  for (char32_t& c : text) c = UpperChar(c, locale);
  return text;
}

}  // namespace

bool IsListedFile(std::string_view AFileName, bool AHideUnknown) {
  if (!AHideUnknown) return true;
  // The type first: most names have one, and it is the cheaper test of the two.
  return MimeTypeOf(AFileName) != "application/octet-stream" || FileClassOf(AFileName) != fcOther;
}

bool FolderHasListedFiles(const std::string& AFolder, int ABudget, const TShareLens& ALens,
                          const std::string& AFolderReal, bool AHideUnknown) {
  TDirReader dir(AFolder);
  if (!dir.IsOpen()) return false;
  std::vector<std::pair<std::string, std::string>> subfolders;  // path, real path
  int budget = ABudget;
  while (budget > 0) {
    const dirent* entry = dir.Next();
    if (!entry) break;
    if (TShareLens::IsDotName(entry->d_name)) continue;
    const std::string path = AFolder + "/" + entry->d_name;
    const bool link = dir.IsLink(*entry);
    const std::string real = TShareLens::RealOf(path, link, AFolderReal);
    if (!ALens.Sees(path, link, real)) continue;
    --budget;
    switch (dir.KindOf(*entry)) {
      case TNodeKind::nkFolder:
        subfolders.emplace_back(path, real);
        break;
      case TNodeKind::nkFile:
        if (IsListedFile(entry->d_name, AHideUnknown)) return true;
        break;
      case TNodeKind::nkOther:
        break;
    }
  }
  // Each subfolder gets half of what is left here; what it spends is not
  // taken from this folder's budget, and the halving bounds the depth.
  for (const auto& [path, real] : subfolders) {
    if (budget <= 0) break;
    if (FolderHasListedFiles(path, budget / 2, ALens, real, AHideUnknown)) return true;
  }
  return false;
}

std::u16string ListingSortKey(std::string_view AName) {
  std::u16string key;
  key.reserve(AName.size());
  for (char32_t c : DecodeUtf8(AName)) {
    if (c >= 'a' && c <= 'z') {
      key += static_cast<char16_t>(c - 32);
    } else if (c < 0x10000) {
      key += static_cast<char16_t>(c);
    } else {
      const char32_t v = c - 0x10000;
      key += static_cast<char16_t>(0xD800 + (v >> 10));
      key += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return key;
}

TNameSearch::TNameSearch(std::string_view AText) : FNeedle(UpperText(AText)) {}

bool TNameSearch::Matches(std::string_view AName) const {
  return FNeedle.empty() || UpperText(AName).find(FNeedle) != std::u32string::npos;
}

std::string EncodeUrlPath(const std::string& APath) {
  // PercentEncode leaves "+" alone; a thumbnail path must not, or a plus in a
  // file name would come back as a blank from form-style decoders.
  const std::string encoded = PercentEncode(APath);
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '+')
      out += "%2B";
    else
      out += c;
  }
  return out;
}

TPageWindow PageWindow(std::int32_t ATotal, std::int32_t APage, std::int32_t APageSize) {
  const std::int32_t size = APageSize < 1 ? kFallbackPageSize : APageSize;
  const std::int32_t total = std::max<std::int32_t>(ATotal, 0);
  // Division first: total + size - 1 would overflow for a huge page size.
  TPageWindow w;
  w.Pages = std::max<std::int32_t>(1, total / size + (total % size != 0 ? 1 : 0));
  w.Page = std::clamp<std::int32_t>(APage, 1, w.Pages);
  const std::int64_t first = static_cast<std::int64_t>(size) * (w.Page - 1);
  const std::int64_t last = std::min<std::int64_t>(total - 1, static_cast<std::int64_t>(size) * w.Page - 1);
  w.First = static_cast<std::int32_t>(first);
  w.Last = static_cast<std::int32_t>(last);
  return w;
}

}  // namespace qv
