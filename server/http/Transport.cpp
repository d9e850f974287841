// The transport's log lines are formatted here; the server above writes them.

#include "server/http/Transport.h"

#include <cstdarg>
#include <cstdio>

namespace qv {

std::string THttpTransport::FormatText(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, AFormat, args);
  va_end(args);
  return out;
}

}  // namespace qv
