/*
 * Lists what goes into a folder archive and can write that archive to a file. The walk goes down
 * through the share lens and the caller's exclusion, and records path, name, size, time and
 * identity of each file; contents are read later, by TZipWriter. BuildFolderZip clears the target,
 * collects, writes and removes the target again if writing fails, turning the walk's catalogue
 * codes into text. A separate sweep deletes leftover temporary archives, chosen by name and age.
 */
#include "server/share/ZipDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/PathGuard.h"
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

// "/srv/a//" becomes "/srv/a", while "/" stays. With a trailing separator, filename() in
// RootNameFor would be empty.
std::string StripTrailingSeparator(std::string APath) {
  while (APath.size() > 1 && (APath.back() == '/' || APath.back() == '\\')) APath.pop_back();
  return APath;
}

// The archive's top folder: the given name, else the last part of the path, else "folder" (as for
// "/"). Separators become '-', so that it stays a single level: "a/b" gives "a-b".
std::string RootNameFor(const std::string& AFolder, const std::string& ARootName) {
  std::string root = Trim(ARootName);
  if (root.empty()) root = fs::path(AFolder).filename().string();
  if (root.empty()) root = "folder";
  for (char& c : root)
    if (c == '/' || c == '\\') c = '-';
  return root;
}

std::int64_t MTimeNs(const struct stat& ASt) {
  return static_cast<std::int64_t>(ASt.st_mtim.tv_sec) * 1000000000 + ASt.st_mtim.tv_nsec;
}

}  // namespace

std::string TempZipFolder() {
  return (fs::path(DataDirectory()) / kTmpFolder).string();
}

namespace {

// Folder links are entered (the lens has judged where they lead); a folder
// already on the way down is not, or a link to a parent would never end.
struct TZipWalk {
  const TShareLens& Lens;
  const TExcludeProc& Exclude;
  std::string Root;
  std::vector<TZipItem>& Items;
  // Device and inode of the folders from the start down to the current one. Only these are
  // refused, so a folder reached through two sibling links is packed twice, while a link back to a
  // parent is skipped.
  std::vector<std::pair<dev_t, ino_t>> Above;

  void Walk(const std::string& AFolder, const std::string& AReal, const std::string& ARel) {
    for (const TShareLens::TEntry& e : Lens.List(AFolder, AReal)) {
      // An excluded folder is not entered, so everything below it is left out too.
      if (Exclude && Exclude(e.Path)) continue;
      // ARel is empty at the top, so "x.txt" in "sub" becomes "sub/x.txt" here and gets Root in
      // front below.
      const std::string rel = ARel.empty() ? e.Name : ARel + "/" + e.Name;
      if (e.IsDir) {
        const std::pair<dev_t, ino_t> id{e.Device, e.Inode};
        if (std::find(Above.begin(), Above.end(), id) != Above.end()) continue;
        Above.push_back(id);
        Walk(e.Path, e.Real, rel);
        Above.pop_back();
        continue;
      }
      if (!IsReadableFile(e.Path)) continue;
      struct stat st {};
      // stat follows links: size, time and identity are those of the target, so two links to one
      // file share a remembered CRC.
      if (::stat(e.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      TZipItem item;
      item.Path = e.Path;
      item.Name = Root + "/" + rel;
      item.Size = st.st_size;
      item.MTimeNs = MTimeNs(st);
      item.Dev = st.st_dev;
      item.Ino = st.st_ino;
      item.Stored = ZipStoresFile(e.Path);
      Items.push_back(std::move(item));
    }
  }
};

}  // namespace

bool CollectZipItems(const std::string& AFolder, const std::string& ARootName, const TShareLens& ALens,
                     std::vector<TZipItem>& AItems, std::string& AError, const TExcludeProc& AExclude) {
  AError.clear();
  AItems.clear();
  const std::string folder = StripTrailingSeparator(AFolder);
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    AError = "folder_not_found";
    return false;
  }
  // An excluded start folder leaves the list empty and ends in "zip_nothing_to_pack". The start
  // folder is the first entry of Above, so a link back to it is refused at any depth.
  if (!AExclude || !AExclude(folder)) {
    TZipWalk walk{ALens, AExclude, RootNameFor(folder, ARootName), AItems, {{st.st_dev, st.st_ino}}};
    // Reached through a link, the folder's entries are judged by where they lie too.
    const std::string real = RealPath(folder);
    walk.Walk(folder, real == folder ? "" : real, "");
  }
  if (AItems.empty()) {
    AError = "zip_nothing_to_pack";
    return false;
  }
  return true;
}

bool CollectZipItems(const std::string& AFolder, const std::string& ARootName, bool ASkipHidden,
                     const TExcludeProc& AExclude, std::vector<TZipItem>& AItems, std::string& AError) {
  return CollectZipItems(AFolder, ARootName,
                         TShareLens::ForFolder(StripTrailingSeparator(AFolder), ASkipHidden), AItems, AError,
                         AExclude);
}

bool BuildFolderZip(const std::string& AFolder, const std::string& AZipFile, const std::string& ARootName,
                    bool ASkipHidden, const TExcludeProc& AExclude, std::string& AError, int& ACount) {
  AError.clear();
  ACount = 0;
  std::error_code ec;
  const std::string folder = StripTrailingSeparator(AFolder);
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    AError = Text(kDefaultLanguage, "folder_not_found");
    return false;
  }
  // symlink_status looks at the link itself, so a dangling link counts as present too, and remove
  // takes the link, not its target.
  if (fs::exists(fs::symlink_status(AZipFile, ec)) && !fs::remove(AZipFile, ec)) {
    AError = Text(kDefaultLanguage, "zip_temp_failed");
    return false;
  }
  std::vector<TZipItem> items;
  if (!CollectZipItems(folder, ARootName, ASkipHidden, AExclude, items, AError)) {
    AError = Text(kDefaultLanguage, AError);
    return false;
  }

  const int fd = ::open(AZipFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    AError = std::strerror(errno);
    return false;
  }
  TZipSink sink;
  // write may take only part of the data, so it is repeated until nothing is left; an interrupted
  // call is simply tried again.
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
  // errno is saved before close can change it; EIO stands in when it is 0, so a failure is not
  // taken for success.
  const int savedErrno = writer.WriteStream(sink) ? 0 : (errno != 0 ? errno : EIO);
  // close can report a delayed write error, which counts unless writing failed before.
  if (::close(fd) != 0 && savedErrno == 0) AError = std::strerror(errno);
  if (savedErrno != 0) AError = std::strerror(savedErrno);
  // Files can vanish between walk and writing, and the writer skips what it cannot open, so the
  // count may be 0 in spite of a filled list.
  if (AError.empty() && writer.Count() == 0) AError = Text(kDefaultLanguage, "zip_nothing_to_pack");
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
  // The forms with an error code do not throw: a missing folder gives 0, and trouble with one file
  // only skips that file.
  for (fs::directory_iterator it(ATmpFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Older versions wrote into "<name>.XXXXXX" and renamed at the end.
    if (name.rfind(kTempPrefix, 0) != 0 || name.find(kTempSuffix) == std::string::npos) continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const auto written = it->last_write_time(fileEc);
    // A file written 59 seconds ago stays, one written 60 seconds ago goes. A time in the future
    // counts as fresh.
    if (fileEc || now - written < kStaleAge) continue;
    if (fs::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace qv
