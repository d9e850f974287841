/*
 * Keeps each unfinished upload as a part file and a JSON record on disk, and as a shared
 * TTusUpload in a map by id. Open rebuilds the map from the folder, so it has to run before the
 * other methods. FLock guards the map, the folder name and the receipts; an upload's own Busy lock
 * guards its record and claim. Finished uploads leave receipts, and Sent adds these to the open
 * uploads of a share.
 */
#include "server/share/TusStore.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "core/DataFile.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartExt = ".part";
constexpr const char* kRecordExt = ".json";
constexpr std::size_t kIdLength = 32;
constexpr const char* kReceiptsFile = "receipts.json";
// Receipts older than this are forgotten.
constexpr std::time_t kReceiptDays = 30;

// One random byte per character, of which 5 bits are used: 202 & 31 is 10, the digit 'a'. That
// makes 160 random bits. An empty result means no randomness was available, and Create then gives
// up.
std::string NewId() {
  unsigned char bytes[kIdLength];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string id;
  for (unsigned char b : bytes) id += kDigits[b & 31];
  return id;
}

// The id is not stored: it is the file's name, and Open takes it from there.
ordered_json RecordJson(const TTusRecord& A) {
  ordered_json doc;
  doc["token"] = A.Token;
  doc["folder"] = A.Folder;
  doc["name"] = A.Name;
  doc["owner"] = A.Owner;
  doc["ip"] = A.PeerIP;
  doc["length"] = A.Length;
  doc["offset"] = A.Offset;
  doc["expires"] = static_cast<std::int64_t>(A.Expires);
  return doc;
}

