// Uploads: PUT /f/TOKEN/folder/name stores the request body as a new file in a
// folder share. Folders named on the way that do not exist yet are made (a
// dropped folder keeps its structure); every name follows the upload name
// rules. The body is never held in memory: it goes piece by piece to a hidden
// temporary file beside the target, which becomes the file only when the
// whole body is on disk.

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/PathGuard.h"
#include "core/Stats.h"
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

namespace fs = std::filesystem;

namespace {

// A body of unknown length has the free space looked at again this often.
constexpr std::int64_t kSpaceCheckEvery = 64LL * 1024 * 1024;
constexpr const char* kNoSpace = kUploadNoSpace;
constexpr const char* kFolderNotFound = "folder_not_found";

// A folder share's folder, the relative path below its root and an open handle.
struct TTarget {
  std::string Relative;
  int DirFd = -1;
  ~TTarget() {
    if (DirFd >= 0) ::close(DirFd);
  }
};

// Past this many taken names a folder name is not searched further.
constexpr int kMaxFolderSuffix = 100;

std::string Below(const std::string& ARoot, const std::string& AFull) {
  std::string root = ARoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (AFull.size() <= root.size()) return "";
  return AFull.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

TMessage UploadTooLarge(std::int64_t ALimit) {
  return {"upload_too_large", {{"mb", std::to_string(ALimit / (1024 * 1024))}}};
}

TUploadRefusal OpenUploadFolder(TFileServer& AServer, const TShare& AShare,
                                const std::vector<std::string>& ANames, bool AAdmin, std::string& ARelative,
                                int& ADirFd) {
  std::string rel, full;
  for (const std::string& asked : ANames) {
    if (asked == "." || asked == "..") return {400, {"upload_bad_folder_name"}};
    // Judged before anything is looked up, so the answer is the same whether
    // or not something of that name exists.
    if (std::string error = UploadNameError(asked, AAdmin); !error.empty()) return {400, {std::move(error)}};
    std::string segment = asked;
    std::string next = rel.empty() ? segment : rel + "/" + segment;
    TPathVerdict verdict = ResolveRequestPath(AShare, next, AAdmin, full);
    // A name a guest may not see is taken like any other: the folder gets the
    // next free name, as a file would, and nothing goes inside the hidden one.
    for (int n = 2; !AAdmin && (verdict == TPathVerdict::pvHidden || verdict == TPathVerdict::pvOutside) &&
                    n < kMaxFolderSuffix;
         ++n) {
      segment = asked + " (" + std::to_string(n) + ")";
      next = rel.empty() ? segment : rel + "/" + segment;
      verdict = ResolveRequestPath(AShare, next, AAdmin, full);
    }
    if (verdict == TPathVerdict::pvMissing) {
      std::string parent;
      if (ResolveRequestPath(AShare, rel, AAdmin, parent) != TPathVerdict::pvFound)
        return {404, {kFolderNotFound}};
      // Made where the parent really is; another upload may make it at the same moment.
      const std::string made = RealPath(parent) + "/" + segment;
      if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
        AServer.LogText("log.upload_mkdir_failed", {{"path", made}, {"error", std::strerror(errno)}});
        return {errno == ENOSPC || errno == EDQUOT ? 507 : 500,
                {errno == ENOSPC || errno == EDQUOT ? kNoSpace : "upload_mkdir_failed"}};
      }
      verdict = ResolveRequestPath(AShare, next, AAdmin, full);
    }
    std::error_code ec;
    if (verdict != TPathVerdict::pvFound) return {404, {kFolderNotFound}};
    if (!fs::is_directory(full, ec)) return {409, {"upload_is_file", {{"name", segment}}}};
    rel = Below(AShare.FPath, full);
  }
  std::error_code ec;
  if (ResolveRequestPath(AShare, rel, AAdmin, full) != TPathVerdict::pvFound || !fs::is_directory(full, ec))
    return {404, {kFolderNotFound}};
  ADirFd = ::open(RealPath(full).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ADirFd < 0) return {404, {kFolderNotFound}};
  ARelative = rel;
  return {};
}

void SendUploadRefusal(TFileServer& AServer, TRequestContext& ACtx, const TUploadRefusal& ARefusal) {
  if (ARefusal.Status == 401 || ARefusal.Status == 403) Stats().CountRejected();
  AServer.SendError(ACtx, ARefusal.Status, ARefusal.Message);
}

TUploadRefusal CheckUploadGate(TFileServer& AServer, const TRequestContext& ACtx, const std::string& AToken,
                               std::optional<TShare>& AShare) {
  if (TFileServer::IsCrossSite(ACtx)) return {403, {"cross_site"}};
  if (!ACtx.Settings().EnableUpload) return {403, {"upload_disabled"}};
  AShare.reset();
  if (!AToken.empty()) AShare = Storage().GetShare(AToken);
  std::string reason;
  if (!CheckShareAccess(AServer.Sessions(), ACtx, AShare, reason)) {
    // A drop box takes files from those who may not look inside.
    if (reason == kReasonRights && IsDropBox(AServer.Sessions(), ACtx, *AShare)) return {};
    if (reason == kReasonNotFound) return {404, {"share_not_found"}};
    if (reason == kReasonAuth) return {401, {"auth_required"}};
    return {403, {"no_access"}};
  }
  if (AShare->FKind != TShareKind::skFolder) return {403, {"upload_folder_only"}};
  if (!MayUpload(AServer.Sessions(), ACtx, *AShare)) return {403, {"upload_not_allowed"}};
  return {};
}

TUploadRefusal CheckShareLimits(TFileServer& AServer, const TRequestContext& ACtx, const TShare& AShare,
                                const std::string& AName, std::optional<std::uint64_t> ALength) {
  if (IsAdminRequest(AServer.Sessions(), ACtx)) return {};
  if (!AShare.FUploadExtensions.empty()) {
    const std::size_t dot = AName.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : LowerAscii(AName.substr(dot + 1));
    std::string list;
    for (const std::string& allowed : AShare.FUploadExtensions) list += (list.empty() ? "" : ", ") + allowed;
    if (std::find(AShare.FUploadExtensions.begin(), AShare.FUploadExtensions.end(), ext) ==
        AShare.FUploadExtensions.end())
      return {415, {"upload_ext_not_allowed", {{"list", list}}}};
  }
  if (AShare.FUploadMaxFiles <= 0 && AShare.FUploadMaxMB <= 0) return {};
  std::int64_t files = 0, bytes = 0;
  TusStore().Sent(AShare.FToken, files, bytes);
  if (AShare.FUploadMaxFiles > 0 && files >= AShare.FUploadMaxFiles)
    return {403, {"upload_max_files", {{"n", std::to_string(AShare.FUploadMaxFiles)}}}};
  const std::int64_t limit = std::int64_t(AShare.FUploadMaxMB) * 1024 * 1024;
  if (AShare.FUploadMaxMB > 0 && ALength && bytes + static_cast<std::int64_t>(*ALength) > limit)
    return {413, {"upload_max_total", {{"mb", std::to_string(AShare.FUploadMaxMB)}}}};
  return {};
}

std::string UploadVisitor(TFileServer& AServer, TRequestContext& ACtx, bool AIssue) {
  auto digest = [](const std::string& AKind, const std::string& AValue) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    const std::string text = AKind + ":" + AValue;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : out) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return hex;
  };
  // A visitor cookie of our own making; anything else is not one.
  const std::string cookie = ACtx.Cookie(kVisitorCookie);
  const bool wellFormed =
      cookie.size() >= 16 && cookie.size() <= 64 && std::all_of(cookie.begin(), cookie.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  if (wellFormed) return digest("v", cookie);
  TSession session;
  if (AServer.Sessions().Find(ACtx, kUserCookie, session)) return digest("s", session.Id);
  if (AServer.Sessions().Find(ACtx, kAdminCookie, session)) return digest("a", session.Id);
  if (!AIssue) return "";
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string fresh;
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) fresh += kDigits[(v >> shift) & 63];
  }
  // A year: the visitor's own files stay theirs across visits.
  TSessionStore::SetCookie(ACtx, kVisitorCookie, fresh, 365 * 24 * 3600);
  return digest("v", fresh);
}

