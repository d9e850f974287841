// Where the data files live on a POSIX system: beside the executable when that
// folder can be written (a portable copy), else in the user's XDG data folder.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/Config.h"
#include "core/Security.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::mutex GDataDirLock;
std::optional<std::string> GDataDir;

std::string StripTrailingSlash(std::string APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.pop_back();
  return APath;
}

// $XDG_DATA_HOME when it is an absolute path (relative values are invalid per
// the XDG rules), else ~/.local/share; "" when no home folder is known.
std::string UserDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return StripTrailingSlash(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return StripTrailingSlash(home) + "/.local/share";
}

}  // namespace

std::string ProgramFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return StripTrailingSlash(fs::current_path(ec).string());
  return StripTrailingSlash(exe.parent_path().string());
}

bool IsDirectoryWritable(const std::string& AFolder) {
  if (AFolder.empty()) return false;
  std::error_code ec;
  fs::create_directories(AFolder, ec);
  if (ec || !fs::is_directory(AFolder, ec)) return false;
  const std::string probe = StripTrailingSlash(AFolder) + "/.qv-write-" + NewGuidText() + ".tmp";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, "x", 1) == 1;
  written = ::close(fd) == 0 && written;
  ::unlink(probe.c_str());
  return written;
}

std::string ChooseDataDirectory(const std::string& AProgramFolder) {
  if (IsDirectoryWritable(AProgramFolder)) return AProgramFolder;
  std::string base = UserDataHome();
  if (base.empty()) return AProgramFolder;
  std::string folder = base + "/Quenvale";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

std::string DataDirectory() {
  std::lock_guard lock(GDataDirLock);
  if (!GDataDir) GDataDir = ChooseDataDirectory(ProgramFolder());
  return *GDataDir;
}

void SetDataDirectoryOverride(const std::string& AFolder) {
  std::lock_guard lock(GDataDirLock);
  std::error_code ec;
  fs::create_directories(AFolder, ec);
  GDataDir = StripTrailingSlash(AFolder);
}

}  // namespace qv
