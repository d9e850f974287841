/*
 * Keeps groups and shares in memory, backed by one JSON file that may also be changed from
 * outside. Setters pass through Change, which takes in a newer file, alters the maps and writes
 * everything back; several getters first call ReloadIfFileChanged, and single lookups and lists
 * hand out clones. FSaveLock orders loads and saves and is taken before FLock, which guards the
 * maps and is not held while the file is read or written. Download counters skip the immediate
 * save: they gather in FPendingDownloads, survive a reload and are written by the next save.
 */
#include "core/Storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Index.h"
#include "core/JsonFields.h"
#include "core/Security.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSharesFileName = "shares.json";
// Two seconds in nanoseconds: the least time between two looks at the file by ReloadIfFileChanged
// once a look has succeeded.
constexpr std::int64_t kReloadCheckNanos = 2'000'000'000;
constexpr size_t kShareTokenLength = 22;
constexpr size_t kGroupIdLength = 10;

// shares.json: the two arrays and the members of their elements, in writing order.
constexpr const char* kKeyGroups = "groups";
constexpr const char* kKeyShares = "shares";

constexpr const char* kKeyGroupId = "id";
constexpr const char* kKeyGroupName = "name";
constexpr const char* kKeyGroupLogin = "login";
constexpr const char* kKeyGroupLevel = "level";
constexpr const char* kKeyGroupPublic = "public";
constexpr const char* kKeyGroupHash = "hash";
constexpr const char* kKeyGroupSalt = "salt";
constexpr const char* kKeyGroupRights = "rights";
constexpr const char* kKeyGroupCreated = "created";
constexpr const char* kKeyGroupIps = "ips";

constexpr const char* kKeyShareToken = "token";
constexpr const char* kKeyShareKind = "kind";
constexpr const char* kKeySharePath = "path";
constexpr const char* kKeyShareTitle = "title";
constexpr const char* kKeyShareDesc = "desc";
constexpr const char* kKeyShareGroup = "group";
constexpr const char* kKeyShareGroups = "groups";
constexpr const char* kKeyShareCreated = "created";
constexpr const char* kKeyShareExpires = "expires";
constexpr const char* kKeyShareMaxDownloads = "maxDownloads";
constexpr const char* kKeyShareDownloads = "downloads";
constexpr const char* kKeyShareBytes = "bytes";
constexpr const char* kKeyShareEnabled = "enabled";
constexpr const char* kKeyShareFiles = "files";
constexpr const char* kKeyShareFolders = "folders";
constexpr const char* kKeyShareImages = "images";
constexpr const char* kKeyShareVideos = "videos";
constexpr const char* kKeyShareAudios = "audios";
constexpr const char* kKeyShareSize = "size";
constexpr const char* kKeySharePreviews = "previews";
// Optional: written only when set, so older files load and save unchanged.
constexpr const char* kKeyShareUploadMaxFiles = "uploadMaxFiles";
constexpr const char* kKeyShareUploadMaxMB = "uploadMaxMB";
constexpr const char* kKeyShareUploadExtensions = "uploadExtensions";

// Taken from the monotonic clock, so setting the system time neither delays nor hurries the next
// check of the file.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- Reading: absent or null members take their default; a member of the
// wrong type ends the load. Numbers and booleans read as text where text is due.

[[noreturn]] void WrongType(const std::string& AKey, const char* = nullptr) {
  throw EFileServerError("Некорректный файл shares.json: неверный тип элемента \"" + AKey + "\"");
}

using TFields = TJsonFields<ordered_json>;

TFields Fields(const ordered_json& AElement) {
  return TFields(AElement, TTextRule::Lenient, WrongType);
}

// ALoadTime stands in for a missing creation time; it is taken once per load, so all such elements
// get the same one. A group without a name shows its id.
TGroup ReadGroup(const ordered_json& AElement, TDateTime ALoadTime) {
  if (!AElement.is_object()) WrongType(kKeyGroups);
  const TFields f = Fields(AElement);
  TGroup g;
  g.FId = f.Text(kKeyGroupId);
  g.FName = f.Text(kKeyGroupName, g.FId);
  g.FLogin = f.Text(kKeyGroupLogin);
  g.FLevel = LevelFromInt(f.Int64(kKeyGroupLevel));
  g.FIsPublic = f.Bool(kKeyGroupPublic, true);
  g.FPasswordHash = f.Text(kKeyGroupHash);
  g.FPasswordSalt = f.Text(kKeyGroupSalt);
  g.FRights = RightsFromString(f.Text(kKeyGroupRights, "bd"));
  g.FCreated = f.Number(kKeyGroupCreated, ALoadTime);
  g.FIPWhitelist = f.TextList(kKeyGroupIps);
  return g;
}

