#pragma once

// Small text helpers shared by the layers: the ASCII case-insensitive prefix
// test, the parts of a request path and the HTTP date.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// AText begins with APrefix, ASCII letters compared without case.
bool StartsWithNoCase(std::string_view AText, std::string_view APrefix);

// Every part of a request path between slashes, empty ones included
// ("/f/T/" gives "", "f", "T", "").
std::vector<std::string> SplitPath(std::string_view APath);
// The non-empty parts from AFirst on, joined with "/" ("a//b/" -> "a/b").
std::string JoinPathParts(const std::vector<std::string>& AParts, std::size_t AFirst);

// The HTTP date of a moment: "Sun, 06 Nov 1994 08:49:37 GMT" (always English).
std::string HttpDate(std::time_t AWhen);

}  // namespace qv
