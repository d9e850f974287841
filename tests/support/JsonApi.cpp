/*
 * Turns HTTP answers into values a test can compare, and prepares query text and the administrator
 * account. Problems in a JSON body are recorded as non-fatal test failures, so the calling test
 * runs on.
 */
#include "tests/support/JsonApi.h"

#include <gtest/gtest.h>

#include "core/Security.h"

namespace qv::test {

ordered_json JsonBody(const THttpResult& AResult) {
  for (unsigned char c : AResult.Body) {
    if (c >= 0x80) {
      ADD_FAILURE() << "JSON answer is not pure ASCII: " << AResult.Body;
      break;
    }
  }
  // With exceptions turned off, bad input yields a discarded value, for which Keys returns an
  // empty list.
  ordered_json doc = ordered_json::parse(AResult.Body, nullptr, false);
  if (doc.is_discarded()) ADD_FAILURE() << "not JSON (status " << AResult.Status << "): " << AResult.Body;
  return doc;
}

std::vector<std::string> Keys(const ordered_json& AObject) {
  std::vector<std::string> keys;
  if (!AObject.is_object()) return keys;
  for (auto it = AObject.begin(); it != AObject.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string QueryEscape(const std::string& AText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AText) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: 0xD0 becomes "%D0".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void SetAdminAccount(TSettings& ASettings, const std::string& AUser, const std::string& APassword) {
  const TPasswordHash h = HashPassword(APassword);
  ASettings.AdminUser = AUser;
  ASettings.AdminHash = h.Hash;
  ASettings.AdminSalt = h.Salt;
}

// The "=" is part of the prefix, so asking for "sid" does not match "sid2=...". The line is
// returned whole, attributes included.
std::string SetCookieLine(const THttpResult& AResult, const std::string& AName) {
  for (const std::string& line : AResult.HeaderValues("set-cookie"))
    if (line.rfind(AName + "=", 0) == 0) return line;
  return "";
}

}  // namespace qv::test
