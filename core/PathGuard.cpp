#include "core/PathGuard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "core/Config.h"
#include "core/Hidden.h"

namespace qv {

std::string RealPath(const std::string& APath) {
  if (APath.empty()) return "";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(APath.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool IsInsideReal(const std::string& ARealRoot, const std::string& AReal) {
  if (ARealRoot.empty() || AReal.empty()) return false;
  if (AReal == ARealRoot) return true;
  const std::string prefix = ARealRoot.back() == '/' ? ARealRoot : ARealRoot + "/";
  return AReal.compare(0, prefix.size(), prefix) == 0;
}

bool HasDotSegment(const std::string& APath) {
  std::size_t from = 0;
  while (from <= APath.size()) {
    const std::size_t slash = APath.find('/', from);
    const std::size_t end = slash == std::string::npos ? APath.size() : slash;
    // "." and ".." never reach here from a resolved path; any other leading dot hides.
    if (end > from && APath[from] == '.') return true;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return false;
}

bool IsSymlink(const std::string& APath) {
  struct stat st {};
  return ::lstat(APath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool TWalkRules::Allows(const std::string& AFullPath, bool AIsLink) const {
  if (Exclude && Exclude(AFullPath)) return false;
  if (!AIsLink || RealRoot.empty()) return true;
  return IsInsideReal(RealRoot, RealPath(AFullPath));
}

TWalkRules WalkRulesFor(const std::string& ARoot, bool AGuest) {
  TWalkRules rules;
  if (!Config().Get().FollowSymlinks) {
    rules.RealRoot = RealPath(ARoot);
    // A root that does not resolve admits no link at all.
    if (rules.RealRoot.empty()) rules.RealRoot = "/nonexistent/\n";
  }
  if (AGuest) rules.Exclude = [](const std::string& APath) { return HiddenList().IsHiddenOrInside(APath); };
  return rules;
}

}  // namespace qv
