#pragma once

// The page a refused share link answers with, and the reasons' texts, in the
// visitor's language.

#include <string>

namespace qv {

std::string ShareRefusalMessage(const std::string& AReason, const std::string& ALang);
std::string ShareRefusalPage(const std::string& AReason, const std::string& ALang);

}  // namespace qv
