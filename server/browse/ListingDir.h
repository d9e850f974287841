#pragma once

// Folder reading for listings: readdir with the entry type it already knows,
// so sorting a large folder needs no stat per entry. Used by Listing*.cpp only.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace qv {

// What an entry is once links are followed. Fifos, sockets, devices and
// dangling links are neither file nor folder and are never listed.
enum class TNodeKind { nkOther, nkFile, nkFolder };

class TDirReader {
 public:
  explicit TDirReader(const std::string& APath) : FDir(::opendir(APath.c_str())) {}
  ~TDirReader() {
    if (FDir) ::closedir(FDir);
  }
  TDirReader(const TDirReader&) = delete;
  TDirReader& operator=(const TDirReader&) = delete;

  bool IsOpen() const { return FDir != nullptr; }

  // The next entry other than "." and ".."; nullptr at the end or on an
  // error, which ends the enumeration like the end does.
  const dirent* Next() {
    while (const dirent* e = ::readdir(FDir)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      return e;
    }
    return nullptr;
  }

  TNodeKind KindOf(const dirent& AEntry) const {
    switch (AEntry.d_type) {
      case DT_DIR:
        return TNodeKind::nkFolder;
      case DT_REG:
        return TNodeKind::nkFile;
      case DT_LNK:
      case DT_UNKNOWN:
        break;
      default:
        return TNodeKind::nkOther;
    }
    struct stat st {};
    if (!Stat(AEntry.d_name, st)) return TNodeKind::nkOther;
    return S_ISDIR(st.st_mode)   ? TNodeKind::nkFolder
           : S_ISREG(st.st_mode) ? TNodeKind::nkFile
                                 : TNodeKind::nkOther;
  }

  // The entry is a symbolic link.
  bool IsLink(const dirent& AEntry) const {
    if (AEntry.d_type == DT_LNK) return true;
    if (AEntry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(::dirfd(FDir), AEntry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // stat of an entry of this folder, links followed.
  bool Stat(const char* AName, struct stat& AStat) const {
    return ::fstatat(::dirfd(FDir), AName, &AStat, 0) == 0;
  }

 private:
  DIR* FDir;
};

}  // namespace qv
