// Natural order of names by ICU collation, for listings sorted on request.

#include "server/browse/ListingOrder.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace qv {

namespace {

// Turns names into byte strings whose plain comparison gives natural order, and parses the sort
// words of a request. NaturalSortKey borrows the calling thread's collator, opened on first use
// and closed when the thread ends. Without a collator it falls back to the raw name.
struct TCollatorClose {
  void operator()(UCollator* ACollator) const { ucol_close(ACollator); }
};
using TCollator = std::unique_ptr<UCollator, TCollatorClose>;

TCollator OpenCollator() {
  UErrorCode status = U_ZERO_ERROR;
  TCollator collator(ucol_open("ru", &status));
  if (U_FAILURE(status)) return nullptr;
  ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  return collator;
}

// A collator is not safe to share between threads; each request thread keeps one.
UCollator* ThreadCollator() {
  // A failed open is kept as null, so that thread does not try again.
  thread_local TCollator collator = OpenCollator();
  return collator.get();
}

}  // namespace

TListingOrder ListingOrderFromQuery(std::string_view ASort, std::string_view AOrder) {
  TListingOrder order;
  if (ASort == "name")
    order.Sort = TListingSort::lsName;
  else if (ASort == "mtime")
    order.Sort = TListingSort::lsMTime;
  else if (ASort == "size")
    order.Sort = TListingSort::lsSize;
  // Set even when the sort stays lsDefault; BuildListing then ignores it.
  order.Descending = AOrder == "desc";
  return order;
}

std::string NaturalSortKey(std::string_view AName) {
  UCollator* collator = ThreadCollator();
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes; one more leaves room for the terminator.
  std::vector<UChar> text(AName.size() + 1);
  int32_t length = 0;
  u_strFromUTF8Lenient(text.data(), static_cast<int32_t>(text.size()), &length, AName.data(),
                       static_cast<int32_t>(AName.size()), &status);
  if (!collator || U_FAILURE(status)) return std::string(AName);
  std::string key(static_cast<std::size_t>(length) * 4 + 16, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(key.data());
  int32_t needed = ucol_getSortKey(collator, text.data(), length, bytes, static_cast<int32_t>(key.size()));
  // ICU returns the full length needed even when the buffer is too small, so one retry suffices;
  // "img2" starts with 4 * 4 + 16 = 32 bytes.
  if (needed > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(needed));
    bytes = reinterpret_cast<uint8_t*>(key.data());
    needed = ucol_getSortKey(collator, text.data(), length, bytes, needed);
  }
  key.resize(needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);  // without the final zero
  return key;
}

}  // namespace qv
