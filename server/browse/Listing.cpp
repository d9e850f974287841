// Folder listings of a share (/api/list) and the list of shares a visitor sees
// at the server root (/api/portal/list). Both only read the file system, the
// share store, the hidden list and the settings.

#include "server/browse/Listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Index.h"
#include "core/Mime.h"
#include "core/PathGuard.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "media/Thumbs.h"
#include "server/access/Access.h"
#include "server/browse/ListingDir.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// One directory entry that passed the filters. Rel, Size and MTime are filled
// for the entries of the returned page only: the sort needs name and kind
// alone, and a stat per entry would dominate the cost of a large folder.
struct TEntry {
  std::string Name;
  std::u16string Key;
  bool IsDir = false;
  // Where a folder really lies when a link is on the way ("" when not).
  std::string Real;
  std::string Rel;
  std::int64_t Size = 0;
  TDateTime MTime = 0;
};

bool EntryLess(const TEntry& A, const TEntry& B) {
  if (A.IsDir != B.IsDir) return A.IsDir;
  if (A.Key != B.Key) return A.Key < B.Key;
  // Names that differ only in ASCII case live side by side on this system;
  // their byte order keeps the pages stable.
  return A.Name < B.Name;
}

std::string JoinPath(const std::string& AFolder, const std::string& AName) {
  return !AFolder.empty() && AFolder.back() == '/' ? AFolder + AName : AFolder + "/" + AName;
}

std::string ForwardSlashes(std::string AText) {
  std::replace(AText.begin(), AText.end(), '\\', '/');
  return AText;
}

// The source's last-write time rides along, so browsers may keep a
// thumbnail for long and still fetch a new one once the file changes.
std::string ThumbUrl(const std::string& AToken, const std::string& APath, const std::string& ASource) {
  std::string url = "/t/" + AToken + "/" + EncodeUrlPath(APath);
  struct stat st {};
  if (!ASource.empty() && ::stat(ASource.c_str(), &st) == 0) url += "?v=" + std::to_string(st.st_mtime);
  return url;
}

// The error's text is the default language's; the caller answers it in the
// visitor's by its code.
ordered_json ListingError(const char* ACode) {
  ordered_json err;
  err["ok"] = false;
  err["error"] = Text(kDefaultLanguage, ACode);
  err["code"] = ACode;
  return err;
}

