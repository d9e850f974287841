#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qv::test {

// A temporary folder of a test's own; removed with everything in it.
class TSandbox {
 public:
  TSandbox();
  ~TSandbox();
  TSandbox(const TSandbox&) = delete;
  TSandbox& operator=(const TSandbox&) = delete;

  const std::filesystem::path& Root() const { return FRoot; }
  std::filesystem::path Path(const std::string& ARelative) const { return FRoot / ARelative; }
  // Writes bytes to a file below the root, creating folders on the way.
  std::filesystem::path Write(const std::string& ARelative, const std::string& AContent) const;
  static std::string ReadAll(const std::filesystem::path& APath);

 private:
  std::filesystem::path FRoot;
};

// ASize bytes that differ along the data (the same for the same seed), so a
// piece lost or moved shows.
std::string RandomBytes(std::size_t ASize, unsigned ASeed = 7);

}  // namespace qv::test