namespace {

// The new file of one upload: the body goes to a hidden temporary file beside
// the target, which is published under its name when the body is complete.
class TUploadTarget : public TUploadSink {
 public:
  TUploadTarget(TFileServer& AServer, TTarget&& ATarget, std::string AToken, std::string AName,
                std::optional<std::int64_t> ALimit, std::optional<std::uint64_t> ALength,
                std::unique_ptr<TUploadClaim> AClaim)
      : FServer(AServer),
        FDirFd(std::exchange(ATarget.DirFd, -1)),
        FRelative(std::move(ATarget.Relative)),
        FToken(std::move(AToken)),
        FName(std::move(AName)),
        FLimit(ALimit),
        FLength(ALength),
        FClaim(std::move(AClaim)),
        FFile(FDirFd) {}
  ~TUploadTarget() override {
    if (FDirFd >= 0) ::close(FDirFd);
  }
  TUploadTarget(const TUploadTarget&) = delete;
  TUploadTarget& operator=(const TUploadTarget&) = delete;

  std::string Resource() const override { return FRelative.empty() ? FName : FRelative + "/" + FName; }
  std::string Token() const override { return FToken; }
  std::int64_t ExpectedBytes() const override { return FLength ? static_cast<std::int64_t>(*FLength) : 0; }

