/*
 * Keeps a set of normalised path keys in memory and mirrors it to a JSON file. Lookups first read
 * the flag FAny without the lock; when it is set they search FItems under FLock, for the exact key
 * or for the folders above it as well. A change alters the set, lets TNoteAny refresh the flag and
 * then writes the whole list anew.
 */
#include "core/Hidden.h"

#include <atomic>
#include <filesystem>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Types.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHiddenFileName = "hidden.json";
// hidden.json: { "hidden": [ key, ... ] }
constexpr const char* kKeyHidden = "hidden";

// "/a/b" gives "/a", and "/a" gives "". The result is shorter than a key that is not empty, so
// climbing with it comes to an end.
std::string ParentKey(const std::string& AKey) {
  const size_t slash = AKey.rfind('/');
  if (slash == std::string::npos) return "";
  std::string parent = AKey.substr(0, slash + 1);
  if (!parent.empty() && parent.back() == '/') parent.pop_back();
  return parent;
}

}  // namespace

std::string NormalizeHiddenKey(const std::string& APath) {
  std::string key = Trim(APath);
  if (!key.empty() && key.back() == '/') key.pop_back();
  return LowerAscii(std::move(key));
}

THiddenList::THiddenList(const std::string& AFileName)
    : FFileName(AFileName.empty() ? (fs::path(DataDirectory()) / kHiddenFileName).string() : AFileName) {}

void THiddenList::Load() {
  std::error_code ec;
  if (!fs::exists(FFileName, ec)) return;
  std::lock_guard lock(FLock);
  // Declared after the lock and so destroyed before it: the flag is set while the set is still
  // guarded, on early returns and exceptions too.
  const TNoteAny note{*this};
  FItems.clear();
  try {
    const ordered_json doc = ParseDataFileText(ReadFileBytes(FFileName));
    if (!doc.is_object()) return;
    auto it = doc.find(kKeyHidden);
    if (it == doc.end() || !it->is_array()) return;
    for (const auto& e : *it) {
      if (e.is_string())
        FItems.insert(NormalizeHiddenKey(e.get<std::string>()));
      else if (e.is_number() || e.is_boolean())
        FItems.insert(NormalizeHiddenKey(e.dump()));
    }
  } catch (const std::exception&) {
    // An unreadable list hides less, it never stops the server.
  }
}

void THiddenList::Save() {
  // Held during the write as well, because all saves of this list use the same temporary name.
  std::lock_guard lock(FLock);
  try {
    ordered_json doc = ordered_json::object();
    doc[kKeyHidden] = ordered_json::array();
    for (const auto& key : FItems) doc[kKeyHidden].push_back(key);
    ReplaceDataFile(FFileName, FFileName + ".tmp", DataFileText(doc));
  } catch (const std::exception&) {
    // The list in memory stays in force; the next change tries again.
  }
}

bool THiddenList::IsHidden(const std::string& APath) const {
  if (!FAny.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(FLock);
  if (FItems.empty()) return false;
  return FItems.count(NormalizeHiddenKey(APath)) > 0;
}

bool THiddenList::IsHiddenOrInside(const std::string& APath) const {
  if (!FAny.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(FLock);
  if (FItems.empty()) return false;
  std::string key = NormalizeHiddenKey(APath);
  // With "/data/pics" hidden, "/data/pics/2020/a.jpg" is tried first, then "/data/pics/2020", then
  // "/data/pics", which matches.
  while (!key.empty()) {
    if (FItems.count(key)) return true;
    std::string parent = ParentKey(key);
    if (parent == key) return false;
    key = std::move(parent);
  }
  return false;
}

void THiddenList::SetHidden(const std::string& APath, bool AHidden) {
  {
    std::lock_guard lock(FLock);
    const TNoteAny note{*this};
    const std::string key = NormalizeHiddenKey(APath);
    if (AHidden)
      FItems.insert(key);
    else
      FItems.erase(key);
  }
  // Outside the block above, since Save takes the same mutex, which is not recursive.
  Save();
}

int THiddenList::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FItems.size());
}

THiddenList& HiddenList() {
  // Never freed: request threads may still call in while the process ends.
  static std::atomic<THiddenList*> instance{nullptr};
  static std::mutex lock;
  if (THiddenList* h = instance.load(std::memory_order_acquire)) return *h;
  std::lock_guard guard(lock);
  if (THiddenList* h = instance.load(std::memory_order_relaxed)) return *h;
  auto* list = new THiddenList();
  // Loaded before the pointer is published, so no thread gets a list that is still being read.
  list->Load();
  instance.store(list, std::memory_order_release);
  return *list;
}

}  // namespace qv