TShare ReadShare(const ordered_json& AElement, TDateTime ALoadTime) {
  if (!AElement.is_object()) WrongType(kKeyShares);
  const TFields f = Fields(AElement);
  TShare s;
  s.FToken = f.Text(kKeyShareToken);
  // Only the number 1 makes a folder share; a missing kind or any other number reads as a file
  // share.
  s.FKind = f.Int64(kKeyShareKind) == 1 ? TShareKind::skFolder : TShareKind::skFile;
  s.FPath = f.Text(kKeySharePath);
  s.FTitle = f.Text(kKeyShareTitle);
  s.FDescription = f.Text(kKeyShareDesc);
  // Old files know a single "group" only.
  std::vector<std::string> groups = f.TextList(kKeyShareGroups);
  if (!groups.empty())
    s.FGroups = std::move(groups);
  else
    s.SetGroupId(f.Text(kKeyShareGroup, kPublicGroupId));
  s.FCreated = f.Number(kKeyShareCreated, ALoadTime);
  s.FExpires = f.Number(kKeyShareExpires, 0);
  s.FMaxDownloads = f.Int32(kKeyShareMaxDownloads);
  s.FDownloads = f.Int32(kKeyShareDownloads);
  s.FBytesSent = f.Int64(kKeyShareBytes);
  s.FEnabled = f.Bool(kKeyShareEnabled, true);
  s.FFileCount = f.Int32(kKeyShareFiles);
  s.FFolderCount = f.Int32(kKeyShareFolders);
  s.FImageCount = f.Int32(kKeyShareImages);
  s.FVideoCount = f.Int32(kKeyShareVideos);
  s.FAudioCount = f.Int32(kKeyShareAudios);
  s.FTotalSize = f.Int64(kKeyShareSize);
  s.FPreviews = f.TextList(kKeySharePreviews);
  // A negative limit becomes 0, the value WriteShare treats as not set and leaves out.
  s.FUploadMaxFiles = std::max(0, f.Int32(kKeyShareUploadMaxFiles));
  s.FUploadMaxMB = std::max(0, f.Int32(kKeyShareUploadMaxMB));
  // Extensions are kept in lower case without leading dots: " .JPG " becomes "jpg", and "..tar.gz"
  // becomes "tar.gz". An entry of dots or blanks alone is dropped.
  for (std::string ext : f.TextList(kKeyShareUploadExtensions)) {
    ext = LowerAscii(Trim(ext));
    while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (!ext.empty()) s.FUploadExtensions.push_back(ext);
  }
  return s;
}

// Null for a member that is absent or null, which the loader treats as an empty list. Anything
// else that is not an array ends the load.
const ordered_json* ReadArrayMember(const ordered_json& ADoc, const char* AKey) {
  const ordered_json* v = TFields(ADoc).Member(AKey);
  if (v && !v->is_array()) WrongType(AKey);
  return v;
}

// --- Writing, members in the order of the file format.

ordered_json WriteGroup(const TGroup& AGroup) {
  ordered_json o = ordered_json::object();
  o[kKeyGroupId] = AGroup.FId;
  o[kKeyGroupName] = AGroup.FName;
  o[kKeyGroupLogin] = AGroup.FLogin;
  o[kKeyGroupLevel] = static_cast<int>(AGroup.FLevel);
  o[kKeyGroupPublic] = AGroup.FIsPublic;
  o[kKeyGroupHash] = AGroup.FPasswordHash;
  o[kKeyGroupSalt] = AGroup.FPasswordSalt;
  o[kKeyGroupRights] = RightsToString(AGroup.FRights);
  o[kKeyGroupCreated] = AGroup.FCreated;
  o[kKeyGroupIps] = AGroup.FIPWhitelist;
  return o;
}

