// Uploads: PUT /f/TOKEN/folder/name stores the request body as a new file in a
// folder share. Folders named on the way that do not exist yet are made (a
// dropped folder keeps its structure); every name follows the upload name
// rules. The body is never held in memory: it goes piece by piece to a hidden
// temporary file beside the target, which becomes the file only when the
// whole body is on disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "server/share/UploadBudget.h"
#include "server/share/UploadFile.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A body of unknown length has the free space looked at again this often.
constexpr std::int64_t kSpaceCheckEvery = 64LL * 1024 * 1024;
constexpr const char* kNoSpace = "no_space";
constexpr const char* kFolderNotFound = "folder_not_found";

struct TRefusal {
  int Status = 0;
  TMessage Message;
};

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

TMessage TooLarge(std::int64_t ALimit) {
  return {"upload_too_large", {{"mb", std::to_string(ALimit / (1024 * 1024))}}};
}

std::string Below(const std::string& ARoot, const std::string& AFull) {
  std::string root = ARoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (AFull.size() <= root.size()) return "";
  return AFull.substr(root == "/" ? 1 : root.size() + 1);
}

// Opens the folder that ANames lead to below the share's root, making the
// missing ones; ARelative is its path below the root as found on disk.
TRefusal OpenUploadFolder(TFileServer& AServer, const TShare& AShare, const std::vector<std::string>& ANames,
                          bool AAdmin, std::string& ARelative, int& ADirFd) {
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
    if (FLimit && FFile.Size() + static_cast<std::int64_t>(ASize) > *FLimit) return {413, TooLarge(*FLimit)};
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
    if (AStatus == 401 || AStatus == 403) Stats().CountRejected();
    AServer.SendError(ACtx, AStatus, AMessage);
  };
  if (TFileServer::IsCrossSite(ACtx)) return refuse(403, {"cross_site"});
  if (!ACtx.Settings().EnableUpload) return refuse(403, {"upload_disabled"});

  const std::vector<std::string> parts = SplitPath(APath);
  const std::string token = parts.size() > 2 ? parts[2] : "";
  std::optional<TShare> share;
  if (!token.empty()) share = Storage().GetShare(token);
  std::string reason;
  if (!CheckShareAccess(AServer.Sessions(), ACtx, share, reason)) {
    if (reason == kReasonNotFound) return refuse(404, {"share_not_found"});
    if (reason == kReasonAuth) return refuse(401, {"auth_required"});
    return refuse(403, {"no_access"});
  }
  if (share->FKind != TShareKind::skFolder) return refuse(403, {"upload_folder_only"});
  if (!MayUpload(AServer.Sessions(), ACtx, *share)) return refuse(403, {"upload_not_allowed"});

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
  if (limit && length && *length > static_cast<std::uint64_t>(*limit)) return refuse(413, TooLarge(*limit));
  // Before any folder is made for it.
  if (const TFd root(::open(RealPath(share->FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      root.Get() >= 0 && !UploadBudget().Fits(root.Get(), length, AServer.FUploadFreeMargin))
    return refuse(507, {kNoSpace});

  TTarget target;
  if (const TRefusal r = OpenUploadFolder(AServer, *share, names, admin, target.Relative, target.DirFd);
      r.Status != 0)
    return refuse(r.Status, r.Message);
  std::unique_ptr<TUploadClaim> claim = UploadBudget().Claim(target.DirFd, length, AServer.FUploadFreeMargin);
  if (!claim) return refuse(507, {kNoSpace});

  ACtx.SetUpload(std::make_unique<TUploadTarget>(AServer, std::move(target), token, name, limit, length,
                                                 std::move(claim)));
}

}  // namespace qv