bool ReadRecord(const fs::path& AFile, TTusRecord& ARecord) {
  try {
    const ordered_json doc = ParseDataFileText(ReadFileBytes(AFile));
    if (!doc.is_object()) return false;
    ARecord.Token = doc.at("token").get<std::string>();
    ARecord.Folder = doc.at("folder").get<std::string>();
    ARecord.Name = doc.at("name").get<std::string>();
    ARecord.Owner = doc.at("owner").get<std::string>();
    ARecord.PeerIP = doc.value("ip", "");
    ARecord.Length = doc.at("length").get<std::int64_t>();
    ARecord.Offset = doc.at("offset").get<std::int64_t>();
    ARecord.Expires = static_cast<std::time_t>(doc.at("expires").get<std::int64_t>());
    // Later code subtracts Offset from Length and relies on this order.
    return ARecord.Offset >= 0 && ARecord.Offset <= ARecord.Length;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Accepts just what NewId makes. Without dots or slashes, an id cannot lead PartPath out of the
// folder.
bool IsTusId(const std::string& AId) {
  if (AId.size() != kIdLength) return false;
  for (char c : AId)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  return true;
}

int TTusStore::Open(const std::string& AFolder) {
  std::lock_guard lock(FLock);
  FFolder = AFolder;
  FUploads.clear();
  std::error_code ec;
  fs::create_directories(FFolder, ec);
  std::set<std::string> kept;
  std::vector<std::string> seen;
  int removed = 0;
  const std::time_t now = FClock();
  FReceipts.clear();
  try {
    const ordered_json doc = ParseDataFileText(ReadFileBytes(fs::path(FFolder) / kReceiptsFile));
    for (const auto& item : doc.is_array() ? doc : ordered_json::array()) {
      TUploadReceipt r{item.value("token", ""), item.value("rel", ""), item.value("owner", ""),
                       item.value("size", std::int64_t(0)), item.value("time", std::time_t(0))};
      if (r.Time > now - kReceiptDays * 86400) FReceipts.push_back(std::move(r));
    }
  } catch (const std::exception&) {
    // None yet, or unreadable: the receipts start again.
  }
  for (const auto& entry : fs::directory_iterator(FFolder, ec)) {
    const fs::path& p = entry.path();
    // It ends in .json as well and would be deleted below as a record with a bad id.
    if (p.filename() == kReceiptsFile) continue;
    if (p.extension() == kRecordExt) {
      const std::string id = p.stem().string();
      TTusRecord record;
      record.Id = id;
      struct stat st {};
      const std::string part = (fs::path(FFolder) / (id + kPartExt)).string();
      // A part shorter than its offset has lost bytes that were already confirmed: with Offset
      // 100, a part of 80 is dropped, while one of 120 is cut back to 100.
      if (!IsTusId(id) || !ReadRecord(p, record) || record.Expires <= now || ::stat(part.c_str(), &st) != 0 ||
          st.st_size < record.Offset) {
        fs::remove(p, ec);
        fs::remove(part, ec);
        ++removed;
        continue;
      }
      // Bytes past the offset may not have reached the disk whole.
      if (st.st_size > record.Offset && ::truncate(part.c_str(), record.Offset) != 0) continue;
      auto upload = std::make_shared<TTusUpload>();
      upload->Record = record;
      FUploads[id] = upload;
      kept.insert(id);
    } else {
      // Directory order is arbitrary, so a part may turn up before its record. It is judged after
      // the loop, by its stem: ID.part is kept with ID, but ID.json.tmp has the stem ID.json and
      // goes.
      seen.push_back(p.string());
    }
  }
  // Parts without a record, and what a save left half done.
  for (const std::string& file : seen)
    if (!kept.contains(fs::path(file).stem().string())) fs::remove(file, ec);
  return removed;
}

std::string TTusStore::Folder() const {
  std::lock_guard lock(FLock);
  return FFolder;
}

std::string TTusStore::PartPath(const std::string& AId) const {
  return (fs::path(Folder()) / (AId + kPartExt)).string();
}

bool TTusStore::Create(TTusRecord& ARecord) {
  ARecord.Id = NewId();
  if (ARecord.Id.empty()) return false;
  const std::string part = PartPath(ARecord.Id);
  // O_EXCL makes a repeated id fail instead of sharing a part. The part comes before the record; a
  // stop in between leaves a lone part, which Open clears.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  if (!Save(ARecord)) {
    ::unlink(part.c_str());
    return false;
  }
  auto upload = std::make_shared<TTusUpload>();
  upload->Record = ARecord;
  // Locked only now, because PartPath and Save take FLock themselves through Folder.
  std::lock_guard lock(FLock);
  FUploads[ARecord.Id] = std::move(upload);
  return true;
}

std::shared_ptr<TTusUpload> TTusStore::Find(const std::string& AId) {
  std::lock_guard lock(FLock);
  const auto it = FUploads.find(AId);
  return it == FUploads.end() ? nullptr : it->second;
}

bool TTusStore::Save(const TTusRecord& ARecord) {
  const fs::path target = fs::path(Folder()) / (ARecord.Id + kRecordExt);
  try {
    // Written beside the target and then put in its place, so a reader does not meet a
    // half-written record.
    ReplaceDataFile(target, target.string() + ".tmp", DataFileText(RecordJson(ARecord)), true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TTusStore::RemoveFiles(const std::string& AId, bool AKeepPart) {
  std::error_code ec;
  // FFolder is read directly, since the callers already hold FLock.
  const fs::path folder(FFolder);
  fs::remove(folder / (AId + kRecordExt), ec);
  if (!AKeepPart) fs::remove(folder / (AId + kPartExt), ec);
}

void TTusStore::Remove(const std::string& AId, bool AKeepPart) {
  std::lock_guard lock(FLock);
  // The caller holds the upload.
  if (const auto it = FUploads.find(AId); it != FUploads.end()) it->second->Gone = true;
  FUploads.erase(AId);
  RemoveFiles(AId, AKeepPart);
}

int TTusStore::Sweep() {
  const std::time_t now = FClock();
  std::lock_guard lock(FLock);
  int removed = 0;
  for (auto it = FUploads.begin(); it != FUploads.end();) {
    TTusUpload& upload = *it->second;
    // Only tried, never waited for: a request that holds Busy may be waiting for FLock in Remove,
    // and waiting here would lock both for good. An upload in use is left for a later sweep.
    std::unique_lock busy(upload.Busy, std::try_to_lock);
    if (!busy.owns_lock() || upload.Record.Expires > now) {
      ++it;
      continue;
    }
    RemoveFiles(it->first, false);
    upload.Claim.reset();
    upload.Gone = true;
    busy.unlock();
    it = FUploads.erase(it);
    ++removed;
  }
  return removed;
}

void TTusStore::SaveReceipts() const {
  ordered_json doc = ordered_json::array();
  for (const TUploadReceipt& r : FReceipts)
    doc.push_back(
        {{"token", r.Token}, {"rel", r.Rel}, {"owner", r.Owner}, {"size", r.Size}, {"time", r.Time}});
  const fs::path target = fs::path(FFolder) / kReceiptsFile;
  try {
    ReplaceDataFile(target, target.string() + ".tmp", DataFileText(doc), true);
  } catch (const std::exception&) {
    // Receipts are a courtesy: the file itself is safe.
  }
}

void TTusStore::AddReceipt(TUploadReceipt AReceipt) {
  std::lock_guard lock(FLock);
  const std::time_t oldest = FClock() - kReceiptDays * 86400;
  // 30 days are 2592000 seconds. Old receipts leave here and in Open.
  std::erase_if(FReceipts, [oldest](const TUploadReceipt& r) { return r.Time < oldest; });
  FReceipts.push_back(std::move(AReceipt));
  SaveReceipts();
}

std::vector<TUploadReceipt> TTusStore::Receipts(const std::string& AToken) const {
  std::lock_guard lock(FLock);
  std::vector<TUploadReceipt> out;
  for (const TUploadReceipt& r : FReceipts)
    if (r.Token == AToken) out.push_back(r);
  return out;
}

void TTusStore::RemoveReceipt(const std::string& AToken, const std::string& ARel) {
  std::lock_guard lock(FLock);
  std::erase_if(FReceipts, [&](const TUploadReceipt& r) { return r.Token == AToken && r.Rel == ARel; });
  SaveReceipts();
}

void TTusStore::Sent(const std::string& AToken, std::int64_t& AFiles, std::int64_t& ABytes) const {
  std::lock_guard lock(FLock);
  AFiles = 0;
  ABytes = 0;
  for (const TUploadReceipt& r : FReceipts)
    if (r.Token == AToken) {
      ++AFiles;
      ABytes += r.Size;
    }
  // Read without the upload's own lock: token and length never change.
  for (const auto& [id, upload] : FUploads)
    if (upload->Record.Token == AToken) {
      ++AFiles;
      // An open upload counts with its full length, not its offset: receipts of 10 and 20 bytes
      // and an upload of 100 with 5 received give 3 files and 130 bytes.
      ABytes += upload->Record.Length;
    }
}

TTusStore& TusStore() {
  static TTusStore store;
  return store;
}

}  // namespace qv