ordered_json WriteShare(const TShare& AShare) {
  ordered_json o = ordered_json::object();
  o[kKeyShareToken] = AShare.FToken;
  // ReadShare takes 1 as a folder, so skFolder has to keep that value for files to load back
  // correctly.
  o[kKeyShareKind] = static_cast<int>(AShare.FKind);
  o[kKeySharePath] = AShare.FPath;
  o[kKeyShareTitle] = AShare.FTitle;
  o[kKeyShareDesc] = AShare.FDescription;
  // Both forms are written, so a reader that knows only the single "group" still finds one.
  o[kKeyShareGroup] = AShare.GroupId();
  o[kKeyShareGroups] = AShare.FGroups;
  o[kKeyShareCreated] = AShare.FCreated;
  o[kKeyShareExpires] = AShare.FExpires;
  o[kKeyShareMaxDownloads] = AShare.FMaxDownloads;
  o[kKeyShareDownloads] = AShare.FDownloads;
  o[kKeyShareBytes] = AShare.FBytesSent;
  o[kKeyShareEnabled] = AShare.FEnabled;
  o[kKeyShareFiles] = AShare.FFileCount;
  o[kKeyShareFolders] = AShare.FFolderCount;
  o[kKeyShareImages] = AShare.FImageCount;
  o[kKeyShareVideos] = AShare.FVideoCount;
  o[kKeyShareAudios] = AShare.FAudioCount;
  o[kKeyShareSize] = AShare.FTotalSize;
  o[kKeySharePreviews] = AShare.FPreviews;
  if (AShare.FUploadMaxFiles > 0) o[kKeyShareUploadMaxFiles] = AShare.FUploadMaxFiles;
  if (AShare.FUploadMaxMB > 0) o[kKeyShareUploadMaxMB] = AShare.FUploadMaxMB;
  if (!AShare.FUploadExtensions.empty()) o[kKeyShareUploadExtensions] = AShare.FUploadExtensions;
  return o;
}

// The owner's file is copied aside before anything is ever saved over it.
void ReportBadFile(const std::string& AFile, const std::string& AError) {
  const std::string copy = KeepBadCopy(AFile);
  // The message names the copy only when KeepBadCopy returned a name.
  std::string text = "Не удалось прочитать " + AFile + ": " + AError;
  if (!copy.empty()) text += " (копия файла сохранена как " + copy + ")";
  ReportDataFileProblem(text);
}

// "/srv/a//" becomes "/srv/a", while "/" stays as it is. AddShare needs this because the file name
// part of a path ending in a separator is empty and would give an empty title.
std::string WithoutTrailingSeparator(std::string APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.pop_back();
  return APath;
}

}  // namespace

TStorage::TStorage(const std::string& AFileName)
    : FFileName(AFileName.empty() ? (fs::path(DataDirectory()) / kSharesFileName).string() : AFileName) {}

// Runs one change from start to end. AChange is called with FLock held exclusively, so it must not
// call a method that takes that lock, and it must return false only when it altered nothing, since
// nothing is then marked or saved. If writing throws, the change stays in memory and FDirty stays
// set, so a later SaveIfDirty tries again.
template <class F>
bool TStorage::Change(F&& AChange) {
  std::lock_guard save(FSaveLock);
  // A newer file is taken in first; otherwise the save below would write old data over changes
  // made outside.
  MergeUnderSaveLock();
  {
    std::unique_lock lock(FLock);
    if (!AChange()) return false;
    MarkChanged();
  }
  SaveUnderSaveLock();
  return true;
}

// The caller holds FLock exclusively. The count, unlike the flag, lets SaveUnderSaveLock notice a
// change that came in while it was writing.
void TStorage::MarkChanged() {
  FDirty = true;
  ++FChangeCount;
}

// The caller holds FLock exclusively. Shares fall back to this group when theirs is unknown or
// deleted, so it has to exist after every load, failed ones included.
void TStorage::EnsurePublicGroup() {
  if (FGroups.count(kPublicGroupId)) return;
  TGroup g;
  g.FId = kPublicGroupId;
  g.FName = "Публичная";
  FGroups[g.FId] = std::move(g);
}

// ---------------------------------------------------------------- file

void TStorage::Load() {
  std::lock_guard save(FSaveLock);
  LoadUnderSaveLock();
}

