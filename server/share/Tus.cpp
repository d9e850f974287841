// Resumable uploads (tus 1.0: core, creation, creation-with-upload,
// termination, expiration). POST /tus/TOKEN/folder starts an upload into a
// folder share and answers its address /tus/ID; PATCH adds bytes at the
// offset HEAD reports; DELETE ends it. The same gate, name rules, limits and
// space reservation as PUT apply. The bytes wait in a part file outside the
// share; the offset is reported only once they are on disk, and the finished
// file takes its name in one rename, never over an existing file.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/PathGuard.h"
#include "core/Storage.h"
#include "core/Text.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "server/http/Range.h"
#include "server/share/ShareRoutes.h"
#include "server/share/TusStore.h"
#include "server/share/UploadBudget.h"
#include "server/share/UploadFile.h"
#include "server/share/UploadGate.h"

namespace qv {

namespace {

constexpr const char* kTusVersion = "1.0.0";
constexpr const char* kTusExtensions = "creation,creation-with-upload,termination,expiration";
constexpr const char* kOffsetType = "application/offset+octet-stream";
// 8 MiB. After this much new data TTusSink::Advanced asks the kernel to start writing it out.
constexpr std::int64_t kFlushEvery = 8 * 1024 * 1024;
// Past this many taken names the folder is not searched further (as PUT).
constexpr int kMaxNumber = 10000;

void TusHeaders(TRequestContext& ACtx) {
  ACtx.Resp.set("Tus-Resumable", kTusVersion);
  ACtx.Resp.set(http::field::cache_control, "no-store");
}

// The headers are set after SendUploadRefusal has made its answer, so a refusal carries
// Tus-Resumable and no-store like any other tus reply.
void Refuse(TFileServer& AServer, TRequestContext& ACtx, const TUploadRefusal& ARefusal) {
  SendUploadRefusal(AServer, ACtx, ARefusal);
  TusHeaders(ACtx);
}

// A decimal count without sign or blanks; nullopt otherwise or past 2^63.
std::optional<std::int64_t> ParseCount(const std::string& AText) {
  // Eighteen digits stay below 10^18, well inside int64, so the multiplication below cannot
  // overflow. A nineteenth digit is refused even where the value itself would fit.
  if (AText.empty() || AText.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Strict base64: the length must be a multiple of 4 and blanks are refused. Each character adds 6
// bits to buffer, and a byte leaves as soon as 8 are there. "YQ==" gives 24 and 16, so buffer
// holds 1552 in 12 bits; 1552 >> 4 is 97, the letter a, and the 4 bits left over are dropped. On
// false AOut may hold a partial result.
bool DecodeBase64(const std::string& AText, std::string& AOut) {
  AOut.clear();
  if (AText.size() % 4 != 0) return false;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' && i + 2 >= AText.size()) {
      ++padding;
      continue;
    } else
      return false;
    // '=' counts only in the last two places, and nothing may follow it but another '=': "YQ=A"
    // fails here.
    if (padding > 0) return false;
    // At most 12 low bits are ever pending, so the older bits that an unsigned shift pushes off
    // the top no longer matter.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      AOut += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return true;
}

// Upload-Metadata: "key base64,key base64" (a key may come without a value).
std::optional<std::map<std::string, std::string>> ParseMetadata(const std::string& AText) {
  // "filename YS50eHQ=,x" gives filename = a.txt and x with an empty value. An empty header is an
  // empty map, not an error.
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= AText.size() && !AText.empty()) {
    std::size_t comma = AText.find(',', at);
    if (comma == std::string::npos) comma = AText.size();
    const std::string pair = Trim(AText.substr(at, comma - at));
    const std::size_t blank = pair.find(' ');
    const std::string key = pair.substr(0, blank);
    // A repeated key is refused rather than letting one value win. A trailing comma ends here too:
    // it leaves one more, empty pair to read.
    if (key.empty() || out.contains(key)) return std::nullopt;
    std::string value;
    if (blank != std::string::npos && !DecodeBase64(pair.substr(blank + 1), value)) return std::nullopt;
    out[key] = value;
    at = comma + 1;
    if (comma == AText.size()) break;
  }
  return out;
}

std::time_t NewExpiry(const TRequestContext& ACtx) {
  // Counted from now, so a new call moves the end forward. TTusSink::Finish renews it after a
  // body, and a HEAD does not. A setting of 24 hours adds 86400 seconds.
  return TusStore().FClock() + static_cast<std::time_t>(ACtx.Settings().UploadExpiryHours) * 3600;
}

void OffsetHeaders(TRequestContext& ACtx, const TTusRecord& ARecord) {
  // The record's offset, which is the durable one, not the position a running sink has reached.
  ACtx.Resp.set("Upload-Offset", std::to_string(ARecord.Offset));
  ACtx.Resp.set("Upload-Expires", HttpDate(ARecord.Expires));
}

std::string ResourceOf(const TTusRecord& ARecord) {
  return ARecord.Folder.empty() ? ARecord.Name : ARecord.Folder + "/" + ARecord.Name;
}

// Gives the part ANamed in the folder ADirFd, or the first free numbered
// name; crosses file systems by a copy that appears under its name at once.
bool PlacePart(int AStagingFd, const std::string& APart, int ADirFd, const std::string& AName,
               std::string& AUsed) {
  // RENAME_NOREPLACE tests for a free name and takes it in one step. When two uploads of the same
  // name finish together, the later one gets EEXIST and goes on to the next number. On false,
  // errno tells Complete why.
  for (int number = 1; number <= kMaxNumber; ++number) {
    AUsed = NumberedName(AName, number);
    if (::renameat2(AStagingFd, APart.c_str(), ADirFd, AUsed.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // File systems without RENAME_NOREPLACE: link(2) never replaces either.
      if (::linkat(AStagingFd, APart.c_str(), ADirFd, AUsed.c_str(), 0) == 0) {
        ::unlinkat(AStagingFd, APart.c_str(), 0);
        return true;
      }
      // errno is now the one linkat left: a taken name moves on to the next number, and EXDEV goes
      // on to the copy below.
      if (errno == EEXIST) continue;
    }
    if (errno != EXDEV) return false;
    // Another file system: copied beside the target, published like a PUT.
    const TFd in(::openat(AStagingFd, APart.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return false;
    TUploadFile file(ADirFd);
    if (!file.Create()) return false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      if (!file.Write(buffer.data(), static_cast<std::size_t>(n))) return false;
    }
    // The part is deleted only after Publish has succeeded, so a copy that fails halfway leaves
    // the received bytes where they were. Publish starts from the plain name and sets AUsed
    // itself.
    if (!file.Publish(AName, AUsed)) return false;
    ::unlinkat(AStagingFd, APart.c_str(), 0);
    return true;
  }
  // Complete reads errno after a false, so running out of numbers is reported as a taken name.
  errno = EEXIST;
  return false;
}

// The part has all its bytes: it becomes the file. AUsedRel: the file's path
// below the share's root.
TUploadRefusal Complete(TFileServer& AServer, TRequestContext& ACtx, TTusUpload& AUpload,
                        std::string& AUsedRel) {
  const TTusRecord record = AUpload.Record;
  // The share and its folder are looked up again, because either may have changed between the
  // first request and the last byte. A refusal up to the placing of the part leaves record and
  // part in the store, so the upload keeps its full offset and can be tried again until it
  // expires. The caller holds the upload's Busy lock.
  const std::optional<TShare> share = Storage().GetShare(record.Token);
  if (!share) return {404, {"share_not_found"}};
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  std::string relative;
  int dirFd = -1;
  std::vector<std::string> names;
  for (const std::string& name : SplitPath(record.Folder))
    if (!name.empty()) names.push_back(name);
  if (TUploadRefusal r = OpenUploadFolder(AServer, *share, names, admin, relative, dirFd); r.Status != 0)
    return r;
  const TFd dir(dirFd);
  const TFd staging(::open(TusStore().Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string used;
  if (staging.Get() < 0 || !PlacePart(staging.Get(), record.Id + ".part", dir.Get(), record.Name, used)) {
    // Taken at once, since the logging below may change errno. A full disk or quota becomes 507,
    // other errors 500.
    const int error = errno;
    AServer.LogText("log.upload_save_failed",
                    {{"path", ResourceOf(record)}, {"error", std::strerror(error)}});
    return {error == ENOSPC || error == EDQUOT ? 507 : 500,
            {error == ENOSPC || error == EDQUOT ? kUploadNoSpace : "upload_save_failed"}};
  }
  ::fsync(dir.Get());
  // The part has already been moved, so only the record has to go. This comes before AddReceipt
  // because TTusStore::Sent adds open uploads and receipts together and would otherwise count this
  // file twice.
  TusStore().Remove(record.Id, true);
  AUpload.Claim.reset();
  AUsedRel = relative.empty() ? used : relative + "/" + used;
  TusStore().AddReceipt({record.Token, AUsedRel, record.Owner, record.Length, TusStore().FClock()});
  AServer.LogText("log.upload_done", {{"ip", ACtx.PeerIP()},
                                      {"token", record.Token},
                                      {"path", AUsedRel},
                                      {"bytes", std::to_string(record.Length)}});
  ACtx.Resp.set("X-Upload-File", PercentEncode(AUsedRel));
  return {};
}

// Claims the space an upload still needs when it holds no claim (after a
// restart): false when it no longer fits.
bool EnsureClaim(TFileServer& AServer, TTusUpload& AUpload, const TShare& AShare) {
  // An upload read back by TTusStore::Open has a record but no claim, so its first PATCH after a
  // restart makes one here. A share folder that cannot be opened counts as no room.
  if (AUpload.Claim) return true;
  const TFd root(::open(RealPath(AShare.FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return false;
  AUpload.Claim = UploadBudget().Claim(root.Get(), static_cast<std::uint64_t>(AUpload.Record.Length),
                                       AServer.FUploadFreeMargin);
  // The claim is made for the whole length and then told what is already there: with Length 100
  // and Offset 40 it claims 100 and reports 40 as written. Wrote takes the total so far, not an
  // increment.
  if (AUpload.Claim) AUpload.Claim->Wrote(AUpload.Record.Offset);
  return AUpload.Claim != nullptr;
}

// The body of a PATCH (or of a POST that carries the first bytes), appended
// to the part at the upload's offset.
class TTusSink : public TUploadSink {
 public:
  // The sink takes over the Busy lock and keeps it as long as it lives, so no other request can
  // write to the part or change the record while the body arrives. FPos starts at the durable
  // offset and runs ahead of it until Finish.
  TTusSink(TFileServer& AServer, std::shared_ptr<TTusUpload> AUpload, std::unique_lock<TBusyFlag> ABusy,
           bool ACreation)
      : FServer(AServer),
        FUpload(std::move(AUpload)),
        FBusy(std::move(ABusy)),
        FCreation(ACreation),
        FPos(FUpload->Record.Offset),
        FFlushed(FPos) {}
  ~TTusSink() override {
    if (FFd >= 0) ::close(FFd);
  }
  TTusSink(const TTusSink&) = delete;
  TTusSink& operator=(const TTusSink&) = delete;

  std::string Resource() const override { return ResourceOf(FUpload->Record); }
  std::string Token() const override { return FUpload->Record.Token; }
  std::int64_t ExpectedBytes() const override { return FUpload->Record.Length; }

  TSinkVerdict Open() override {
    // No O_CREAT: TTusStore::Create made the part, and if it has vanished an empty new one would
    // not match the record's offset.
    FFd = ::open(TusStore().PartPath(FUpload->Record.Id).c_str(), O_WRONLY | O_CLOEXEC);
    if (FFd >= 0) return {};
    FServer.LogText("log.upload_create_failed", {{"path", Resource()}, {"error", std::strerror(errno)}});
    return {500, {"upload_create_failed"}};
  }

  // Writes at an explicit position and loops over short writes. FPos moves only by what was
  // accepted, so after an error it still marks the end of the good bytes and Finish can keep them.
  TSinkVerdict Take(const char* AData, std::size_t ASize) override {
    if (const TSinkVerdict over = CheckLength(ASize); over.Status != 0) return over;
    while (ASize > 0) {
      const ssize_t n = ::pwrite(FFd, AData, ASize, FPos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return WriteFailed(n);
      AData += n;
      ASize -= static_cast<std::size_t>(n);
      Advanced(n);
    }
    return {};
  }

  TSinkVerdict TakeFromPipe(int APipeOut, std::size_t ASize) override {
    if (const TSinkVerdict over = CheckLength(ASize); over.Status != 0) return over;
    while (ASize > 0) {
      // splice moves this copy forward. FPos itself is moved in Advanced, together with the claim
      // and the write-back mark.
      loff_t at = FPos;
      const ssize_t n = ::splice(APipeOut, nullptr, FFd, &at, ASize, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return WriteFailed(n);
      ASize -= static_cast<std::size_t>(n);
      Advanced(n);
    }
    return {};
  }

  // The order matters: flush the data, then raise the offset, then save the record, and only then
  // look at how the body ended. So a saved offset does not run ahead of the data on disk, and the
  // bytes of a broken or stopped body still count for the next PATCH. If the flush fails, the
  // offset stays and the part is cut back to it.
  bool Finish(TRequestContext& ACtx, bool ABroken, const TSinkVerdict& AStop) override {
    TusHeaders(ACtx);
    TTusRecord& record = FUpload->Record;
    if (FFd >= 0) {
      // Only what is on disk counts: a resume starts from the last durable byte.
      if (FPos != record.Offset && ::fdatasync(FFd) == 0)
        record.Offset = FPos;
      else if (FPos != record.Offset && ::ftruncate(FFd, record.Offset) != 0)
        FServer.LogText("log.upload_save_failed", {{"path", Resource()}, {"error", std::strerror(errno)}});
      ::close(FFd);
      FFd = -1;
    }
    record.Expires = NewExpiry(ACtx);
    TusStore().Save(record);
    // Advanced reported FPos as the data came. If the flush failed, this sets the claim back to
    // the lower, durable offset.
    if (FUpload->Claim) FUpload->Claim->Wrote(record.Offset);
    OffsetHeaders(ACtx, record);
    // The bytes received are already saved at this point. The connection is not reused, since a
    // body cut short leaves no sure start for a next request.
    if (ABroken) {
      ACtx.CloseAfter();
      FServer.SendError(ACtx, 400, "upload_broken");
      return false;
    }
    if (AStop.Status != 0) {
      FServer.SendError(ACtx, AStop.Status, AStop.Message);
      return false;
    }
    // The last piece also makes the file. If Complete refuses, the offset already equals the
    // length, so an empty PATCH at that offset leads here again.
    if (record.Offset == record.Length) {
      std::string used;
      if (const TUploadRefusal r = Complete(FServer, ACtx, *FUpload, used); r.Status != 0) {
        FServer.SendError(ACtx, r.Status, r.Message);
        return false;
      }
    }
    ACtx.Resp.result(FCreation ? http::status::created : http::status::no_content);
    ACtx.Resp.body().clear();
    // True only when the whole file is in place. With Length 100, a PATCH that brings the offset
    // to 60 succeeds with 204 and still returns false.
    return record.Offset == record.Length;
  }

 private:
  TSinkVerdict CheckLength(std::size_t ASize) const {
    // Checked before the chunk is written: with Length 100 and FPos 90, a chunk of 20 is refused
    // whole and the 90 bytes stay. ServeUploadUrl can test a body's length beforehand only when it
    // is known, and ServeCreation does not compare it, so this is where the limit holds.
    if (FPos + static_cast<std::int64_t>(ASize) > FUpload->Record.Length)
      return {413, {"tus_length_exceeded"}};
    return {};
  }

  TSinkVerdict WriteFailed(ssize_t AResult) {
    // A result of 0 sets no errno, so it is tested first. Quota and file size limits are answered
    // like a full disk.
    if (AResult == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return {507, {kUploadNoSpace}};
    return {500, {"upload_write_failed"}};
  }

  void Advanced(ssize_t ABytes) {
    // sync_file_range only starts the writing and promises nothing about durability; that comes
    // from fdatasync in Finish. From offset 0, chunks of 3 MiB trigger it at 9 MiB, and the next
    // stretch is counted from there.
    FPos += ABytes;
    if (FUpload->Claim) FUpload->Claim->Wrote(FPos);
    // Write-back starts as the data comes, so the flush at the end has little left.
    if (FPos - FFlushed >= kFlushEvery) {
      ::sync_file_range(FFd, FFlushed, FPos - FFlushed, SYNC_FILE_RANGE_WRITE);
      FFlushed = FPos;
    }
  }

  TFileServer& FServer;
  // Declared before FBusy, so on destruction the lock is released while the upload that contains
  // it still exists. FPos reads it in the constructor and FFlushed reads FPos, so this order must
  // stay.
  std::shared_ptr<TTusUpload> FUpload;
  std::unique_lock<TBusyFlag> FBusy;
  bool FCreation;
  int FFd = -1;
  std::int64_t FPos;
  std::int64_t FFlushed;
};

// A PATCH body (or a POST's first bytes) must say it is a piece of the upload.
bool IsOffsetBody(const TRequestContext& ACtx) {
  const std::string type = ACtx.Header("Content-Type");
  // Parameters after a ';' are ignored and letter case does not matter.
  return SameTextAscii(Trim(type.substr(0, type.find(';'))), kOffsetType);
}

bool HasBody(const TRequestContext& ACtx) {
  const std::optional<std::uint64_t> length = ACtx.BodyLength();
  // A body of unknown length counts as one, since its bytes may still come.
  return !length || *length > 0;
}

void ServeCreation(TFileServer& AServer, TRequestContext& ACtx, const std::vector<std::string>& AParts) {
  const std::string token = AParts.size() > 2 ? AParts[2] : "";
  std::optional<TShare> share;
  // The gate runs before the headers are judged, and all refusals that need no reservation come
  // before the claim. Nothing is left on disk by TusStore until Create, so a refusal up to there
  // has no upload to undo.
  if (const TUploadRefusal r = CheckUploadGate(AServer, ACtx, token, share); r.Status != 0)
    return Refuse(AServer, ACtx, r);
  std::vector<std::string> folder;
  for (std::size_t i = 3; i < AParts.size(); ++i)
    if (!AParts[i].empty()) folder.push_back(AParts[i]);

  // A length promised for later is not accepted: the limits, the space claim and the test for the
  // last byte all need it now.
  if (!ACtx.Header("Upload-Defer-Length").empty())
    return Refuse(AServer, ACtx, {400, {"tus_length_missing"}});
  const std::optional<std::int64_t> length = ParseCount(Trim(ACtx.Header("Upload-Length")));
  if (!length) return Refuse(AServer, ACtx, {400, {"tus_length_missing"}});
  const auto metadata = ParseMetadata(ACtx.Header("Upload-Metadata"));
  if (!metadata) return Refuse(AServer, ACtx, {400, {"tus_bad_metadata"}});
  const auto named = metadata->find("filename");
  if (named == metadata->end()) return Refuse(AServer, ACtx, {400, {"upload_no_name"}});
  const std::string name = named->second;
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  if (std::string error = UploadNameError(name, admin); !error.empty())
    return Refuse(AServer, ACtx, {400, {std::move(error)}});
  if (HasBody(ACtx) && !IsOffsetBody(ACtx)) return Refuse(AServer, ACtx, {415, {"tus_bad_content_type"}});

  const std::optional<std::int64_t> limit = UploadLimitBytes(ACtx.Settings().UploadMaxMB);
  if (limit && *length > *limit) return Refuse(AServer, ACtx, {413, UploadTooLarge(*limit)});
  if (const TUploadRefusal r =
          CheckShareLimits(AServer, ACtx, *share, name, static_cast<std::uint64_t>(*length));
      r.Status != 0)
    return Refuse(AServer, ACtx, r);
  // An early answer for a file that plainly does not fit, before the target folder is opened. It
  // reserves nothing; the Claim below decides, as another upload may take the space in between.
  if (const TFd root(::open(RealPath(share->FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      root.Get() >= 0 &&
      !UploadBudget().Fits(root.Get(), static_cast<std::uint64_t>(*length), AServer.FUploadFreeMargin))
    return Refuse(AServer, ACtx, {507, {kUploadNoSpace}});

  std::string relative;
  int dirFd = -1;
  if (const TUploadRefusal r = OpenUploadFolder(AServer, *share, folder, admin, relative, dirFd);
      r.Status != 0)
    return Refuse(AServer, ACtx, r);
  const TFd dir(dirFd);
  std::unique_ptr<TUploadClaim> claim =
      UploadBudget().Claim(dir.Get(), static_cast<std::uint64_t>(*length), AServer.FUploadFreeMargin);
  if (!claim) return Refuse(AServer, ACtx, {507, {kUploadNoSpace}});

  TTusRecord record;
  record.Token = token;
  // The folder as OpenUploadFolder returned it, relative to the share's root. Complete splits it
  // and opens it again.
  record.Folder = relative;
  record.Name = name;
  record.Owner = UploadVisitor(AServer, ACtx, true);
  record.PeerIP = ACtx.PeerIP();
  record.Length = *length;
  record.Expires = NewExpiry(ACtx);
  // ServeUploadUrl compares Owner with the visitor as plain text, so a record without an owner
  // must not exist: it would match a request that has no visitor either. On this return the claim
  // is released with its pointer.
  if (record.Owner.empty() || !TusStore().Create(record)) {
    AServer.LogText("log.upload_create_failed",
                    {{"path", ResourceOf(record)}, {"error", std::strerror(errno)}});
    return Refuse(AServer, ACtx, {500, {"upload_create_failed"}});
  }
  const std::shared_ptr<TTusUpload> upload = TusStore().Find(record.Id);
  // Create has put the upload in the store's map, where Sweep can see it. The lock keeps it in
  // this request's hands while the claim is attached and the first bytes come.
  std::unique_lock busy(upload->Busy);
  // The claim now belongs to the upload, not to the request, so the space stays reserved between
  // one PATCH and the next.
  upload->Claim = std::move(claim);
  ACtx.Resp.set(http::field::location, "/tus/" + record.Id);
  TusHeaders(ACtx);
  OffsetHeaders(ACtx, record);
  // The lock moves into the sink, whose Finish completes the answer once the body has been read.
  if (HasBody(ACtx)) {
    ACtx.Resp.result(http::status::created);
    ACtx.SetUpload(std::make_unique<TTusSink>(AServer, upload, std::move(busy), true));
    return;
  }
  // A file of 0 bytes has nothing to wait for: no PATCH would follow, so it is put in place right
  // away.
  if (record.Length == 0) {
    std::string used;
    if (const TUploadRefusal r = Complete(AServer, ACtx, *upload, used); r.Status != 0)
      return Refuse(AServer, ACtx, r);
  }
  ACtx.Resp.result(http::status::created);
  ACtx.Resp.body().clear();
}

// GET /tus/TOKEN: what a visitor who may upload is shown before and after:
// the owner's message, the limits, and the files this visitor sent.
void ServeDropInfo(TFileServer& AServer, TRequestContext& ACtx, const std::string& AToken) {
  std::optional<TShare> share;
  if (const TUploadRefusal r = CheckUploadGate(AServer, ACtx, AToken, share); r.Status != 0)
    return SendUploadRefusal(AServer, ACtx, r);
  const std::string visitor = UploadVisitor(AServer, ACtx, true);
  const std::time_t now = TusStore().FClock();
  // Minutes to seconds, with the same limit as ServeTakeBack: at 15 minutes a receipt 900 seconds
  // old can still be fixed, one of 901 cannot.
  const std::time_t fixFor = static_cast<std::time_t>(ACtx.Settings().GuestFixMinutes) * 60;
  ordered_json out;
  out["ok"] = true;
  out["title"] = share->FTitle;
  out["desc"] = share->FDescription;
  out["uploadMaxMB"] = ACtx.Settings().UploadMaxMB;
  out["maxFiles"] = share->FUploadMaxFiles;
  out["maxTotalMB"] = share->FUploadMaxMB;
  out["extensions"] = share->FUploadExtensions;
  out["fixMinutes"] = ACtx.Settings().GuestFixMinutes;
  ordered_json received = ordered_json::array();
  for (const TUploadReceipt& r : TusStore().Receipts(AToken)) {
    // Receipts gives the whole share's list, so other visitors' files are left out here.
    if (r.Owner != visitor) continue;
    received.push_back({{"rel", r.Rel},
                        {"size", r.Size},
                        {"time", static_cast<std::int64_t>(r.Time) * 1000},
                        {"canFix", now - r.Time <= fixFor}});
  }
  out["received"] = std::move(received);
  AServer.SendJson(ACtx, out);
  ACtx.Resp.set(http::field::cache_control, "no-store");
}

// DELETE /tus/TOKEN/path: a visitor takes back a file they sent, from the
// same session and within the time the settings give; nothing else.
void ServeTakeBack(TFileServer& AServer, TRequestContext& ACtx, const std::vector<std::string>& AParts) {
  const std::string token = AParts[2];
  std::optional<TShare> share;
  if (const TUploadRefusal r = CheckUploadGate(AServer, ACtx, token, share); r.Status != 0)
    return SendUploadRefusal(AServer, ACtx, r);
  const std::string rel = JoinPathParts(AParts, 3);
  const std::string visitor = UploadVisitor(AServer, ACtx, false);
  // Receipts are kept in the order they were added and a later match overwrites an earlier one, so
  // the newest receipt for this path decides.
  std::optional<TUploadReceipt> mine;
  for (const TUploadReceipt& r : TusStore().Receipts(token))
    if (r.Rel == rel && !visitor.empty() && r.Owner == visitor) mine = r;
  if (!mine) return SendUploadRefusal(AServer, ACtx, {403, {"upload_not_yours"}});
  const std::time_t fixFor = static_cast<std::time_t>(ACtx.Settings().GuestFixMinutes) * 60;
  if (TusStore().FClock() - mine->Time > fixFor)
    return SendUploadRefusal(
        AServer, ACtx,
        {403, {"upload_fix_too_late", {{"min", std::to_string(ACtx.Settings().GuestFixMinutes)}}}});
  std::string full;
  struct stat st {};
  if (ResolveRequestPath(*share, rel, false, ACtx.Settings(), full, st) != TPathVerdict::pvFound ||
      !S_ISREG(st.st_mode) || st.st_size != mine->Size) {
    // The path no longer leads to a regular file of the size that was sent, so it is not deleted
    // as the visitor's own. The receipt is dropped, as it no longer describes anything.
    TusStore().RemoveReceipt(token, rel);
    return SendUploadRefusal(AServer, ACtx, {404, {"file_not_found"}});
  }
  if (::unlink(full.c_str()) != 0) return SendUploadRefusal(AServer, ACtx, {500, {"upload_save_failed"}});
  // Without its receipt the file also stops counting in TTusStore::Sent.
  TusStore().RemoveReceipt(token, rel);
  AServer.LogText("log.upload_taken_back", {{"ip", ACtx.PeerIP()}, {"token", token}, {"path", rel}});
  AServer.SendJson(ACtx, ordered_json{{"ok", true}});
}

// HEAD, PATCH and DELETE of /tus/ID.
void ServeUploadUrl(TFileServer& AServer, TRequestContext& ACtx, const std::vector<std::string>& AParts) {
  const std::string id = AParts.size() == 3 ? AParts[2] : "";
  // Find, lock, then test again: the pointer from Find outlives the map entry, so a request that
  // waited may hold an upload that was completed, deleted or swept meanwhile. Gone says so and is
  // read only after the lock is held.
  std::shared_ptr<TTusUpload> upload = IsTusId(id) ? TusStore().Find(id) : nullptr;
  std::unique_lock<TBusyFlag> busy;
  if (upload) {
    // A request still on it: usually a PATCH whose client has gone and is
    // about to be noticed; past the wait the client tries again.
    busy = std::unique_lock(upload->Busy, std::chrono::seconds(3));
    if (!busy.owns_lock()) return Refuse(AServer, ACtx, {423, {"tus_busy"}});
  }
  // Another visitor's upload is as unknown as one that never was.
  if (!upload || upload->Gone || upload->Record.Expires <= TusStore().FClock() ||
      upload->Record.Owner != UploadVisitor(AServer, ACtx, false))
    return Refuse(AServer, ACtx, {404, {"tus_not_found"}});
  TTusRecord& record = upload->Record;
  std::optional<TShare> share;
  // The share's rules are applied to each request, not just to the creation, so a share closed
  // halfway stops the upload as well.
  if (const TUploadRefusal r = CheckUploadGate(AServer, ACtx, record.Token, share); r.Status != 0)
    return Refuse(AServer, ACtx, r);

  if (ACtx.IsHead()) {
    TusHeaders(ACtx);
    ACtx.Resp.result(http::status::ok);
    ACtx.Resp.set("Upload-Length", std::to_string(record.Length));
    OffsetHeaders(ACtx, record);
    return;
  }
  if (ACtx.Req.method() == http::verb::delete_) {
    TusStore().Remove(record.Id);
    // Gives the space back now, without waiting for the last pointer to the upload to go.
    upload->Claim.reset();
    TusHeaders(ACtx);
    ACtx.Resp.result(http::status::no_content);
    return;
  }
  // PATCH
  if (!IsOffsetBody(ACtx)) return Refuse(AServer, ACtx, {415, {"tus_bad_content_type"}});
  const std::optional<std::int64_t> offset = ParseCount(Trim(ACtx.Header("Upload-Offset")));
  if (!offset) return Refuse(AServer, ACtx, {400, {"tus_offset_missing"}});
  // Bytes must join on exactly. If the record stands at 60 and the PATCH says 40, the answer is
  // 409 with Upload-Offset 60, from which the client can go on.
  if (*offset != record.Offset) {
    Refuse(AServer, ACtx, {409, {"tus_offset_mismatch"}});
    OffsetHeaders(ACtx, record);
    return;
  }
  if (const std::optional<std::uint64_t> body = ACtx.BodyLength();
      body && *body > static_cast<std::uint64_t>(record.Length - record.Offset))
    return Refuse(AServer, ACtx, {413, {"tus_length_exceeded"}});
  // After the checks that need no space: an upload from before a restart has to get its
  // reservation back before bytes are taken.
  if (!EnsureClaim(AServer, *upload, *share)) return Refuse(AServer, ACtx, {507, {kUploadNoSpace}});
  // The lock goes with the sink, so a second PATCH meanwhile waits its 3 seconds and gets 423.
  ACtx.SetUpload(std::make_unique<TTusSink>(AServer, upload, std::move(busy), false));
}

}  // namespace

void ServeTus(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  const std::vector<std::string> parts = SplitPath(APath);
  const http::verb method = ACtx.Req.method();
  if (method == http::verb::options) {
    TusHeaders(ACtx);
    ACtx.Resp.set("Tus-Version", kTusVersion);
    ACtx.Resp.set("Tus-Extension", kTusExtensions);
    if (const auto limit = UploadLimitBytes(ACtx.Settings().UploadMaxMB))
      ACtx.Resp.set("Tus-Max-Size", std::to_string(*limit));
    ACtx.Resp.result(http::status::no_content);
    return;
  }
  // "/tus/TOKEN" splits into three parts, the first one empty. These two routes stand before the
  // version check because they are not part of tus and need no Tus-Resumable header. A DELETE with
  // exactly three parts names an upload id and goes on to ServeUploadUrl.
  if (method == http::verb::get && parts.size() == 3) return ServeDropInfo(AServer, ACtx, parts[2]);
  if (method == http::verb::delete_ && parts.size() > 3) return ServeTakeBack(AServer, ACtx, parts);
  if (Trim(ACtx.Header("Tus-Resumable")) != kTusVersion) {
    Refuse(AServer, ACtx, {412, {"tus_version"}});
    ACtx.Resp.set("Tus-Version", kTusVersion);
    return;
  }
  switch (method) {
    case http::verb::post:
      return ServeCreation(AServer, ACtx, parts);
    case http::verb::head:
    case http::verb::patch:
    case http::verb::delete_:
      return ServeUploadUrl(AServer, ACtx, parts);
    default:
      ACtx.Resp.set(http::field::allow, "OPTIONS, POST, HEAD, PATCH, DELETE");
      return Refuse(AServer, ACtx, {405, {"unknown_method"}});
  }
}

}  // namespace qv
