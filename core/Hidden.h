#pragma once

// Files and folders inside shares that the owner has hidden from visitors,
// kept in hidden.json. Everything below a hidden folder is hidden too. Keys
// are absolute paths with blanks trimmed, one trailing "/" removed and ASCII
// letters lower-cased (other letters keep their case). The list swallows its
// file errors: a broken file never stops the server.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace qv {

std::string NormalizeHiddenKey(const std::string& APath);

class THiddenList {
 public:
  // AFileName empty: the data directory joined with hidden.json.
  explicit THiddenList(const std::string& AFileName = "");
  THiddenList(const THiddenList&) = delete;
  THiddenList& operator=(const THiddenList&) = delete;

  const std::string& FileName() const { return FFileName; }
  void Load();
  void Save();
  bool IsHidden(const std::string& APath) const;
  // The path or one of the folders above it is hidden.
  bool IsHiddenOrInside(const std::string& APath) const;
  // Adds or removes the path, then saves (also when nothing changed).
  void SetHidden(const std::string& APath, bool AHidden);
  int Count() const;

 private:
  // Notes whether anything is hidden when the list changes, before the lock ends.
  struct TNoteAny {
    THiddenList& List;
    ~TNoteAny() { List.FAny.store(!List.FItems.empty(), std::memory_order_release); }
  };

  mutable std::mutex FLock;
  std::set<std::string> FItems;
  // Most owners hide nothing: then a request takes no lock to learn it.
  std::atomic<bool> FAny{false};
  std::string FFileName;
};

// The process's list, created and loaded on first use.
THiddenList& HiddenList();

}  // namespace qv
