#pragma once

// Bounded tree walks that summarise a folder: the share indexer (counts and
// preview files of a new share) and the preview search used by folder
// listings. Pure file-system reads, safe from any thread; they never fail.
// They see a folder through a share's lens (a guest's unless told otherwise):
// what a guest may not see is neither counted nor chosen.

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

class TShareLens;

struct TIndexResult {
  std::int32_t Files = 0;
  std::int32_t Folders = 0;
  std::int32_t Images = 0;
  std::int32_t Videos = 0;
  std::int32_t Audios = 0;
  std::int64_t TotalSize = 0;
  // Paths relative to the indexed folder, "/"-separated; for a file, its name.
  std::vector<std::string> Previews;
};

// What the share store asks of the indexer.
inline constexpr int kSharePreviewLimit = 4;
inline constexpr int kShareItemLimit = 20000;
// What folder listings ask of the preview search.
inline constexpr int kListingPreviewCount = 3;
inline constexpr int kPreviewVisitBudget = 4000;

// An existing folder, or a name whose file class is image, audio, video or pdf.
bool CanThumb(const std::string& APath);

// Up to AMaxCount files below AFolder that can have a thumbnail, searched
// breadth-first within a folder and depth-first across folders, at most 6
// levels deep and about AVisitBudget entries in all. ALens (null: a guest's
// lens on AFolder itself) judges every entry; AFolderReal: AFolder's real path
// when it was reached through a link (see TShareLens::List).
std::vector<std::string> CollectPreviews(const std::string& AFolder, int AMaxCount, int AVisitBudget,
                                         const TShareLens* ALens = nullptr,
                                         const std::string& AFolderReal = "");

// Counts files, folders and media of a folder (at most 3 levels deep, about
// AItemLimit entries) and picks up to APreviewLimit previews; for a file, its
// own summary. A path that does not exist gives the empty result. ALens as
// for CollectPreviews.
TIndexResult IndexPath(const std::string& APath, bool AIsFolder, int APreviewLimit, int AItemLimit,
                       const TShareLens* ALens = nullptr);

}  // namespace qv