// The caller holds FSaveLock. Reading and parsing happen before FLock is taken, so readers wait
// only while the maps are refilled. A missing file gives empty maps with just the public group.
void TStorage::LoadUnderSaveLock() {
  std::error_code ec;
  const bool exists = fs::exists(FFileName, ec);
  // The stamp is taken before reading, so a write racing with the read is
  // seen as a change at the next check.
  const long long stamp = exists ? FileStamp(FFileName) : 0;
  try {
    std::string error;
    const ordered_json doc = exists ? ParseDataFileText(ReadFileBytes(FFileName), &error) : ordered_json();
    // Text that is not a JSON object is reported without throwing, and the load goes on as with an
    // empty document.
    if (exists && !doc.is_object())
      ReportBadFile(FFileName, error.empty() ? "файл не содержит объект JSON" : error);
    const TDateTime loadTime = Now();
    std::unique_lock lock(FLock);
    FShares.clear();
    FGroups.clear();
    if (doc.is_object()) {
      if (const ordered_json* groups = ReadArrayMember(doc, kKeyGroups))
        for (const auto& e : *groups) {
          TGroup g = ReadGroup(e, loadTime);
          // An element without an id has no key and is dropped; a repeated id keeps the last
          // element. Shares are treated the same way by token.
          if (!g.FId.empty()) FGroups[g.FId] = std::move(g);
        }
      if (const ordered_json* shares = ReadArrayMember(doc, kKeyShares))
        for (const auto& e : *shares) {
          TShare s = ReadShare(e, loadTime);
          if (!s.FToken.empty()) FShares[s.FToken] = std::move(s);
        }
    }
    EnsurePublicGroup();
    // Counters not yet saved live on over the reload.
    for (const auto& [token, counts] : FPendingDownloads)
      if (auto it = FShares.find(token); it != FShares.end()) {
        // If the file says 10 downloads and 3 are pending, memory shows 13, and the next save
        // writes 13.
        it->second.FDownloads += counts.first;
        it->second.FBytesSent += counts.second;
      }
    // What was just read needs no saving; only counters still pending do.
    FDirty = !FPendingDownloads.empty();
    if (exists) FFileStamp = stamp;
    FLastCheck = SteadyNanos();
  } catch (const std::exception& e) {
    // Reported and copied aside once; this version of the file is not read
    // again, the next one (the owner's repair) is.
    ReportBadFile(FFileName, e.what());
    // The lock taken inside the try block was released as the exception left it, so it can be
    // taken again here.
    std::unique_lock lock(FLock);
    EnsurePublicGroup();
    if (exists) FFileStamp = stamp;
    FLastCheck = SteadyNanos();
    throw;
  }
}

// The caller holds FSaveLock and must not hold FLock. Unlike ReloadIfFileChanged it has no waiting
// time, since a save about to follow needs the newest file.
void TStorage::MergeUnderSaveLock() {
  std::error_code ec;
  if (!fs::exists(FFileName, ec)) return;
  const long long stamp = FileStamp(FFileName);
  bool changed;
  {
    std::shared_lock lock(FLock);
    // A stamp of 0 counts as unknown and causes no reload.
    changed = stamp != 0 && stamp != FFileStamp;
  }
  if (!changed) return;
  try {
    LoadUnderSaveLock();
  } catch (const std::exception&) {
    // Reported, and the file copied aside: this process goes on with what it
    // could read rather than refuse every change.
    std::unique_lock lock(FLock);
    FFileStamp = stamp;
  }
}

void TStorage::Save() {
  std::lock_guard save(FSaveLock);
  SaveUnderSaveLock();
}

// Merging comes first, so counters pending here are added to the values of a newer file instead of
// replacing them. A merge that reloads may itself clear FDirty, so the flag is read afterwards.
void TStorage::SaveIfDirty() {
  std::lock_guard save(FSaveLock);
  MergeUnderSaveLock();
  bool dirty;
  {
    std::shared_lock lock(FLock);
    dirty = FDirty;
  }
  if (dirty) SaveUnderSaveLock();
}

