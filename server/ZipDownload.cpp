/*
 * Packs a folder into a ZIP file on disk with libzip and clears away old temporary archives.
 * BuildFolderZip() walks the tree, filters entries through IsExcluded() and registers each
 * accepted file with the archive, remembering its index and path. The file contents are read only
 * when CloseArchive() calls zip_close(), which is why files can still disappear after they were
 * accepted and why that step can drop members and retry. TempZipFileName() and
 * RemoveStaleTempZips() share the prefix and suffix constants, by which the cleanup recognizes its
 * files.
 */
#include "server/ZipDownload.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/Security.h"
#include "core/Types.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTmpFolder = "tmp";
constexpr const char* kTempPrefix = "qv-";
constexpr const char* kTempSuffix = ".zip";
// A temporary archive untouched for this long belongs to no running answer:
// one being built is written continuously, and one being sent is already open
// (unlinking it does not disturb the sender).
constexpr auto kStaleAge = std::chrono::seconds(60);
// Files that vanish while libzip writes the archive are dropped and the
// archive is written again, at most this many times.
constexpr int kCloseRetries = 3;

// Really opens the file, which tests existence and permission in one go.
bool IsReadableFile(const std::string& APath) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Leaves at least one character, so the root "/" stays "/" and does not become an empty path.
std::string StripTrailingSeparator(std::string APath) {
  while (APath.size() > 1 && (APath.back() == '/' || APath.back() == '\\')) APath.pop_back();
  return APath;
}

// The given name wins, then the folder's own name, then "folder", as for "/", which has no file
// name. Separators become '-', so "a/b" gives one top folder "a-b" and not two levels.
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
  // For folder "/s" and path "/s/x/y.txt" this tests the file, then "/s/x", then "/s", and stops
  // there because the path is no longer than the folder.
  while (APath.size() >= AFolder.size() && APath.compare(0, AFolder.size(), AFolder) == 0) {
    if ((AExclude && AExclude(APath)) || (ASkipHidden && IsHiddenOrSystem(APath))) return true;
    if (APath.size() <= AFolder.size()) return false;
    APath = fs::path(APath).parent_path().string();
  }
  return false;
}

std::string ZipErrorText(zip_t* AZip) {
  return zip_error_strerror(zip_get_error(AZip));
}

// Ties an archive entry to its file on disk, so that CloseArchive() can test the file again and
// delete the right entry.
struct TMember {
  zip_uint64_t Index;
  std::string Path;
};

// Writes the archive; members that became unreadable meanwhile are dropped
// and the write is tried again.
bool CloseArchive(zip_t* AZip, std::vector<TMember>& AMembers, std::string& AError) {
  for (int attempt = 0;; ++attempt) {
    // Success frees the handle; failure leaves it open, which makes the retry possible. With
    // kCloseRetries at 3, the first three failures may drop members and a fourth ends the attempt.
    if (zip_close(AZip) == 0) return true;
    bool dropped = false;
    if (attempt < kCloseRetries) {
      for (auto it = AMembers.begin(); it != AMembers.end();) {
        if (IsReadableFile(it->Path)) {
          ++it;
          continue;
        }
        // libzip keeps the other indices unchanged after a deletion until the archive is closed,
        // so the remaining members stay valid.
        zip_delete(AZip, it->Index);
        it = AMembers.erase(it);
        dropped = true;
      }
    }
    // Nothing dropped means the failure has another cause, or the retries are used up. The error
    // text has to be copied before zip_discard() frees the handle.
    if (!dropped) {
      AError = ZipErrorText(AZip);
      zip_discard(AZip);
      return false;
    }
  }
}

}  // namespace

std::string TempZipFolder() {
  return (fs::path(DataDirectory()) / kTmpFolder).string();
}

// Creates the folder but not the file. A failure to create the folder is not reported here; it
// surfaces when the archive is written.
std::string TempZipFileName() {
  const fs::path folder = TempZipFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  return (folder / (kTempPrefix + RandomString(16) + kTempSuffix)).string();
}

bool IsHiddenOrSystem(const std::string& APath) {
  // The separator goes first because the file name of "/a/.git/" would be empty. Only a leading
  // dot in the name of an existing entry counts as hidden.
  const std::string name = fs::path(StripTrailingSeparator(APath)).filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(APath, ec))) return false;
  return name.front() == '.';
}

bool BuildFolderZip(const std::string& AFolder, const std::string& AZipFile, const std::string& ARootName,
                    bool ASkipHidden, const TExcludeProc& AExclude, std::string& AError, int& ACount) {
  AError.clear();
  ACount = 0;
  const std::string folder = StripTrailingSeparator(AFolder);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    AError = "Папка не найдена";
    return false;
  }
  const std::string root = RootNameFor(folder, ARootName);
  // symlink_status does not follow links, so even a dangling link at this path is noticed, and the
  // link itself is removed rather than written through.
  if (fs::exists(fs::symlink_status(AZipFile, ec)) && !fs::remove(AZipFile, ec)) {
    AError = "Не удалось подготовить временный файл";
    return false;
  }

  int zipErr = 0;
  zip_t* archive = zip_open(AZipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipErr);
  if (!archive) {
    // A failed zip_open() returns no handle to ask, only a code, which needs a zip_error_t of its
    // own to become text.
    zip_error_t err;
    zip_error_init_with_code(&err, zipErr);
    AError = zip_error_strerror(&err);
    zip_error_fini(&err);
    return false;
  }

  std::vector<TMember> members;
  // Shared exit for errors while the archive is open: drops the handle, removes the file and
  // resets the count. AText is already a copy, so it survives the discard.
  auto fail = [&](std::string AText) {
    AError = std::move(AText);
    zip_discard(archive);
    fs::remove(AZipFile, ec);
    ACount = 0;
    return false;
  };

  // Directory links are not entered: they could lead outside the share or in circles.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const std::string path = it->path().string();
    // Separate from ec, so an entry whose type cannot be read is skipped without ending the walk.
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

    zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, nullptr);
    if (!source) continue;
    // With folder "/srv/docs" and root "docs", "/srv/docs/a/b.txt" is stored as "docs/a/b.txt".
    const std::string name = root + "/" + rel;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add() takes over the source only on success; after a failure it still has to be
      // freed here.
      zip_source_free(source);
      return fail(ZipErrorText(archive));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      return fail(ZipErrorText(archive));
    members.push_back({static_cast<zip_uint64_t>(index), path});
  }

  if (members.empty()) {
    zip_discard(archive);
    fs::remove(AZipFile, ec);
    AError = "В папке нет файлов для упаковки";
    return false;
  }
  if (!CloseArchive(archive, members, AError)) {
    fs::remove(AZipFile, ec);
    return false;
  }
  // CloseArchive() may have dropped the last member and then succeeded, so emptiness is checked a
  // second time.
  if (members.empty()) {
    fs::remove(AZipFile, ec);
    AError = "В папке нет файлов для упаковки";
    return false;
  }
  // Counted after the close, so dropped files are not included.
  ACount = static_cast<int>(members.size());
  return true;
}

int RemoveStaleTempZips(const std::string& ATmpFolder) {
  std::error_code ec;
  int removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(ATmpFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // libzip writes into "<name>.XXXXXX" and renames at the end.
    if (name.rfind(kTempPrefix, 0) != 0 || name.find(kTempSuffix) == std::string::npos) continue;
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const auto written = it->last_write_time(fileEc);
    // A file written 59 seconds ago stays, one of 60 seconds goes. If its time cannot be read, it
    // stays too.
    if (fileEc || now - written < kStaleAge) continue;
    if (fs::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace qv
