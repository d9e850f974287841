/*
 * Turns request paths into parts and back, compares prefixes and formats HTTP dates. The functions
 * share no mutable state, so calls need no order. SplitPath keeps empty parts so that positions
 * stay meaningful, while JoinPathParts drops them, so a round trip normalises repeated and outer
 * slashes.
 */
#include "core/Text.h"

#include <chrono>
#include <cstdio>

namespace qv {

namespace {

// Independent of the locale; bytes outside A-Z, UTF-8 ones included, pass unchanged.
char LowerAsciiChar(char AChar) {
  return AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar - 'A' + 'a') : AChar;
}

}  // namespace

bool StartsWithNoCase(std::string_view AText, std::string_view APrefix) {
  if (AText.size() < APrefix.size()) return false;
  for (std::size_t i = 0; i < APrefix.size(); ++i)
    if (LowerAsciiChar(AText[i]) != LowerAsciiChar(APrefix[i])) return false;
  return true;
}

std::vector<std::string> SplitPath(std::string_view APath) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    const std::size_t slash = APath.find('/', from);
    // The text after the last slash is added before returning, so even an empty path gives one
    // empty part.
    parts.emplace_back(
        APath.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return parts;
    from = slash + 1;
  }
}

std::string JoinPathParts(const std::vector<std::string>& AParts, std::size_t AFirst) {
  std::string joined;
  for (std::size_t i = AFirst; i < AParts.size(); ++i) {
    if (AParts[i].empty()) continue;
    // Testing the result, not the index, avoids a leading slash when the first parts are empty.
    if (!joined.empty()) joined += '/';
    joined += AParts[i];
  }
  return joined;
}

// Counted from the calendar, not with gmtime_r: that takes the time zone lock
// on every file sent.
std::string HttpDate(std::time_t AWhen) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds when{seconds(AWhen)};
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: -1 gives 31 Dec
  // 1969, 23:59:59.
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(when - day);
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) {
    // Years the fixed layout cannot hold keep the C library's form.
    std::tm tm{};
    gmtime_r(&AWhen, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  auto put = [&out](std::size_t AAt, unsigned AValue, int ADigits) {
    // Fills from the right with leading zeros: 7 in two digits gives "07". Higher digits would be
    // dropped, hence the year check above.
    for (int i = ADigits - 1; i >= 0; --i, AValue /= 10) out[AAt + i] = static_cast<char>('0' + AValue % 10);
  };
  out.replace(0, 3, kDays[weekday(day).c_encoding()]);
  put(5, static_cast<unsigned>(date.day()), 2);
  out.replace(8, 3, kMonths[static_cast<unsigned>(date.month()) - 1]);
  put(12, static_cast<unsigned>(y), 4);
  put(17, static_cast<unsigned>(time.hours().count()), 2);
  put(20, static_cast<unsigned>(time.minutes().count()), 2);
  put(23, static_cast<unsigned>(time.seconds().count()), 2);
  return out;
}

}  // namespace qv
