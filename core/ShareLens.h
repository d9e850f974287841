#pragma once

// How one visitor sees the inside of one share: the single rule that every
// route applies (direct links, listings and search, folder cards, summaries,
// the ZIP walk, thumbnails, uploads), so that no route shows what another
// hides. A guest sees no dot name, nothing on the hidden list, and no
// symbolic link whose target is one of those, lies outside the share or does
// not resolve. The administrator sees dot names and hidden paths. For everyone,
// a link leaving the share's real folder stays out unless followSymlinks.
//
// It lives in core, not beside the access verdicts, because the walkers of
// core and media (summaries, folder cards) judge entries with it too.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/Types.h"

namespace qv {

// What the lens found for a path inside a share.
enum class TPathVerdict {
  pvFound,
  pvRefused,  // the relative path would leave the share (or is malformed)
  pvOutside,  // a symbolic link on the way leads outside the share's real folder
  pvMissing,  // nothing there
  pvHidden    // a dotfile, below a dot-folder or on the hidden list: not for guests
};

class TShareLens {
 public:
  // AShare: a folder share's folder, or a file share's file.
  TShareLens(const TShare& AShare, bool AGuest, bool AFollowSymlinks);
  // A lens on a folder that is not a share's (the owner's own walks; tests).
  TShareLens(const std::string& AFolder, bool AGuest, bool AFollowSymlinks);
  // With the current followSymlinks setting.
  static TShareLens For(const TShare& AShare, bool AGuest);
  static TShareLens ForFolder(const std::string& AFolder, bool AGuest);

  bool Guest() const { return FGuest; }
  const std::string& Root() const { return FRoot; }
  // The root's real path; "" when it does not resolve (then no link is seen).
  const std::string& RealRoot() const { return FRealRoot; }

  // The one definition of a hidden name on this system.
  static bool IsDotName(std::string_view AName) { return !AName.empty() && AName.front() == '.'; }

  // May the entry AFullPath, met by a walk below the root, be seen? AIsLink:
  // the entry itself is a symbolic link. AReal: its real path when the walk
  // knows it (below a linked folder), "" when it lies below the root with no
  // link on the way.
  bool Sees(const std::string& AFullPath, bool AIsLink, const std::string& AReal = "") const;
  // The real path to pass to Sees and down a walk, for an entry of a folder
  // whose own real path is AFolderReal ("" as above).
  static std::string RealOf(const std::string& AFullPath, bool AIsLink, const std::string& AFolderReal);

  // One entry of a folder as a walk sees it: links followed.
  struct TEntry {
    std::string Name;
    std::string Path;
    std::string Real;  // as RealOf gives it
    bool IsDir = false;
    std::int64_t Size = 0;
    std::time_t MTime = 0;
    // Of what it leads to: walks that enter folder links tell a circle by them.
    dev_t Device = 0;
    ino_t Inode = 0;
  };
  // The entries of AFolder this lens lets through, regular files and folders
  // only, in byte order of their names. The one folder reader of every walk.
  std::vector<TEntry> List(const std::string& AFolder, const std::string& AFolderReal = "") const;

  // The file or folder ARelative names (a file share: its file). AStat: what
  // it leads to (pvFound). AReal: its real path. AOpened (may be null): a
  // regular file found opened for reading, when no link is on the way.
  TPathVerdict Resolve(const std::string& ARelative, std::string& AFullPath, struct stat& AStat,
                       TFd* AOpened = nullptr, std::string* AReal = nullptr) const;

 private:
  std::string FRoot;
  std::string FRealRoot;
  bool FIsFile = false;
  bool FGuest = false;
  bool FFollow = false;
};

}  // namespace qv
