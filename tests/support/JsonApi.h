#pragma once

// Helpers for tests of the JSON endpoints.
//
//   auto r = client.Get("/api/list?t=" + token + "&p=" + QueryEscape("папка"));
//   ordered_json doc = JsonBody(r);                 // fails the test when not JSON
//   EXPECT_EQ(Keys(doc), (std::vector<std::string>{"ok", "kind", ...}));
//   srv([](TSettings& s) { SetAdminAccount(s, "admin", "pw"); });

#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "tests/support/Http.h"

namespace qv::test {

// The body parsed with member order kept; a discarded value (and a test
// failure) when it is not JSON or not pure ASCII.
ordered_json JsonBody(const THttpResult& AResult);
// Member names of an object, in order.
std::vector<std::string> Keys(const ordered_json& AObject);
// Every byte but unreserved ones as %XX, for query values.
std::string QueryEscape(const std::string& AText);
// The administrator account of the settings, with a known password.
void SetAdminAccount(TSettings& ASettings, const std::string& AUser, const std::string& APassword);
// The value of the Set-Cookie header that sets AName, "" when none does.
std::string SetCookieLine(const THttpResult& AResult, const std::string& AName);

}  // namespace qv::test
