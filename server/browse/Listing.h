#pragma once

// What a folder listing shows and in which order. The listings themselves are
// TFileServer::BuildListing and BuildShareList (Listing.cpp); these are the
// pieces they are made of, kept apart so that benchmarks and tests reach them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct TWalkRules;

// Entries a folder's probe for listed files looks at, halved at each level down.
inline constexpr int kListedFilesBudget = 4000;
// The page size used when a request asks for less than one entry per page.
inline constexpr std::int32_t kFallbackPageSize = 50;

// A file of a known kind or type; files of unknown type stay out of listings
// (a direct link still reaches them).
bool IsListedFile(std::string_view AFileName);

// AFolder holds, at any depth, a visible file that IsListedFile accepts,
// looking at about ABudget entries. A path that is no folder gives false.
// ARules (may be null): links and paths the visitor must not reach are skipped.
bool FolderHasListedFiles(const std::string& AFolder, int ABudget, const TWalkRules* ARules = nullptr);

// Sort key of a name: its UTF-16 code units, ASCII a-z as their capitals.
// Keys compare as the listing sorts: unit by unit, a prefix first.
std::u16string ListingSortKey(std::string_view AName);

// Case-insensitive "contains" with full Unicode upper-casing (Cyrillic too).
class TNameSearch {
 public:
  explicit TNameSearch(std::string_view AText);
  bool Empty() const { return FNeedle.empty(); }
  bool Matches(std::string_view AName) const;

 private:
  std::u32string FNeedle;
};

// URL path encoding of thumbnail links: as PercentEncode, and "+" too.
std::string EncodeUrlPath(const std::string& APath);

// One page of a listing of ATotal entries, in 32-bit integers as the client
// sends them: Page clamped to 1..Pages; entries First..Last (Last < First when
// there are none).
struct TPageWindow {
  std::int32_t Page = 1;
  std::int32_t Pages = 1;
  std::int32_t First = 0;
  std::int32_t Last = -1;
};
TPageWindow PageWindow(std::int32_t ATotal, std::int32_t APage, std::int32_t APageSize);

}  // namespace qv
