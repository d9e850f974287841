/*
 * Runs the config check on each fuzz input, reusing one scratch folder as data directory.
 */
#include <unistd.h>

#include "fuzz/FuzzTargets.h"

namespace {

// One scratch folder per fuzzing process, removed when it ends.
struct TScratch {
  std::filesystem::path Folder;
  TScratch() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string templ = (std::filesystem::temp_directory_path() / "qvfuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    Folder = templ;
    qv::SetDataDirectoryOverride(Folder.string());
  }
  ~TScratch() {
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  // Static, so the folder outlives single inputs; an abort leaves it on disk.
  static TScratch scratch;
  qv::fuzz::FuzzConfig(scratch.Folder, AData, ASize);
  return 0;
}
