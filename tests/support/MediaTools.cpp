/*
 * Runs shell command lines through std::system and judges them by exit status alone.
 */
#include "tests/support/MediaTools.h"

#include <cstdlib>

namespace qv::test {

bool HaveProgram(const std::string& AName) {
  return std::system(("command -v " + AName + " >/dev/null 2>&1").c_str()) == 0;
}

bool RunQuiet(const std::string& ACommandLine) {
  return std::system((ACommandLine + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

std::string ShellQuote(const std::filesystem::path& APath) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens: a'b
  // becomes 'a'\''b'.
  for (char c : APath.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace qv::test
