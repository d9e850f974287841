#pragma once

// All shares and access groups, in memory and in shares.json. The desktop
// program and the service both use the file without locking it against each
// other; each store reloads when the other process has rewritten it (looked
// at no more often than every 2 seconds). Callers only ever get copies.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/Types.h"

namespace qv {

class TStorage {
 public:
  // AFileName empty: the data directory joined with shares.json.
  explicit TStorage(const std::string& AFileName = "");
  TStorage(const TStorage&) = delete;
  TStorage& operator=(const TStorage&) = delete;

  const std::string& FileName() const { return FFileName; }

  // Replaces the contents by the file. A file that is not a JSON object gives
  // an empty store; a member of the wrong type raises after the elements read
  // before it. The public group always exists afterwards.
  void Load();
  void Save();
  // Writes pending download counters.
  void SaveIfDirty();
  void ReloadIfFileChanged();

  TGroup AddGroup(const std::string& AName, bool APublic, const std::string& APassword, TGroupRights ARights);
  bool UpdateGroup(const std::string& AId, const std::string& AName, const std::string& APassword,
                   TGroupRights ARights, const std::vector<std::string>& AWhitelist, bool AClearPassword);
  bool DeleteGroup(const std::string& AId);
  std::optional<TGroup> GetGroup(const std::string& AId);
  std::optional<TGroup> FindGroupByLogin(const std::string& ALogin);
  bool SetGroupAccount(const std::string& AId, const std::string& ALogin, TGroupLevel ALevel);
  std::vector<TGroup> GroupList() const;
  std::string DefaultGroupId() const { return kPublicGroupId; }

  // Throws EFileServerError "Путь не найден: ..." for a path that is neither
  // a file nor a folder.
  TShare AddShare(const std::string& APath, const std::string& AGroupId, const std::string& ATitle);
  std::optional<TShare> GetShare(const std::string& AToken);
  bool DeleteShare(const std::string& AToken);
  bool SetShareGroup(const std::string& AToken, const std::string& AGroupId);
  bool SetShareGroups(const std::string& AToken, const std::vector<std::string>& AGroups);
  int SetSharesGroups(const std::vector<std::string>& ATokens, const std::vector<std::string>& AGroups);
  bool SetShareEnabled(const std::string& AToken, bool AEnabled);
  bool SetShareInfo(const std::string& AToken, const std::string& ATitle, const std::string& ADescription);
  // AExpires 0: never; AMaxDownloads 0 or less: no limit.
  bool SetShareLimits(const std::string& AToken, TDateTime AExpires, std::int32_t AMaxDownloads);
  // A folder share's counts and previews follow its folder: made again when
  // the folder's time changed since, or at most once a minute otherwise (a
  // file added deeper down leaves the top folder's time alone). True when
  // the summary changed; AShare then carries the new one.
  bool RefreshSummary(TShare& AShare);
  // Newest first.
  std::vector<TShare> ShareList();
  int ShareCount() const;
  // Counts a finished download. Counters are kept as increments until they
  // are saved, and every save first takes in what the other process wrote,
  // so neither a reload nor the other process's save loses them. They reach
  // the file with the next change or SaveIfDirty (the server calls it at
  // least once a minute and when it stops).
  void RegisterDownload(const std::string& AToken, std::int64_t ABytes);
  // Bytes sent for the share that belong to a download already counted.
  void RegisterBytes(const std::string& AToken, std::int64_t ABytes);

 private:
  // Runs AChange under the write lock and saves when it answers true. The
  // save lock is held throughout, so a reload cannot slip in between a change
  // and its save and drop it.
  template <class F>
  bool Change(F&& AChange);

  void LoadUnderSaveLock();
  // Loads the file again when another process has written it since.
  void MergeUnderSaveLock();
  void SaveUnderSaveLock();
  void EnsurePublicGroup();
  void MarkChanged();
  std::vector<std::string> NormalizeGroupIds(const std::vector<std::string>& AGroups) const;
  std::string NewShareToken() const;
  std::string NewGroupId() const;

  mutable std::shared_mutex FLock;
  // Serialises saves and loads; always taken before FLock.
  std::mutex FSaveLock;
  std::map<std::string, TShare> FShares;
  std::map<std::string, TGroup> FGroups;
  std::string FFileName;
  bool FDirty = false;
  // Bumped by every change, so a save only clears FDirty when nothing
  // changed while it wrote.
  std::uint64_t FChangeCount = 0;
  long long FFileStamp = 0;
  // Downloads and bytes counted since the last save, by token.
  std::map<std::string, std::pair<std::int32_t, std::int64_t>> FPendingDownloads;
  // When each folder share's summary was last made, and its folder's time then.
  struct TSummaryMade {
    std::int64_t At = 0;
    std::int64_t FolderTime = 0;
  };
  std::mutex FSummaryLock;
  std::map<std::string, TSummaryMade> FSummaryMade;
  // Steady-clock nanoseconds of the last look at the file.
  std::atomic<std::int64_t> FLastCheck{0};
};

// The process's store, created and loaded on first use.
TStorage& Storage();

}  // namespace qv
