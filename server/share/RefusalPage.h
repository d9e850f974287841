#pragma once

// The pages a browser is answered with when a link cannot be served: a
// refused share link, a page that does not exist. They look like the rest of
// the client, speak the visitor's language and lead back to the front page.

#include <string>

namespace qv {

std::string ShareRefusalMessage(const std::string& AReason, const std::string& ALang);
std::string ShareRefusalPage(const std::string& AReason, const std::string& ALang);
// A page of its own for ATitle and AMessage (plain texts, escaped here).
std::string ErrorPage(const std::string& ATitle, const std::string& AMessage, const std::string& ALang);

}  // namespace qv
