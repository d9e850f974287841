#pragma once

// Where a path really leads. Every share route keeps to the share's real
// folder: a symbolic link that leaves it is neither listed, followed, packed
// nor thumbnailed unless the owner allows it (followSymlinks).

#include <functional>
#include <string>

namespace qv {

// realpath(3): absolute, every link resolved; "" when the path, or a link on
// the way, does not resolve.
std::string RealPath(const std::string& APath);
// RealPath of a share's root, remembered for a short while per thread: a
// root that names another folder than before (device or inode changed) is
// looked up again at once, any other change within about a second.
std::string RootRealPath(const std::string& ARoot);
// AReal (a real path) is ARealRoot itself or lies below it.
bool IsInsideReal(const std::string& ARealRoot, const std::string& AReal);
// A segment of the "/"-separated path starts with "." (a dotfile, or
// something below a dot-folder: on this system such names are mostly secrets).
bool HasDotSegment(const std::string& APath);
// The entry itself is a symbolic link (not followed).
bool IsSymlink(const std::string& APath);

// What a bounded walk below a share folder may show.
struct TWalkRules {
  // Links whose real path leaves this folder are skipped; empty: not checked
  // (followSymlinks, or a walk outside any share).
  std::string RealRoot;
  // A full path the visitor must not see (the hidden list for guests); may be empty.
  std::function<bool(const std::string&)> Exclude;

  // AIsLink: the entry is a symbolic link.
  bool Allows(const std::string& AFullPath, bool AIsLink) const;
};

// The rules for a walk below ARoot with the current settings: links kept
// inside ARoot's real folder unless followSymlinks; with AGuest, paths on the
// hidden list are left out too.
TWalkRules WalkRulesFor(const std::string& ARoot, bool AGuest);

}  // namespace qv
