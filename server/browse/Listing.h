#pragma once

// What a folder listing shows and in which order: the listings themselves
// (Listing.cpp), and the pieces they are made of, kept apart so that
// benchmarks and tests reach them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/DataFile.h"
#include "core/Types.h"
#include "server/browse/ListingOrder.h"
#include "server/http/Context.h"

namespace qv {

// One page of a share's folder for /api/list (errors travel inside the
// object, "ok" false). AShowHidden: the caller is the administrator.
ordered_json BuildListing(const TShare& AShare, const std::string& ARelative, const std::string& ASearch,
                          std::int32_t APage, std::int32_t APageSize, bool AShowHidden,
                          const TListingOrder& AOrder = {});
// The shares the session may see, for /api/portal/list.
ordered_json BuildShareList(const TSession& ASession);

class TShareLens;

// Entries a folder's probe for listed files looks at, halved at each level down.
inline constexpr int kListedFilesBudget = 4000;
// The page size used when a request asks for less than one entry per page.
inline constexpr std::int32_t kFallbackPageSize = 50;

// Every file is listed; with AHideUnknown (the hideUnknownTypes setting) only
// one of a known kind or type (a direct link still reaches the others).
bool IsListedFile(std::string_view AFileName, bool AHideUnknown);

// AFolder holds, at any depth, a file that IsListedFile accepts and ALens
// lets through, looking at about ABudget entries. A path that is no folder
// gives false. AFolderReal: as for TShareLens::List.
bool FolderHasListedFiles(const std::string& AFolder, int ABudget, const TShareLens& ALens,
                          const std::string& AFolderReal = "", bool AHideUnknown = false);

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
