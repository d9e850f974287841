#pragma once

// Where a path really leads. Every share route keeps to the share's real
// folder: a symbolic link that leaves it is neither listed, followed, packed
// nor thumbnailed unless the owner allows it (followSymlinks).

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

}  // namespace qv