// The caller holds FSaveLock. The document, the pending counters and the change count are taken
// under one shared lock and so describe the same moment. The file is then written without FLock,
// which lets downloads be registered meanwhile. If the write throws, the pending counters and
// FDirty stay as they are.
void TStorage::SaveUnderSaveLock() {
  ordered_json doc = ordered_json::object();
  std::uint64_t changes;
  std::map<std::string, std::pair<std::int32_t, std::int64_t>> written;
  {
    std::shared_lock lock(FLock);
    written = FPendingDownloads;
    ordered_json groups = ordered_json::array();
    for (const auto& [id, g] : FGroups) groups.push_back(WriteGroup(g));
    ordered_json shares = ordered_json::array();
    for (const auto& [token, s] : FShares) shares.push_back(WriteShare(s));
    doc[kKeyGroups] = std::move(groups);
    doc[kKeyShares] = std::move(shares);
    changes = FChangeCount;
  }
  // Password hashes: readable by the owner only.
  ReplaceDataFile(FFileName, FFileName + ".tmp", DataFileText(doc), true);
  const long long stamp = FileStamp(FFileName);
  std::unique_lock lock(FLock);
  // What came in while the file was written stays pending.
  for (const auto& [token, counts] : written) {
    // With 2 downloads and 500 bytes written and 3 downloads and 900 bytes pending by now, 1 and
    // 400 remain for the next save.
    auto& pending = FPendingDownloads[token];
    pending.first -= counts.first;
    pending.second -= counts.second;
    if (pending.first == 0 && pending.second == 0) FPendingDownloads.erase(token);
  }
  // A change made during the write has raised FChangeCount, and the flag then stays set so that it
  // is saved too.
  if (FChangeCount == changes) FDirty = false;
  // Remembering the stamp of our own write keeps it from being taken for an outside change.
  FFileStamp = stamp;
  FLastCheck = SteadyNanos();
}

// Called before a reader takes FLock, never with it held, because it takes that lock itself. At
// most one caller looks at the file at a time; the others go on with the data in memory.
void TStorage::ReloadIfFileChanged() {
  // FLastCheck is read without FLock, so the usual call costs only a clock reading.
  if (SteadyNanos() - FLastCheck.load() < kReloadCheckNanos) return;
  // A save or load under way: look again at the next call.
  std::unique_lock save(FSaveLock, std::try_to_lock);
  if (!save.owns_lock()) return;
  std::error_code ec;
  if (!fs::exists(FFileName, ec)) return;
  const long long stamp = FileStamp(FFileName);
  if (stamp == 0) return;
  bool changed;
  {
    std::unique_lock lock(FLock);
    // Set even when nothing changed, so the following calls leave the file alone for two seconds.
    FLastCheck = SteadyNanos();
    changed = stamp != FFileStamp;
  }
  if (!changed) return;
  try {
    LoadUnderSaveLock();
  } catch (const std::exception&) {
    // Reported; readers go on with what could be read.
  }
}

// ---------------------------------------------------------------- groups

std::string TStorage::NewGroupId() const {
  std::string id;
  do id = RandomString(kGroupIdLength);
  while (FGroups.count(id));
  return id;
}

TGroup TStorage::AddGroup(const std::string& AName, bool APublic, const std::string& APassword,
                          TGroupRights ARights) {
  // Hashing is slow on purpose; never under the lock.
  const TPasswordHash hash = APassword.empty() ? TPasswordHash{} : HashPassword(APassword);
  // Filled inside the change, so the caller gets the new group with its id without a second
  // lookup.
  TGroup copy;
  Change([&] {
    TGroup g;
    g.FId = NewGroupId();
    g.FName = AName;
    g.FIsPublic = APublic;
    g.FRights = ARights;
    g.FPasswordHash = hash.Hash;
    g.FPasswordSalt = hash.Salt;
    g.FLevel = kLevelGuest;
    g.FCreated = Now();
    copy = g.Clone();
    FGroups[g.FId] = std::move(g);
    return true;
  });
  return copy;
}

bool TStorage::UpdateGroup(const std::string& AId, const std::string& AName, const std::string& APassword,
                           TGroupRights ARights, const std::vector<std::string>& AWhitelist,
                           bool AClearPassword) {
  const TPasswordHash hash = APassword.empty() ? TPasswordHash{} : HashPassword(APassword);
  return Change([&] {
    auto it = FGroups.find(AId);
    if (it == FGroups.end()) return false;
    TGroup& g = it->second;
    g.FName = AName;
    g.FRights = ARights;
    g.FIPWhitelist = AWhitelist;
    // A new password wins over AClearPassword. With neither, the old hash and salt stay, so a form
    // can send an empty password to mean unchanged.
    if (!APassword.empty()) {
      g.FPasswordHash = hash.Hash;
      g.FPasswordSalt = hash.Salt;
    } else if (AClearPassword) {
      g.FPasswordHash.clear();
      g.FPasswordSalt.clear();
    }
    // Follows from the password: a group is public exactly when it has none after this update.
    g.FIsPublic = g.FPasswordHash.empty();
    return true;
  });
}

