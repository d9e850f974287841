#pragma once

// Resumable uploads waiting for more bytes. Each has a part file and a record
// in a hidden folder of the data directory, never inside a share: the part
// holds the bytes received so far, the record what they become and how many
// of them are on disk for sure. Records outlive a restart; an upload nobody
// has touched for the expiry time is removed with its part.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/share/UploadBudget.h"

namespace qv {

struct TTusRecord {
  std::string Id;
  std::string Token;
  // The target folder below the share's root, and the file's name there.
  std::string Folder;
  std::string Name;
  // Who started it (UploadVisitor) and from where.
  std::string Owner;
  std::string PeerIP;
  std::int64_t Length = 0;
  // Bytes flushed to disk; a resume starts here.
  std::int64_t Offset = 0;
  std::time_t Expires = 0;
};

// A timed lock made of a flag: the thread sanitizer of our compiler does not
// see a std::timed_mutex taken with a timeout, and a flag does not mind which
// thread lets it go. Usable with std::unique_lock.
class TBusyFlag {
 public:
  void lock() {
    std::unique_lock lock(FLock);
    FFree.wait(lock, [&] { return !FHeld; });
    FHeld = true;
  }
  bool try_lock() {
    std::lock_guard lock(FLock);
    if (FHeld) return false;
    FHeld = true;
    return true;
  }
  template <class TRep, class TPeriod>
  bool try_lock_for(const std::chrono::duration<TRep, TPeriod>& AWait) {
    std::unique_lock lock(FLock);
    if (!FFree.wait_for(lock, AWait, [&] { return !FHeld; })) return false;
    FHeld = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(FLock);
      FHeld = false;
    }
    FFree.notify_one();
  }

 private:
  std::mutex FLock;
  std::condition_variable FFree;
  bool FHeld = false;
};

// One upload as a request holds it. Busy is held by the request working on it,
// so two requests never write one part at once.
struct TTusUpload {
  TBusyFlag Busy;
  TTusRecord Record;
  // Kept between requests; remade after a restart at the next request.
  std::unique_ptr<TUploadClaim> Claim;
  // Removed from the store (finished, ended or expired) while a request
  // waited for it.
  bool Gone = false;
};

// A file a visitor sent: what the drop-box page lists for them and what they
// may still delete for a while.
struct TUploadReceipt {
  std::string Token;
  // Path below the share's root, as the server named it.
  std::string Rel;
  std::string Owner;
  std::int64_t Size = 0;
  std::time_t Time = 0;
};

class TTusStore {
 public:
  // Reads the records of AFolder (made when missing): the expired ones go,
  // parts without a record go, and a part longer than its record's offset is
  // cut back to it. Returns how many uploads were removed.
  int Open(const std::string& AFolder);
  std::string Folder() const;
  std::string PartPath(const std::string& AId) const;

  // Gives ARecord a new id and writes its empty part and record.
  bool Create(TTusRecord& ARecord);
  std::shared_ptr<TTusUpload> Find(const std::string& AId);
  // Writes the record of an upload the caller holds.
  bool Save(const TTusRecord& ARecord);
  // Forgets the upload and removes its record (and its part unless AKeepPart:
  // it has become a file).
  void Remove(const std::string& AId, bool AKeepPart = false);
  // Removes the expired uploads nobody is working on; returns how many.
  int Sweep();

  void AddReceipt(TUploadReceipt AReceipt);
  std::vector<TUploadReceipt> Receipts(const std::string& AToken) const;
  void RemoveReceipt(const std::string& AToken, const std::string& ARel);
  // Files and bytes sent into the share: received, and declared by the
  // uploads under way.
  void Sent(const std::string& AToken, std::int64_t& AFiles, std::int64_t& ABytes) const;

  // The clock of expiry (tests move it).
  std::function<std::time_t()> FClock = [] { return std::time(nullptr); };

 private:
  void RemoveFiles(const std::string& AId, bool AKeepPart);
  void SaveReceipts() const;

  std::vector<TUploadReceipt> FReceipts;

  mutable std::mutex FLock;
  std::string FFolder;
  std::map<std::string, std::shared_ptr<TTusUpload>> FUploads;
};

TTusStore& TusStore();

// A tus upload id: random, unguessable, of letters and digits only.
bool IsTusId(const std::string& AId);

}  // namespace qv
