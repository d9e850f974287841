#include "core/Index.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/Mime.h"
#include "core/PathGuard.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr int kPreviewMaxDepth = 6;
constexpr int kIndexMaxDepth = 3;

struct TEntry {
  std::string Name;
  bool IsDir = false;
  fs::path Path;
};

bool IsHiddenName(const std::string& AName) {
  return !AName.empty() && AName.front() == '.';
}

bool IsThumbClass(const std::string& AName) {
  switch (FileClassOf(AName)) {
    case TFileClass::fcImage:
    case TFileClass::fcAudio:
    case TFileClass::fcVideo:
    case TFileClass::fcPdf:
      return true;
    default:
      return false;
  }
}

// Visible entries of a folder in name order, so that "the first files" of a
// folder are the same on every run and every file system. Entries whose
// target cannot be looked at (dangling links) are left out; an unreadable
// folder has none.
std::vector<TEntry> ListFolder(const fs::path& AFolder, const TWalkRules* ARules = nullptr) {
  std::vector<TEntry> result;
  std::error_code ec;
  fs::directory_iterator it(AFolder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return result;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (IsHiddenName(name)) continue;
    std::error_code sec;
    fs::file_status st = it->status(sec);
    if (sec || !fs::exists(st)) continue;
    if (ARules && !ARules->Allows(it->path().string(), it->is_symlink(sec))) continue;
    result.push_back({std::move(name), fs::is_directory(st), it->path()});
  }
  std::sort(result.begin(), result.end(), [](const TEntry& A, const TEntry& B) { return A.Name < B.Name; });
  return result;
}

bool IsFolder(const fs::path& APath) {
  std::error_code ec;
  return fs::is_directory(APath, ec);
}

struct TPreviewSearch {
  TPreviewSearch(size_t AMaxCount, int ABudget, const TWalkRules* ARules)
      : MaxCount(AMaxCount), Budget(ABudget), Rules(ARules) {}
  size_t MaxCount;
  int Budget;
  const TWalkRules* Rules;
  int Visited = 0;
  std::vector<std::string> Found;

  bool Full() const { return Found.size() >= MaxCount; }
  bool OverBudget() const { return Visited > Budget; }

  void Search(const fs::path& AFolder, const std::string& APrefix, int ADepth) {
    if (ADepth > kPreviewMaxDepth || OverBudget() || !IsFolder(AFolder)) return;
    std::vector<const TEntry*> subfolders;
    const std::vector<TEntry> entries = ListFolder(AFolder, Rules);
    for (const TEntry& e : entries) {
      if (OverBudget()) break;
      ++Visited;
      if (e.IsDir) {
        subfolders.push_back(&e);
      } else if (IsThumbClass(e.Name)) {
        Found.push_back(APrefix + e.Name);
        if (Full()) return;
      }
    }
    for (const TEntry* sub : subfolders) {
      if (Full() || OverBudget()) break;
      Search(sub->Path, APrefix + sub->Name + "/", ADepth + 1);
    }
  }
};

struct TIndexWalk {
  TIndexWalk(size_t APreviewLimit, long long AItemLimit)
      : PreviewLimit(APreviewLimit), ItemLimit(AItemLimit) {}
  size_t PreviewLimit;
  long long ItemLimit;
  TIndexResult Result;

  bool OverLimit() const { return static_cast<long long>(Result.Files) + Result.Folders > ItemLimit; }
  bool WantPreview() const { return Result.Previews.size() < PreviewLimit; }

  void Walk(const fs::path& ARoot, const std::string& ASub, int ADepth) {
    if (ADepth > kIndexMaxDepth || OverLimit()) return;
    const fs::path folder = ASub.empty() ? ARoot : ARoot / ASub;
    for (const TEntry& e : ListFolder(folder)) {
      const std::string rel = ASub.empty() ? e.Name : ASub + "/" + e.Name;
      if (e.IsDir) {
        ++Result.Folders;
        if (WantPreview()) Walk(ARoot, rel, ADepth + 1);
      } else {
        AddFile(e, rel);
      }
      if (OverLimit()) break;
    }
  }

  void AddFile(const TEntry& AEntry, const std::string& ARel) {
    ++Result.Files;
    std::error_code ec;
    auto size = fs::file_size(AEntry.Path, ec);
    if (!ec) Result.TotalSize += static_cast<std::int64_t>(size);
    switch (FileClassOf(AEntry.Name)) {
      case TFileClass::fcImage:
        ++Result.Images;
        if (WantPreview()) Result.Previews.push_back(ARel);
        break;
      case TFileClass::fcVideo:
        ++Result.Videos;
        if (WantPreview()) Result.Previews.push_back(ARel);
        break;
      case TFileClass::fcAudio:
        ++Result.Audios;
        break;
      default:
        break;
    }
  }
};

TIndexResult IndexFile(const fs::path& APath) {
  TIndexResult r;
  r.Files = 1;
  std::error_code ec;
  auto size = fs::file_size(APath, ec);
  r.TotalSize = ec ? -1 : static_cast<std::int64_t>(size);
  const std::string name = APath.filename().string();
  switch (FileClassOf(name)) {
    case TFileClass::fcImage:
      ++r.Images;
      break;
    case TFileClass::fcAudio:
      ++r.Audios;
      break;
    case TFileClass::fcVideo:
      ++r.Videos;
      break;
    default:
      break;
  }
  if (IsThumbClass(name)) r.Previews.push_back(name);
  return r;
}

}  // namespace

bool CanThumb(const std::string& APath) {
  if (APath.empty()) return false;
  if (IsFolder(APath)) return true;
  return IsThumbClass(fs::path(APath).filename().string());
}

std::vector<std::string> CollectPreviews(const std::string& AFolder, int AMaxCount, int AVisitBudget,
                                         const TWalkRules* ARules) {
  if (AMaxCount <= 0 || AFolder.empty()) return {};
  TPreviewSearch search(static_cast<size_t>(AMaxCount), AVisitBudget, ARules);
  search.Search(AFolder, "", 0);
  return std::move(search.Found);
}

TIndexResult IndexPath(const std::string& APath, bool AIsFolder, int APreviewLimit, int AItemLimit) {
  if (APath.empty()) return {};
  const fs::path path(APath);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  if (AIsFolder) {
    if (!fs::is_directory(st)) return {};
    TIndexWalk walk(static_cast<size_t>(std::max(APreviewLimit, 0)), AItemLimit);
    walk.Walk(path, "", 0);
    if (walk.Result.Previews.empty())
      walk.Result.Previews = CollectPreviews(APath, APreviewLimit, kPreviewVisitBudget);
    return std::move(walk.Result);
  }
  if (fs::is_directory(st)) return {};
  return IndexFile(path);
}

}  // namespace qv
