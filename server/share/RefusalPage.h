#pragma once

// The page a refused share link answers with, and the reasons' texts.

#include <string>

namespace qv {

std::string ShareRefusalMessage(const std::string& AReason);
std::string ShareRefusalPage(const std::string& AReason);

}  // namespace qv
