/*
 * Walks folders through a share lens, within limits on depth and entries, to count their contents
 * and pick files for thumbnails. IndexPath runs TIndexWalk, which counts and picks images and
 * videos on the way; when it picks none, CollectPreviews starts a TPreviewSearch, which goes
 * deeper and also takes audio and PDF files. Both use the same lens, so they judge entries alike.
 * A single file skips the walks and is summarised from its name and size.
 */
#include "core/Index.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/Mime.h"
#include "core/ShareLens.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr int kPreviewMaxDepth = 6;
constexpr int kIndexMaxDepth = 3;

using TEntry = TShareLens::TEntry;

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

bool IsFolder(const fs::path& APath) {
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as no folder instead of
  // throwing.
  return fs::is_directory(APath, ec);
}

// Entries come in name order, so that "the first files" of a folder are the
// same on every run and every file system.
struct TPreviewSearch {
  TPreviewSearch(size_t AMaxCount, int ABudget, const TShareLens& ALens)
      : MaxCount(AMaxCount), Budget(ABudget), Lens(ALens) {}
  size_t MaxCount;
  int Budget;
  const TShareLens& Lens;
  int Visited = 0;
  std::vector<std::string> Found;

  bool Full() const { return Found.size() >= MaxCount; }
  // Strictly greater, so one entry past the budget is still visited: with a budget of 3, the
  // fourth is the last.
  bool OverBudget() const { return Visited > Budget; }

  void Search(const std::string& AFolder, const std::string& AReal, const std::string& APrefix, int ADepth) {
    if (ADepth > kPreviewMaxDepth || OverBudget()) return;
    std::vector<const TEntry*> subfolders;
    // The pointers in subfolders refer into this vector, so it must stay unchanged until the
    // second loop ends.
    const std::vector<TEntry> entries = Lens.List(AFolder, AReal);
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
    // Subfolders wait until the files here have been taken: given a/x.jpg and b.jpg, b.jpg is
    // found first.
    for (const TEntry* sub : subfolders) {
      if (Full() || OverBudget()) break;
      Search(sub->Path, sub->Real, APrefix + sub->Name + "/", ADepth + 1);
    }
  }
};

struct TIndexWalk {
  TIndexWalk(size_t APreviewLimit, long long AItemLimit, const TShareLens& ALens)
      : PreviewLimit(APreviewLimit), ItemLimit(AItemLimit), Lens(ALens) {}
  size_t PreviewLimit;
  long long ItemLimit;
  const TShareLens& Lens;
  TIndexResult Result;

  // Widened before adding, so the sum of two 32-bit counters cannot overflow.
  bool OverLimit() const { return static_cast<long long>(Result.Files) + Result.Folders > ItemLimit; }
  bool WantPreview() const { return Result.Previews.size() < PreviewLimit; }

  void Walk(const std::string& AFolder, const std::string& AReal, const std::string& ASub, int ADepth) {
    // The starting folder has depth 0, so folders at depth 3 are still listed; folders found
    // inside those are counted but not opened.
    if (ADepth > kIndexMaxDepth || OverLimit()) return;
    for (const TEntry& e : Lens.List(AFolder, AReal)) {
      const std::string rel = ASub.empty() ? e.Name : ASub + "/" + e.Name;
      if (e.IsDir) {
        ++Result.Folders;
        // A subfolder is entered only while previews are wanted, so the totals depend on the
        // preview limit: with a limit of 0, just the top level is counted.
        if (WantPreview()) Walk(e.Path, e.Real, rel, ADepth + 1);
      } else {
        AddFile(e, rel);
      }
      if (OverLimit()) break;
    }
  }

  void AddFile(const TEntry& AEntry, const std::string& ARel) {
    ++Result.Files;
    Result.TotalSize += AEntry.Size;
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
  // -1 marks a size that could not be read; the file still counts as one.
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
                                         const TShareLens* ALens, const std::string& AFolderReal) {
  if (AMaxCount <= 0 || AFolder.empty() || !IsFolder(AFolder)) return {};
  // The search holds a reference to this lens, so it must outlive the search.
  const TShareLens own = ALens ? *ALens : TShareLens::ForFolder(AFolder, true);
  TPreviewSearch search(static_cast<size_t>(AMaxCount), AVisitBudget, own);
  search.Search(AFolder, AFolderReal, "", 0);
  return std::move(search.Found);
}

TIndexResult IndexPath(const std::string& APath, bool AIsFolder, int APreviewLimit, int AItemLimit,
                       const TShareLens* ALens) {
  if (APath.empty()) return {};
  const fs::path path(APath);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  if (AIsFolder) {
    if (!fs::is_directory(st)) return {};
    // Summaries are shown to every visitor: they count what a guest sees.
    const TShareLens own = ALens ? *ALens : TShareLens::ForFolder(APath, true);
    // A negative limit becomes 0 here; cast directly to size_t it would turn into a huge one.
    TIndexWalk walk(static_cast<size_t>(std::max(APreviewLimit, 0)), AItemLimit, own);
    walk.Walk(APath, "", "", 0);
    // A folder holding only PDFs gets its previews here, as AddFile picks none of them. A limit of
    // zero or below still gives an empty list.
    if (walk.Result.Previews.empty())
      walk.Result.Previews = CollectPreviews(APath, APreviewLimit, kPreviewVisitBudget, &own);
    // Result is a member of walk, so without std::move the return would copy it.
    return std::move(walk.Result);
  }
  // AIsFolder must agree with what is on disk; a mismatch either way gives the empty result.
  if (fs::is_directory(st)) return {};
  return IndexFile(path);
}

}  // namespace qv
