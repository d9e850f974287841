#include "core/Text.h"

#include <cstdio>

namespace qv {

namespace {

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
    if (!joined.empty()) joined += '/';
    joined += AParts[i];
  }
  return joined;
}

std::string HttpDate(std::time_t AWhen) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&AWhen, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace qv
