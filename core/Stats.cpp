/*
 * Keeps the account of transfers: BeginConnection opens one, AddBytes feeds it, and EndConnection
 * closes it and, for a download with a token, adds its bytes to that token's row. One mutex guards
 * the live transfers, the per-address counts and the rows, while the totals are atomics that can
 * be read or raised without it. Load fills totals and rows from a JSON file and Save writes them
 * back. A running transfer is not saved, so its bytes reach a row only when it ends.
 */
#include "core/Stats.h"

#include <algorithm>
#include <filesystem>

#include "core/Address.h"
#include "core/Config.h"
#include "core/DataFile.h"

namespace qv {

namespace {

// Keys of stats.json.
constexpr const char* kKeyTotalBytes = "totalBytes";
constexpr const char* kKeyTotalRequests = "totalRequests";
constexpr const char* kKeyTotalDownloads = "totalDownloads";
constexpr const char* kKeyRejected = "rejected";
constexpr const char* kKeyTotalUploads = "totalUploads";
constexpr const char* kKeyUploadBytes = "uploadBytes";
// Holds an array; the keys below it name the members of its elements, one element per share token.
constexpr const char* kKeyFiles = "files";
constexpr const char* kKeyToken = "token";
constexpr const char* kKeyTitle = "title";
constexpr const char* kKeyDownloads = "downloads";
constexpr const char* kKeyBytes = "bytes";
constexpr const char* kKeyLast = "last";

// A member of the wrong type reads as its default, like a missing one.
std::int64_t IntOr(const ordered_json& AObj, const char* AKey, std::int64_t ADefault = 0) {
  const auto it = AObj.find(AKey);
  if (it == AObj.end() || !it->is_number()) return ADefault;
  // A number written with a fraction or an exponent is held as a double and is cut toward zero
  // here: 12.9 reads as 12.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

double NumberOr(const ordered_json& AObj, const char* AKey, double ADefault = 0) {
  const auto it = AObj.find(AKey);
  return it != AObj.end() && it->is_number() ? it->get<double>() : ADefault;
}

// The empty text for a missing member is what lets LoadDocument recognise a row without a token.
std::string TextOr(const ordered_json& AObj, const char* AKey) {
  const auto it = AObj.find(AKey);
  return it != AObj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An empty AClock is replaced by the steady clock, since calling an empty std::function would
// throw.
TStats::TStats(const std::string& AFileName, TClock AClock)
    : FStarted(Now()),
      FFileName(AFileName),
      FClock(AClock ? std::move(AClock) : TClock([] { return std::chrono::steady_clock::now(); })) {
  if (FFileName.empty()) FFileName = (std::filesystem::path(DataDirectory()) / "stats.json").string();
}

// The file is read before the lock is taken, so a slow disk holds up no transfer. Every early
// return comes before the first assignment and leaves the values as they were.
void TStats::Load() {
  std::string text;
  try {
    if (!std::filesystem::exists(FFileName)) return;
    text = ReadFileBytes(FFileName);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(FLock);
  LoadDocument(text);
}

// The caller holds FLock. Totals missing from an object read as 0, and a document that is no
// object changes nothing.
void TStats::LoadDocument(const std::string& AText) {
  const auto doc = ParseDataFileText(AText);
  if (doc.is_discarded() || !doc.is_object()) return;
  FTotalBytes = IntOr(doc, kKeyTotalBytes);
  FTotalRequests = IntOr(doc, kKeyTotalRequests);
  FTotalDownloads = IntOr(doc, kKeyTotalDownloads);
  FRejected = IntOr(doc, kKeyRejected);
  FTotalUploads = IntOr(doc, kKeyTotalUploads);
  FUploadBytes = IntOr(doc, kKeyUploadBytes);
  const auto files = doc.find(kKeyFiles);
  if (files == doc.end() || !files->is_array()) return;
  for (const auto& item : *files) {
    if (!item.is_object()) break;
    TStatRow row;
    row.Token = TextOr(item, kKeyToken);
    // The token is the key of FByToken, so a row without one has no place there and is skipped.
    if (row.Token.empty()) continue;
    row.Title = TextOr(item, kKeyTitle);
    row.Downloads = static_cast<std::int32_t>(IntOr(item, kKeyDownloads));
    row.BytesSent = IntOr(item, kKeyBytes);
    row.LastAccess = NumberOr(item, kKeyLast);
    // When a token occurs twice, the later row replaces the earlier one.
    FByToken[row.Token] = row;
  }
}

// The lock is held until the file is replaced, so two saves never write the same temporary file at
// once. The totals' getters take no lock, which is why they can be called here without a deadlock.
void TStats::Save() {
  std::lock_guard lock(FLock);
  ordered_json doc = ordered_json::object();
  doc[kKeyTotalBytes] = TotalBytes();
  doc[kKeyTotalRequests] = TotalRequests();
  doc[kKeyTotalDownloads] = TotalDownloads();
  doc[kKeyRejected] = Rejected();
  doc[kKeyTotalUploads] = TotalUploads();
  doc[kKeyUploadBytes] = UploadBytes();
  ordered_json files = ordered_json::array();
  for (const auto& [token, row] : FByToken) {
    ordered_json item = ordered_json::object();
    item[kKeyToken] = row.Token;
    item[kKeyTitle] = row.Title;
    item[kKeyDownloads] = row.Downloads;
    item[kKeyBytes] = row.BytesSent;
    item[kKeyLast] = row.LastAccess;
    files.push_back(std::move(item));
  }
  doc[kKeyFiles] = std::move(files);
  // The format's lines end in CR LF.
  std::string text;
  for (char c : DataFileText(doc)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  ReplaceDataFile(FFileName, FFileName + ".tmp", text);
}

// The check and the count happen under one lock, so two simultaneous requests cannot both take the
// last place. With AMaxPerIP 2, the second transfer finds n = 1 and is let in; a third finds n =
// 2, raises FRejected and gets 0.
std::int64_t TStats::BeginConnection(const std::string& APeerIP, const std::string& AResource,
                                     const std::string& AToken, std::int64_t ATotalSize, int AMaxPerIP,
                                     bool AUpload) {
  std::lock_guard lock(FLock);
  const bool limited = AMaxPerIP > 0;
  const std::string key = AddressLimitKey(APeerIP);
  if (limited) {
    const auto it = FPerIP.find(key);
    const int n = it == FPerIP.end() ? 0 : it->second;
    if (n >= AMaxPerIP) {
      ++FRejected;
      return 0;
    }
    FPerIP[key] = n + 1;
  }
  // Ids start at 1, which keeps 0 free to mean a refusal.
  const std::int64_t id = ++FNextId;
  TConnRec& rec = FConns[id];
  rec.Id = id;
  rec.PeerIP = APeerIP;
  rec.Started = Now();
  rec.LastTick = FClock();
  // Idle time runs from the start of the transfer until its first byte arrives.
  rec.LastByte = rec.LastTick;
  rec.Resource = AResource;
  rec.Token = AToken;
  rec.TotalSize = ATotalSize;
  rec.CountedPerIP = limited;
  rec.IsUpload = AUpload;
  return id;
}

// An unknown id, such as the 0 of a refused transfer or one already ended, is ignored.
void TStats::AddBytes(std::int64_t AConnId, std::int64_t ABytes) {
  std::lock_guard lock(FLock);
  const auto it = FConns.find(AConnId);
  if (it == FConns.end()) return;
  TConnRec& rec = it->second;
  rec.Bytes += ABytes;
  (rec.IsUpload ? FUploadBytes : FTotalBytes) += ABytes;
  const auto now = FClock();
  // A call with 0 bytes leaves the idle time running but can still bring the speed below up to
  // date.
  if (ABytes > 0) rec.LastByte = now;
  const double s = std::chrono::duration<double>(now - rec.LastTick).count();
  // Shorter intervals only gather bytes; the speed is worked out once a second or more has passed.
  // 3,000,000 bytes since a tick 1.5 s ago give 2,000,000 bytes per second.
  if (s >= 1.0) {
    rec.Speed = static_cast<double>(rec.Bytes - rec.LastBytes) / s;
    rec.LastBytes = rec.Bytes;
    rec.LastTick = now;
  }
}

// An interrupted download still adds its bytes to the row, but only a completed one counts as a
// download. A second call for the same id finds nothing, so nothing is counted twice.
void TStats::EndConnection(std::int64_t AConnId, bool ACompleted) {
  std::lock_guard lock(FLock);
  const auto it = FConns.find(AConnId);
  if (it == FConns.end()) return;
  const TConnRec& rec = it->second;
  if (rec.CountedPerIP) {
    const auto ip = FPerIP.find(AddressLimitKey(rec.PeerIP));
    // The key must be built as in BeginConnection. Erasing at zero keeps only addresses with
    // counted live transfers in the table.
    if (ip != FPerIP.end() && --ip->second <= 0) FPerIP.erase(ip);
  }
  if (rec.IsUpload) {
    if (ACompleted) ++FTotalUploads;
  } else if (!rec.Token.empty()) {
    TStatRow& row = FByToken[rec.Token];
    row.Token = rec.Token;
    row.Title = rec.Resource;
    row.BytesSent += rec.Bytes;
    if (ACompleted) {
      ++row.Downloads;
      ++FTotalDownloads;
    }
    row.LastAccess = Now();
  }
  // Comes last because rec refers into this element.
  FConns.erase(it);
}

// The totals are atomics: counting needs no lock (every request counts).
void TStats::CountRequest() {
  FTotalRequests.fetch_add(1, std::memory_order_relaxed);
}

void TStats::CountRejected() {
  FRejected.fetch_add(1, std::memory_order_relaxed);
}

std::vector<TConnectionInfo> TStats::Snapshot() const {
  std::lock_guard lock(FLock);
  std::vector<TConnectionInfo> out;
  out.reserve(FConns.size());
  const auto now = FClock();
  for (const auto& [id, rec] : FConns) {
    TConnectionInfo info;
    info.Id = rec.Id;
    info.PeerIP = rec.PeerIP;
    info.Started = rec.Started;
    info.Resource = rec.Resource;
    info.Token = rec.Token;
    info.BytesSent = rec.Bytes;
    info.TotalSize = rec.TotalSize;
    // The lower bound of 0 keeps a supplied clock that steps back from giving a negative idle
    // time.
    info.IdleSeconds = std::max(0.0, std::chrono::duration<double>(now - rec.LastByte).count());
    info.SpeedBps = rec.Speed;
    info.IsUpload = rec.IsUpload;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<TStatRow> TStats::TopFiles(int ALimit) const {
  std::vector<TStatRow> rows;
  {
    std::lock_guard lock(FLock);
    rows.reserve(FByToken.size());
    for (const auto& [token, row] : FByToken) rows.push_back(row);
  }
  // Sorting works on the copy, outside the lock. Rows with equal bytes come in no fixed order.
  std::sort(rows.begin(), rows.end(),
            [](const TStatRow& A, const TStatRow& B) { return A.BytesSent > B.BytesSent; });
  if (ALimit > 0 && rows.size() > static_cast<std::size_t>(ALimit))
    rows.resize(static_cast<std::size_t>(ALimit));
  return rows;
}

int TStats::ActiveCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FConns.size());
}

// Uploads and downloads are added together.
double TStats::CurrentSpeed() const {
  std::lock_guard lock(FLock);
  double sum = 0;
  for (const auto& [id, rec] : FConns) sum += rec.Speed;
  return sum;
}

// Transfers begun without a limit are not in FPerIP and so do not show here.
int TStats::PerIPCount(const std::string& APeerIP) const {
  std::lock_guard lock(FLock);
  const auto it = FPerIP.find(AddressLimitKey(APeerIP));
  return it == FPerIP.end() ? 0 : it->second;
}

}  // namespace qv