bool TStorage::DeleteGroup(const std::string& AId) {
  // The public group is where shares of deleted groups go, so it cannot be deleted itself.
  if (AId == kPublicGroupId) return false;
  return Change([&] {
    auto it = FGroups.find(AId);
    if (it == FGroups.end()) return false;
    // Shares move before the group is erased, in the same change, so both are saved together.
    for (auto& [token, s] : FShares)
      if (s.GroupId() == AId) s.SetGroupId(kPublicGroupId);
    FGroups.erase(it);
    return true;
  });
}

std::optional<TGroup> TStorage::GetGroup(const std::string& AId) {
  ReloadIfFileChanged();
  std::shared_lock lock(FLock);
  auto it = FGroups.find(AId);
  if (it == FGroups.end()) return std::nullopt;
  return it->second.Clone();
}

std::optional<TGroup> TStorage::FindGroupByLogin(const std::string& ALogin) {
  const std::string login = Trim(ALogin);
  if (login.empty()) return std::nullopt;
  ReloadIfFileChanged();
  std::shared_lock lock(FLock);
  // Logins are searched through all groups before any name, so a group whose name equals another's
  // login cannot take its place. The second pass accepts only groups with a password.
  for (const auto& [id, g] : FGroups)
    if (SameTextAscii(g.FLogin, login)) return g.Clone();
  for (const auto& [id, g] : FGroups)
    if (!g.FPasswordHash.empty() && SameTextAscii(g.FName, login)) return g.Clone();
  return std::nullopt;
}

// False for an unknown id or a login already used by another group, compared without regard to
// ASCII case. The check runs inside the change, so two callers cannot both claim one login.
bool TStorage::SetGroupAccount(const std::string& AId, const std::string& ALogin, TGroupLevel ALevel) {
  const std::string login = Trim(ALogin);
  return Change([&] {
    auto it = FGroups.find(AId);
    if (it == FGroups.end()) return false;
    // An empty login removes the account name, and any number of groups may have none.
    if (!login.empty())
      for (const auto& [id, g] : FGroups)
        if (id != AId && SameTextAscii(g.FLogin, login)) return false;
    it->second.FLogin = login;
    it->second.FLevel = ALevel;
    return true;
  });
}

// Reads memory as it stands, without looking at the file first.
std::vector<TGroup> TStorage::GroupList() const {
  std::shared_lock lock(FLock);
  std::vector<TGroup> result;
  result.reserve(FGroups.size());
  for (const auto& [id, g] : FGroups) result.push_back(g.Clone());
  return result;
}

// ---------------------------------------------------------------- shares

std::vector<std::string> TStorage::NormalizeGroupIds(const std::vector<std::string>& AGroups) const {
  std::vector<std::string> result;
  for (const auto& id : AGroups) {
    if (Trim(id).empty() || !FGroups.count(id)) continue;
    if (std::find(result.begin(), result.end(), id) != result.end()) continue;
    result.push_back(id);
  }
  if (result.empty()) result.push_back(kPublicGroupId);
  return result;
}

// Needs FLock held until the share is inserted, as with NewGroupId.
std::string TStorage::NewShareToken() const {
  std::string token;
  do token = RandomString(kShareTokenLength);
  while (FShares.count(token));
  return token;
}

namespace {

// Replaces only what the index counts; download counters, limits and texts of the share stay
// untouched.
void SetSummary(TShare& AShare, const TIndexResult& AIndex) {
  AShare.FFileCount = AIndex.Files;
  AShare.FFolderCount = AIndex.Folders;
  AShare.FImageCount = AIndex.Images;
  AShare.FVideoCount = AIndex.Videos;
  AShare.FAudioCount = AIndex.Audios;
  AShare.FTotalSize = AIndex.TotalSize;
  AShare.FPreviews = AIndex.Previews;
}

}  // namespace

