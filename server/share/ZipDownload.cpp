#include "server/share/ZipDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Types.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTmpFolder = "tmp";
constexpr const char* kTempPrefix = "qv-";
constexpr const char* kTempSuffix = ".zip";
// A temporary archive of an older version untouched for this long belongs to
// no running answer of that version either.
constexpr auto kStaleAge = std::chrono::seconds(60);

bool IsReadableFile(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string StripTrailingSeparator(std::string APath) {
  while (APath.size() > 1 && (APath.back() == '/' || APath.back() == '\\')) APath.pop_back();
  return APath;
}

std::string RootNameFor(const std::string& AFolder, const std::string& ARootName) {
  std::string root = Trim(ARootName);
  if (root.empty()) root = fs::path(AFolder).filename().string();
  if (root.empty()) root = "folder";
  for (char& c : root)
    if (c == '/' || c == '\\') c = '-';
  return root;
}

// The file itself and every folder above it up to AFolder (included).
bool IsExcluded(const std::string& AFolder, std::string APath, bool ASkipHidden,
                const TExcludeProc& AExclude) {
  while (APath.size() >= AFolder.size() && APath.compare(0, AFolder.size(), AFolder) == 0) {
    if ((AExclude && AExclude(APath)) || (ASkipHidden && IsHiddenOrSystem(APath))) return true;
    if (APath.size() <= AFolder.size()) return false;
    APath = fs::path(APath).parent_path().string();
  }
  return false;
}

std::int64_t MTimeNs(const struct stat& ASt) {
  return static_cast<std::int64_t>(ASt.st_mtim.tv_sec) * 1000000000 + ASt.st_mtim.tv_nsec;
}

}  // namespace

std::string TempZipFolder() {
  return (fs::path(DataDirectory()) / kTmpFolder).string();
}

bool IsHiddenOrSystem(const std::string& APath) {
  const std::string name = fs::path(StripTrailingSeparator(APath)).filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(APath, ec))) return false;
  return name.front() == '.';
}

bool CollectZipItems(const std::string& AFolder, const std::string& ARootName, bool ASkipHidden,
                     const TExcludeProc& AExclude, std::vector<TZipItem>& AItems, std::string& AError) {
  AError.clear();
  AItems.clear();
  const std::string folder = StripTrailingSeparator(AFolder);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    AError = "Папка не найдена";
    return false;
  }
  const std::string root = RootNameFor(folder, ARootName);
  auto fail = [&](std::string AText) {
    AError = std::move(AText);
    AItems.clear();
    return false;
  };

  // Directory links are not entered: they could lead outside the share or in circles.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::string path = it->path().string();
    std::error_code typeEc;
    if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
      // Nothing below an excluded folder can be packed.
      if (IsExcluded(folder, path, ASkipHidden, AExclude)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(typeEc)) continue;
    if (IsExcluded(folder, path, ASkipHidden, AExclude)) continue;
    std::string rel = path.substr(folder.size());
    while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
    if (rel.empty() || !IsReadableFile(path)) continue;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    TZipItem item;
    item.Path = path;
    item.Name = root + "/" + rel;
    item.Size = st.st_size;
    item.MTimeNs = MTimeNs(st);
    item.Dev = st.st_dev;
    item.Ino = st.st_ino;
    item.Stored = ZipStoresFile(path);
    AItems.push_back(std::move(item));
  }
  if (AItems.empty()) return fail("В папке нет файлов для упаковки");
  return true;
}

bool BuildFolderZip(const std::string& AFolder, const std::string& AZipFile, const std::string& ARootName,
                    bool ASkipHidden, const TExcludeProc& AExclude, std::string& AError, int& ACount) {
  AError.clear();
  ACount = 0;
  std::error_code ec;
  const std::string folder = StripTrailingSeparator(AFolder);
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    AError = "Папка не найдена";
    return false;
  }
  if (fs::exists(fs::symlink_status(AZipFile, ec)) && !fs::remove(AZipFile, ec)) {
    AError = "Не удалось подготовить временный файл";
    return false;
  }
  std::vector<TZipItem> items;
  if (!CollectZipItems(folder, ARootName, ASkipHidden, AExclude, items, AError)) return false;

  const int fd = ::open(AZipFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    AError = std::strerror(errno);
    return false;
  }
  TZipSink sink;
  sink.Write = [fd](const char* AData, std::size_t ASize) {
    while (ASize > 0) {
      const ssize_t n = ::write(fd, AData, ASize);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      AData += n;
      ASize -= static_cast<std::size_t>(n);
    }
    return true;
  };
  TZipWriter writer(std::move(items), kZipDeflateLevel);
  const int savedErrno = writer.WriteStream(sink) ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && savedErrno == 0) AError = std::strerror(errno);
  if (savedErrno != 0) AError = std::strerror(savedErrno);
  if (AError.empty() && writer.Count() == 0) AError = "В папке нет файлов для упаковки";
  if (!AError.empty()) {
    fs::remove(AZipFile, ec);
    return false;
  }
  ACount = writer.Count();
  return true;
}

int RemoveStaleTempZips(const std::string& ATmpFolder) {
  std::error_code ec;
  int removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(ATmpFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Older versions wrote into "<name>.XXXXXX" and renamed at the end.
    if (name.rfind(kTempPrefix, 0) != 0 || name.find(kTempSuffix) == std::string::npos) continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const auto written = it->last_write_time(fileEc);
    if (fileEc || now - written < kStaleAge) continue;
    if (fs::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace qv