  TSinkVerdict Open() override {
    if (FFile.Create()) {
      FCreated = true;
      return {};
    }
    FServer.LogText("log.upload_create_failed", {{"path", Resource()}, {"error", std::strerror(errno)}});
    return {500, {"upload_create_failed"}};
  }

  TSinkVerdict Take(const char* AData, std::size_t ASize) override {
    if (const TSinkVerdict over = CheckLimit(ASize); over.Status != 0) return over;
    return Written(FFile.Write(AData, ASize));
  }

  TSinkVerdict TakeFromPipe(int APipeOut, std::size_t ASize) override {
    if (const TSinkVerdict over = CheckLimit(ASize); over.Status != 0) return over;
    return Written(FFile.WriteFromPipe(APipeOut, ASize));
  }

  bool Finish(TRequestContext& ACtx, bool ABroken, const TSinkVerdict& AStop) override {
    if (!FCreated) {
      FServer.SendError(ACtx, AStop.Status, AStop.Message);
      return false;
    }
    const std::string rel = Resource();
    if (ABroken || AStop.Status != 0) {
      FFile.Discard();
      const std::string lang = FServer.LogLanguage();
      FServer.LogText("log.upload_broken", {{"path", rel},
                                            {"ip", ACtx.PeerIP()},
                                            {"reason", ABroken ? Text(lang, "log.connection_broken")
                                                               : MessageText(lang, AStop.Message)}});
      if (ABroken) {
        // Cut short or out of step: the answer goes out if the client still listens.
        ACtx.CloseAfter();
        FServer.SendError(ACtx, 400, "upload_broken");
      } else {
        FServer.SendError(ACtx, AStop.Status, AStop.Message);
      }
      return false;
    }
    std::string used;
    if (!FFile.Publish(FName, used)) {
      const int error = errno;
      FServer.LogText("log.upload_save_failed", {{"path", rel}, {"error", std::strerror(error)}});
      if (error == ENOSPC || error == EDQUOT)
        FServer.SendError(ACtx, 507, kNoSpace);
      else
        FServer.SendError(ACtx, 500, "upload_save_failed");
      return false;
    }
    const std::string usedRel = FRelative.empty() ? used : FRelative + "/" + used;
    TusStore().AddReceipt(
        {FToken, usedRel, UploadVisitor(FServer, ACtx, false), FFile.Size(), TusStore().FClock()});
    FServer.LogText("log.upload_done", {{"ip", ACtx.PeerIP()},
                                        {"token", FToken},
                                        {"path", usedRel},
                                        {"bytes", std::to_string(FFile.Size())}});
    ordered_json out;
    out["ok"] = true;
    out["name"] = used;
    out["rel"] = usedRel;
    out["size"] = FFile.Size();
    ACtx.Resp.set(http::field::location, "/f/" + FToken + "/" + PercentEncode(usedRel));
    FServer.SendJson(ACtx, out, 201);
    return true;
  }