TShare TStorage::AddShare(const std::string& APath, const std::string& AGroupId, const std::string& ATitle) {
  std::error_code ec;
  // Follows symbolic links, so a link is shared as the kind of thing it leads to.
  const fs::file_status st = fs::status(APath, ec);
  if (APath.empty() || ec || !fs::exists(st))
    throw EFileServerError(TMessage{"path_not_found", {{"path", APath}}});
  const bool isFolder = fs::is_directory(st);
  const std::string path = WithoutTrailingSeparator(APath);
  std::string title = ATitle;
  if (title.empty()) title = fs::path(path).filename().string();
  // A slow disk must not hold up other users of the store.
  TIndexResult index = IndexPath(path, isFolder, kSharePreviewLimit, kShareItemLimit);

  TShare copy;
  Change([&] {
    TShare s;
    s.FToken = NewShareToken();
    s.FKind = isFolder ? TShareKind::skFolder : TShareKind::skFile;
    s.FPath = path;
    s.FTitle = title;
    // An unknown group does not fail the call: the share goes to the public group.
    s.SetGroupId(!AGroupId.empty() && FGroups.count(AGroupId) ? AGroupId : kPublicGroupId);
    SetSummary(s, index);
    s.FCreated = Now();
    s.FEnabled = true;
    copy = s.Clone();
    FShares[s.FToken] = std::move(s);
    return true;
  });
  return copy;
}

// Indexes a folder share again when the folder's own time changed or the last look is a minute
// old. The second condition is needed because a change deeper in the tree does not alter the time
// of the top folder.
bool TStorage::RefreshSummary(TShare& AShare) {
  if (AShare.FKind != TShareKind::skFolder) return false;
  constexpr std::int64_t kSummaryAge = 60'000'000'000;  // ns
  struct stat st {};
  if (::stat(AShare.FPath.c_str(), &st) != 0) return false;
  const std::int64_t folderTime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  {
    std::lock_guard lock(FSummaryLock);
    TSummaryMade& made = FSummaryMade[AShare.FToken];
    // The first look after a start trusts what was stored for a minute.
    if (made.At == 0) made = {now, folderTime};
    if (made.FolderTime == folderTime && now - made.At < kSummaryAge) return false;
    // Marked before the slow walk, so other callers asking meanwhile return at once instead of
    // walking the same folder.
    made = {now, folderTime};
  }
  const TIndexResult index = IndexPath(AShare.FPath, true, kSharePreviewLimit, kShareItemLimit);
  // An unchanged summary stops here and spares a write of the whole file.
  if (index.Files == AShare.FFileCount && index.Folders == AShare.FFolderCount &&
      index.Images == AShare.FImageCount && index.Videos == AShare.FVideoCount &&
      index.Audios == AShare.FAudioCount && index.TotalSize == AShare.FTotalSize &&
      index.Previews == AShare.FPreviews)
    return false;
  Change([&] {
    auto it = FShares.find(AShare.FToken);
    if (it == FShares.end()) return false;
    TShare& s = it->second;
    SetSummary(s, index);
    // The caller gets the stored share, with whatever else was changed in it during the walk.
    AShare = s.Clone();
    return true;
  });
  return true;
}

std::optional<TShare> TStorage::GetShare(const std::string& AToken) {
  if (AToken.empty()) return std::nullopt;
  ReloadIfFileChanged();
  std::shared_lock lock(FLock);
  auto it = FShares.find(AToken);
  if (it == FShares.end()) return std::nullopt;
  return it->second.Clone();
}

bool TStorage::DeleteShare(const std::string& AToken) {
  // An unknown token erases nothing and gives false, so the file is not written.
  return Change([&] { return FShares.erase(AToken) > 0; });
}

bool TStorage::SetShareGroup(const std::string& AToken, const std::string& AGroupId) {
  return Change([&] {
    auto it = FShares.find(AToken);
    // An unknown group is refused here, whereas SetShareGroups drops unknown ids and falls back to
    // the public group.
    if (it == FShares.end() || !FGroups.count(AGroupId)) return false;
    it->second.SetGroupId(AGroupId);
    return true;
  });
}

bool TStorage::SetShareGroups(const std::string& AToken, const std::vector<std::string>& AGroups) {
  return Change([&] {
    auto it = FShares.find(AToken);
    if (it == FShares.end()) return false;
    it->second.FGroups = NormalizeGroupIds(AGroups);
    return true;
  });
}

