#pragma once

// Local date-times as the data files keep them: days since 1899-12-30 00:00
// local time, the time of day as the fraction.

#include <ctime>
#include <string>

namespace qv {

using TDateTime = double;

TDateTime Now();
TDateTime ToDateTime(std::time_t AUnix);
std::time_t FromDateTime(TDateTime AValue);
// "YYYY-MM-DDTHH:MM:SS" in local time; "" for a value of zero or below.
std::string FormatJsonDateTime(TDateTime AValue);

inline constexpr double kSecondsPerDay = 86400.0;

}  // namespace qv
