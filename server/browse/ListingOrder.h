#pragma once

// Orders of a folder listing that a visitor may choose (/api/list sort=,
// order=). Without them the listing keeps its own order (Listing.h).

#include <string>
#include <string_view>

namespace qv {

enum class TListingSort { lsDefault, lsName, lsMTime, lsSize };

struct TListingOrder {
  TListingSort Sort = TListingSort::lsDefault;
  bool Descending = false;
};

// "name", "mtime" or "size" and "asc" or "desc"; anything else keeps the
// listing's own order (an unknown order alone: ascending).
TListingOrder ListingOrderFromQuery(std::string_view ASort, std::string_view AOrder);

// Collation key for natural order: Russian and English letters as a reader
// expects them (ё beside е, case a late tie-breaker) and runs of digits
// compared as numbers (img2 before img10). Keys compare bytewise.
std::string NaturalSortKey(std::string_view AName);

}  // namespace qv