// The whole batch is one change with one save. Unknown tokens are passed over, and if none is
// found nothing is written and the result is 0.
int TStorage::SetSharesGroups(const std::vector<std::string>& ATokens,
                              const std::vector<std::string>& AGroups) {
  int changed = 0;
  Change([&] {
    const std::vector<std::string> groups = NormalizeGroupIds(AGroups);
    for (const auto& token : ATokens) {
      auto it = FShares.find(token);
      if (it == FShares.end()) continue;
      it->second.FGroups = groups;
      ++changed;
    }
    return changed > 0;
  });
  return changed;
}

bool TStorage::SetShareEnabled(const std::string& AToken, bool AEnabled) {
  return Change([&] {
    auto it = FShares.find(AToken);
    if (it == FShares.end()) return false;
    it->second.FEnabled = AEnabled;
    return true;
  });
}

bool TStorage::SetShareInfo(const std::string& AToken, const std::string& ATitle,
                            const std::string& ADescription) {
  const std::string title = Trim(ATitle);
  return Change([&] {
    auto it = FShares.find(AToken);
    if (it == FShares.end()) return false;
    // A blank title keeps the old one, while the description is replaced even by an empty text.
    if (!title.empty()) it->second.FTitle = title;
    it->second.FDescription = ADescription;
    return true;
  });
}

// Both limits are replaced together, so a caller changing one passes the present value of the
// other.
bool TStorage::SetShareLimits(const std::string& AToken, TDateTime AExpires, std::int32_t AMaxDownloads) {
  return Change([&] {
    auto it = FShares.find(AToken);
    if (it == FShares.end()) return false;
    it->second.FExpires = AExpires;
    it->second.FMaxDownloads = AMaxDownloads;
    return true;
  });
}

std::vector<TShare> TStorage::ShareList() {
  ReloadIfFileChanged();
  std::vector<TShare> result;
  {
    std::shared_lock lock(FLock);
    result.reserve(FShares.size());
    for (const auto& [token, s] : FShares) result.push_back(s.Clone());
  }
  // Newest first, sorted outside the lock; shares created at the same time keep the order they had
  // in the map.
  std::stable_sort(result.begin(), result.end(),
                   [](const TShare& A, const TShare& B) { return A.FCreated > B.FCreated; });
  return result;
}

int TStorage::ShareCount() const {
  std::shared_lock lock(FLock);
  return static_cast<int>(FShares.size());
}

// Raises the share itself, so GetShare shows it at once, and the pending count, so a reload cannot
// lose it. Nothing is written here: saving the whole file for each download would be too slow.
void TStorage::RegisterDownload(const std::string& AToken, std::int64_t ABytes) {
  std::unique_lock lock(FLock);
  auto it = FShares.find(AToken);
  if (it == FShares.end()) return;
  ++it->second.FDownloads;
  it->second.FBytesSent += ABytes;
  auto& pending = FPendingDownloads[AToken];
  ++pending.first;
  pending.second += ABytes;
  MarkChanged();
}

// Adds traffic without counting a download. Zero or negative amounts return before the lock and do
// not mark the store as changed.
void TStorage::RegisterBytes(const std::string& AToken, std::int64_t ABytes) {
  if (ABytes <= 0) return;
  std::unique_lock lock(FLock);
  auto it = FShares.find(AToken);
  if (it == FShares.end()) return;
  it->second.FBytesSent += ABytes;
  FPendingDownloads[AToken].second += ABytes;
  MarkChanged();
}

// ---------------------------------------------------------------- accessor

TStorage& Storage() {
  // Never freed: request threads may still call in while the process ends.
  static std::atomic<TStorage*> instance{nullptr};
  static std::mutex lock;
  // The acquire pairs with the release below: a thread that sees the pointer also sees the loaded
  // maps, and later calls need no mutex.
  if (TStorage* s = instance.load(std::memory_order_acquire)) return *s;
  std::lock_guard guard(lock);
  // Another thread may have made the store while this one waited. The mutex already orders the
  // two, so a relaxed read is enough.
  if (TStorage* s = instance.load(std::memory_order_relaxed)) return *s;
  auto* store = new TStorage();
  try {
    store->Load();
  } catch (const std::exception&) {
    // Reported with the file's name, and the file copied aside: the store
    // goes on with what it could read instead of failing its first caller.
  }
  // Published only after loading, so no caller meets a store that has not yet read its file.
  instance.store(store, std::memory_order_release);
  return *store;
}

}  // namespace qv