// The filters of a listing, in their order; the dot and ".." entries are
// already gone.
// AReal: the folder's real path when a link is on the way to it.
std::vector<TEntry> ReadEntries(const std::string& AFolder, const std::string& AReal,
                                const TNameSearch& ASearch, const TShareLens& ALens, bool AHideUnknown) {
  std::vector<TEntry> entries;
  TDirReader dir(AFolder);
  if (!dir.IsOpen()) return entries;
  while (const dirent* e = dir.Next()) {
    const char* name = e->d_name;
    // Dot names stay out of listings for the administrator too; the
    // administrator reaches them by direct link.
    if (TShareLens::IsDotName(name)) continue;
    if (!ASearch.Empty() && !ASearch.Matches(name)) continue;
    const std::string path = JoinPath(AFolder, name);
    const bool link = dir.IsLink(*e);
    const std::string real = TShareLens::RealOf(path, link, AReal);
    if (!ALens.Sees(path, link, real)) continue;
    const TNodeKind kind = dir.KindOf(*e);
    const bool listed = kind == TNodeKind::nkFolder
                            ? FolderHasListedFiles(path, kListedFilesBudget, ALens, real, AHideUnknown)
                            : kind == TNodeKind::nkFile && IsListedFile(name, AHideUnknown);
    if (!listed) continue;
    TEntry entry;
    entry.Name = name;
    entry.Key = ListingSortKey(entry.Name);
    entry.IsDir = kind == TNodeKind::nkFolder;
    if (entry.IsDir) entry.Real = real;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void FillDetails(TEntry& AEntry, const std::string& AFullPath, const std::string& ARelative) {
  AEntry.Rel = ARelative.empty() ? AEntry.Name : ARelative + "/" + AEntry.Name;
  struct stat st {};
  if (::stat(AFullPath.c_str(), &st) != 0) return;  // gone since the enumeration
  AEntry.Size = AEntry.IsDir ? 0 : static_cast<std::int64_t>(st.st_size);
  AEntry.MTime = ToDateTime(st.st_mtime);
}

// A chosen order needs every entry's size and time; folders stay first.
void SortByOrder(std::vector<TEntry>& AEntries, const std::string& AFolder, const std::string& ARelative,
                 const TListingOrder& AOrder) {
  for (TEntry& e : AEntries) FillDetails(e, JoinPath(AFolder, e.Name), ARelative);
  std::vector<std::string> keys;
  keys.reserve(AEntries.size());
  for (TEntry& e : AEntries) keys.push_back(NaturalSortKey(e.Name));
  std::vector<std::size_t> order(AEntries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto by = AOrder.Sort;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const TEntry &x = AEntries[a], &y = AEntries[b];
    if (x.IsDir != y.IsDir) return x.IsDir;
    if (AOrder.Descending) std::swap(a, b);
    const TEntry &l = AEntries[a], &r = AEntries[b];
    if (by == TListingSort::lsMTime && l.MTime != r.MTime) return l.MTime < r.MTime;
    if (by == TListingSort::lsSize && l.Size != r.Size) return l.Size < r.Size;
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return l.Name < r.Name;
  });
  std::vector<TEntry> sorted;
  sorted.reserve(AEntries.size());
  for (std::size_t i : order) sorted.push_back(std::move(AEntries[i]));
  // Element by element: the caller holds iterators into the vector.
  std::move(sorted.begin(), sorted.end(), AEntries.begin());
}

// cls, preview, playable, thumb and view of a file entry. view: the JPEG
// rendition the viewer shows for a picture browsers cannot show themselves.
void AddFileKeys(ordered_json& AObject, const std::string& AName, const std::string& AFullPath,
                 const std::string& AThumbUrl) {
  const TFileClass cls = FileClassOf(AName);
  AObject["cls"] = FileClassName(cls);
  AObject["preview"] = cls == fcImage || cls == fcAudio || cls == fcVideo || cls == fcText || cls == fcPdf;
  if (cls == fcAudio || cls == fcVideo) AObject["playable"] = IsPlayableMedia(AName);
  if (!ThumbDrawable(AFullPath)) return;
  AObject["thumb"] = AThumbUrl;
  if (cls == fcImage && NeedsViewRendition(AName))
    AObject["view"] = AThumbUrl + (AThumbUrl.find('?') == std::string::npos ? "?" : "&") +
                      "s=" + std::to_string(kThumbViewSize);
}

ordered_json FolderThumbs(const std::string& AFullPath, const std::string& AReal, const std::string& ARel,
                          const std::string& AToken, const TShareLens& ALens) {
  ordered_json urls = ordered_json::array();
  for (const std::string& preview :
       CollectPreviews(AFullPath, kListingPreviewCount, kPreviewVisitBudget, &ALens, AReal)) {
    const std::string source = JoinPath(AFullPath, preview);
    if (ThumbDrawable(source)) urls.push_back(ThumbUrl(AToken, ARel + "/" + ForwardSlashes(preview), source));
  }
  // No card either: it would be drawn from the same previews.
  return urls;
}

// What opening the folder shows, told from one read of it: the entries the
// lens lets through, files only of the kinds listed. Subfolders are not
// looked into, so one without listed files still counts.
std::int64_t FolderItemCount(const std::string& AFolder, const std::string& AReal, const TShareLens& ALens,
                             bool AHideUnknown) {
  TDirReader dir(AFolder);
  if (!dir.IsOpen()) return 0;
  std::int64_t count = 0;
  while (const dirent* e = dir.Next()) {
    if (TShareLens::IsDotName(e->d_name)) continue;
    const std::string path = JoinPath(AFolder, e->d_name);
    const bool link = dir.IsLink(*e);
    if (!ALens.Sees(path, link, TShareLens::RealOf(path, link, AReal))) continue;
    const TNodeKind kind = dir.KindOf(*e);
    if (kind == TNodeKind::nkFolder || (kind == TNodeKind::nkFile && IsListedFile(e->d_name, AHideUnknown)))
      ++count;
  }
  return count;
}

ordered_json EntryJson(const TEntry& AEntry, const std::string& AFullPath, const std::string& AToken,
                       bool AShowHidden, const TShareLens& ALens) {
  ordered_json o;
  o["name"] = AEntry.Name;
  o["rel"] = AEntry.Rel;
  o["isDir"] = AEntry.IsDir;
  o["size"] = AEntry.Size;
  o["mtime"] = FormatJsonDateTime(AEntry.MTime);
  if (AShowHidden) o["hidden"] = HiddenList().IsHidden(AFullPath);
  if (AEntry.IsDir) {
    o["cls"] = "folder";
    o["preview"] = false;
    o["thumbs"] = FolderThumbs(AFullPath, AEntry.Real, AEntry.Rel, AToken, ALens);
    o["count"] = FolderItemCount(AFullPath, AEntry.Real, ALens, Config().Snapshot()->HideUnknownTypes);
  } else {
    AddFileKeys(o, AEntry.Name, AFullPath, ThumbUrl(AToken, ForwardSlashes(AEntry.Rel), AFullPath));
  }
  return o;
}

ordered_json FileShareListing(const TShare& AShare) {
  ordered_json items = ordered_json::array();
  struct stat st {};
  if (::stat(AShare.FPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    const std::string name = fs::path(AShare.FPath).filename().string();
    ordered_json e;
    e["name"] = name;
    e["rel"] = name;
    e["isDir"] = false;
    e["size"] = static_cast<std::int64_t>(st.st_size);
    e["mtime"] = FormatJsonDateTime(ToDateTime(st.st_mtime));
    AddFileKeys(e, name, AShare.FPath, ThumbUrl(AShare.FToken, name, AShare.FPath));
    items.push_back(std::move(e));
  }
  const auto total = static_cast<int>(items.size());
  ordered_json out;
  out["ok"] = true;
  out["kind"] = "file";
  out["title"] = AShare.FTitle;
  out["description"] = AShare.FDescription;
  out["items"] = std::move(items);
  out["total"] = total;
  out["page"] = 1;
  out["pages"] = 1;
  return out;
}

ordered_json ShareThumbs(const TShare& AShare) {
  ordered_json urls = ordered_json::array();
  for (const std::string& preview : AShare.FPreviews) {
    const std::string source =
        AShare.FKind == TShareKind::skFolder ? JoinPath(AShare.FPath, preview) : AShare.FPath;
    if (ThumbDrawable(source)) urls.push_back(ThumbUrl(AShare.FToken, ForwardSlashes(preview), source));
  }
  if (urls.empty() && AShare.FKind == TShareKind::skFolder && ThumbDrawable(AShare.FPath))
    urls.push_back("/t/" + AShare.FToken + "/");
  return urls;
}

ordered_json ShareJson(const TShare& AShare, const std::map<std::string, std::string>& AGroupNames,
                       bool AShowPath) {
  ordered_json o;
  o["token"] = AShare.FToken;
  o["title"] = AShare.FTitle;
  o["description"] = AShare.FDescription;
  o["kind"] = AShare.FKind == TShareKind::skFolder ? "folder" : "file";
  o["url"] = "/s/" + AShare.FToken;
  o["downloads"] = AShare.FDownloads;
  o["bytes"] = AShare.FBytesSent;
  o["available"] = AShare.IsAvailable();
  o["created"] = FormatJsonDateTime(AShare.FCreated);
  o["files"] = AShare.FFileCount;
  o["folders"] = AShare.FFolderCount;
  o["images"] = AShare.FImageCount;
  o["videos"] = AShare.FVideoCount;
  o["audios"] = AShare.FAudioCount;
  o["size"] = AShare.FTotalSize;
  o["thumbs"] = ShareThumbs(AShare);
  if (AShowPath) o["path"] = AShare.FPath;
  const auto group = AGroupNames.find(AShare.GroupId());
  o["group"] = group == AGroupNames.end() ? std::string() : group->second;
  return o;
}

}  // namespace

ordered_json BuildListing(const TShare& AShare, const std::string& ARelative, const std::string& ASearch,
                          std::int32_t APage, std::int32_t APageSize, bool AShowHidden,
                          const TListingOrder& AOrder) {
  if (AShare.FKind != TShareKind::skFolder) return FileShareListing(AShare);
  std::string resolved, real;
  struct stat st {};
  const TShareLens lens = TShareLens::For(AShare, !AShowHidden);
  const TPathVerdict verdict = lens.Resolve(ARelative, resolved, st, nullptr, &real);
  if (verdict == TPathVerdict::pvRefused) return ListingError("bad_path");
  if (verdict != TPathVerdict::pvFound || !S_ISDIR(st.st_mode)) return ListingError("folder_not_found");
  const auto folder = &resolved;
  // With no link on the way the names are the real path: nothing to carry.
  if (real == resolved) real.clear();

  std::vector<TEntry> entries =
      ReadEntries(*folder, real, TNameSearch(ASearch), lens, Config().Snapshot()->HideUnknownTypes);
  const auto total = static_cast<std::int32_t>(
      std::min<size_t>(entries.size(), static_cast<size_t>(std::numeric_limits<std::int32_t>::max())));
  const TPageWindow window = PageWindow(total, APage, APageSize);
  // Only the returned page needs its exact order: select it, then sort it.
  const auto first = entries.begin() + window.First;
  const auto last = entries.begin() + (window.Last + 1);
  if (AOrder.Sort != TListingSort::lsDefault) {
    SortByOrder(entries, *folder, ARelative, AOrder);
  } else if (window.Last >= window.First) {
    std::nth_element(entries.begin(), first, entries.end(), EntryLess);
    std::partial_sort(first, last, entries.end(), EntryLess);
  }

  ordered_json items = ordered_json::array();
  for (auto it = first; it < last; ++it) {
    const std::string full = JoinPath(*folder, it->Name);
    FillDetails(*it, full, ARelative);
    items.push_back(EntryJson(*it, full, AShare.FToken, AShowHidden, lens));
  }
  ordered_json out;
  out["ok"] = true;
  out["kind"] = "folder";
  out["title"] = AShare.FTitle;
  out["description"] = AShare.FDescription;
  out["path"] = ARelative;
  out["items"] = std::move(items);
  out["total"] = total;
  out["page"] = window.Page;
  out["pages"] = window.Pages;
  return out;
}

ordered_json BuildShareList(const TSession& ASession) {
  std::map<std::string, std::string> groupNames;
  std::set<std::string> openGroups;  // public and without password
  for (const TGroup& group : Storage().GroupList()) {
    groupNames[group.FId] = group.FName;
    // A group that only lets visitors send files (a drop box) shows nothing
    // of its shares: their links are handed out, never listed.
    const bool looks = group.FRights.Has(TGroupRight::grBrowse) || group.FRights.Has(TGroupRight::grDownload);
    if (group.FIsPublic && group.FPasswordHash.empty() && looks) openGroups.insert(group.FId);
  }
  const bool admin = ASession.Level == kLevelAdministrator;
  ordered_json items = ordered_json::array();
  for (TShare& share : Storage().ShareList()) {
    if (!admin && !share.IsAvailable()) continue;
    bool visible = admin;
    for (const std::string& id : share.FGroups)
      visible =
          visible || openGroups.count(id) > 0 || ASession.Groups.find("|" + id + "|") != std::string::npos;
    if (!visible) continue;
    Storage().RefreshSummary(share);
    items.push_back(ShareJson(share, groupNames, admin));
  }
  ordered_json out;
  out["ok"] = true;
  out["login"] = ASession.Login;
  out["level"] = static_cast<int>(ASession.Level);
  out["levelName"] = LevelName(ASession.Level);
  out["webAdmin"] = Config().Get().WebAdminPanel;
  out["items"] = std::move(items);
  return out;
}

}  // namespace qv
