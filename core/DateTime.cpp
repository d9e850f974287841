/*
 * Converts between Unix time and local day numbers by calendar arithmetic, leaving the time zone
 * to the C library. ToDateTime and FromDateTime run opposite ways through a year that starts in
 * March, and Now adds the fraction of a second to a cached ToDateTime result. FormatJsonDateTime
 * goes back through FromDateTime, so its text is rounded to whole seconds.
 */
#include "core/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace qv {

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts a leap day at the year's end. For
  // 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

TDateTime ToDateTime(std::time_t AUnix) {
  std::tm tm{};
  localtime_r(&AUnix, &tm);
  long long days = DaysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
  double secs = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec;
  return kUnixEpochDays + static_cast<double>(days) + secs / kSecondsPerDay;
}

TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  double frac = duration<double>(now - secs).count();
  // localtime_r takes the C library's time-zone lock, and every request asks
  // for the time: each thread converts a given second once.
  thread_local std::time_t lastSecond = 0;
  thread_local TDateTime lastValue = 0;
  const std::time_t second = system_clock::to_time_t(secs);
  // The test for zero forces a conversion on a thread's first call.
  if (second != lastSecond || lastValue == 0) {
    lastValue = ToDateTime(second);
    lastSecond = second;
  }
  return lastValue + frac / kSecondsPerDay;
}

std::time_t FromDateTime(TDateTime AValue) {
  double whole = std::floor(AValue);
  long long days = static_cast<long long>(whole) - static_cast<long long>(kUnixEpochDays);
  // Rounded, since a stored fraction may lie just under its second. The result can reach 86400,
  // which mktime carries into the next day.
  long long secs = std::llround((AValue - whole) * kSecondsPerDay);
  // Civil date from days since 1970 (inverse of DaysFromCivil).
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_sec = static_cast<int>(secs);
  // -1 lets mktime decide whether summer time applies.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string FormatJsonDateTime(TDateTime AValue) {
  // Written this way round, the test also turns NaN into "".
  if (!(AValue > 0)) return "";
  std::time_t t = FromDateTime(AValue);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace qv
