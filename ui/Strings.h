/*
 * Converts text between UTF-8 std::string and QString.
 */
#pragma once

#include <QString>
#include <string>

namespace qv::ui {

// Invalid UTF-8 bytes do not survive a round trip.
inline QString Q(const std::string& AText) {
  return QString::fromStdString(AText);
}
inline std::string S(const QString& AText) {
  return AText.toStdString();
}

}  // namespace qv::ui