 private:
  TSinkVerdict CheckLimit(std::size_t ASize) const {
    if (FLimit && FFile.Size() + static_cast<std::int64_t>(ASize) > *FLimit)
      return {413, UploadTooLarge(*FLimit)};
    return {};
  }

  TSinkVerdict Written(bool AOk) {
    if (!AOk) {
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return {507, {kNoSpace}};
      return {500, {"upload_write_failed"}};
    }
    FClaim->Wrote(FFile.Size());
    // A body of unknown length has the free space looked at again now and then.
    if (!FLength && FFile.Size() >= FNextCheck) {
      FNextCheck += kSpaceCheckEvery;
      const std::int64_t free = UploadBudget().FreeFor(FDirFd, FClaim.get());
      if (free >= 0 && free < FServer.FUploadFreeMargin) return {507, {kNoSpace}};
    }
    return {};
  }

  TFileServer& FServer;
  int FDirFd;
  std::string FRelative;
  std::string FToken;
  std::string FName;
  std::optional<std::int64_t> FLimit;
  std::optional<std::uint64_t> FLength;
  // Given back when the upload ends, after the file is gone or published.
  std::unique_ptr<TUploadClaim> FClaim;
  TUploadFile FFile;
  bool FCreated = false;
  std::int64_t FNextCheck = kSpaceCheckEvery;
};

}  // namespace

void ServeUpload(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  auto refuse = [&](int AStatus, const TMessage& AMessage) {
    SendUploadRefusal(AServer, ACtx, {AStatus, AMessage});
  };
  const std::vector<std::string> parts = SplitPath(APath);
  const std::string token = parts.size() > 2 ? parts[2] : "";
  std::optional<TShare> share;
  if (const TUploadRefusal r = CheckUploadGate(AServer, ACtx, token, share); r.Status != 0)
    return refuse(r.Status, r.Message);
  // Folder names, then the file name: empty parts ("a//b") are skipped.
  std::vector<std::string> names;
  for (std::size_t i = 3; i < parts.size(); ++i)
    if (!parts[i].empty()) names.push_back(parts[i]);
  if (names.empty() || APath.back() == '/') return refuse(400, {"upload_no_name"});
  const std::string name = names.back();
  names.pop_back();
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  if (std::string error = UploadNameError(name, admin); !error.empty())
    return refuse(400, {std::move(error)});

  const std::optional<std::int64_t> limit = UploadLimitBytes(ACtx.Settings().UploadMaxMB);
  const std::optional<std::uint64_t> length = ACtx.BodyLength();
  if (limit && length && *length > static_cast<std::uint64_t>(*limit))
    return refuse(413, UploadTooLarge(*limit));
  if (const TUploadRefusal r = CheckShareLimits(AServer, ACtx, *share, name, length); r.Status != 0)
    return refuse(r.Status, r.Message);
  // Before any folder is made for it.
  if (const TFd root(::open(RealPath(share->FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      root.Get() >= 0 && !UploadBudget().Fits(root.Get(), length, AServer.FUploadFreeMargin))
    return refuse(507, {kNoSpace});

  TTarget target;
  if (const TUploadRefusal r = OpenUploadFolder(AServer, *share, names, admin, target.Relative, target.DirFd);
      r.Status != 0)
    return refuse(r.Status, r.Message);
  std::unique_ptr<TUploadClaim> claim = UploadBudget().Claim(target.DirFd, length, AServer.FUploadFreeMargin);
  if (!claim) return refuse(507, {kNoSpace});

  ACtx.SetUpload(std::make_unique<TUploadTarget>(AServer, std::move(target), token, name, limit, length,
                                                 std::move(claim)));
}

}  // namespace qv
