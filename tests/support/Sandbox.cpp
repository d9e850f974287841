/*
 * Gives a test a uniquely named folder, file helpers inside it and repeatable data.
 */
#include "tests/support/Sandbox.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qv::test {

TSandbox::TSandbox() {
  std::string templ = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FRoot = templ;
}

TSandbox::~TSandbox() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FRoot, ec);
}

std::filesystem::path TSandbox::Write(const std::string& ARelative, const std::string& AContent) const {
  auto p = FRoot / ARelative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << AContent;
  return p;
}

std::string TSandbox::ReadAll(const std::filesystem::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string RandomBytes(std::size_t ASize, unsigned ASeed) {
  std::mt19937 gen(ASeed);
  std::string out(ASize, '\0');
  // Each byte is the low eight bits of one generator step, so a shorter run is a prefix of a
  // longer one with the same seed.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace qv::test
