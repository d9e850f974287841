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
constexpr const char* kNoSpace = "Недостаточно места на диске сервера";
constexpr const char* kFolderNotFound = "Папка не найдена";

struct TRefusal {
  int Status = 0;
  std::string Message;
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

std::string TooLargeText(std::int64_t ALimit) {
  return "Файл больше допустимого размера (" + std::to_string(ALimit / (1024 * 1024)) + " МБ)";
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
    if (asked == "." || asked == "..") return {400, "Недопустимое имя папки"};
    // Judged before anything is looked up, so the answer is the same whether
    // or not something of that name exists.
    if (const std::string error = UploadNameError(asked, AAdmin); !error.empty()) return {400, error};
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
        return {404, kFolderNotFound};
      // Made where the parent really is; another upload may make it at the same moment.
      const std::string made = RealPath(parent) + "/" + segment;
      if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
        AServer.LogFmt("Не удалось создать папку %s: %s", made, std::strerror(errno));
        return {errno == ENOSPC || errno == EDQUOT ? 507 : 500,
                errno == ENOSPC || errno == EDQUOT ? kNoSpace : "Не удалось создать папку на сервере"};
      }
      verdict = ResolveRequestPath(AShare, next, AAdmin, full);
    }
    std::error_code ec;
    if (verdict != TPathVerdict::pvFound) return {404, kFolderNotFound};
    if (!fs::is_directory(full, ec)) return {409, "«" + segment + "» — это файл, а не папка"};
    rel = Below(AShare.FPath, full);
  }
  std::error_code ec;
  if (ResolveRequestPath(AShare, rel, AAdmin, full) != TPathVerdict::pvFound || !fs::is_directory(full, ec))
    return {404, kFolderNotFound};
  ADirFd = ::open(RealPath(full).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ADirFd < 0) return {404, kFolderNotFound};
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
    FServer.LogFmt("Не удалось создать файл загрузки в %s: %s", Resource(), std::strerror(errno));
    return {500, "Не удалось создать файл на сервере"};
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
      FServer.LogFmt("Прервана загрузка %s (%s): %s", rel, ACtx.PeerIP(),
                     ABroken ? std::string("соединение прервано") : AStop.Message);
      if (ABroken) {
        // Cut short or out of step: the answer goes out if the client still listens.
        ACtx.CloseAfter();
        FServer.SendError(ACtx, 400, "Передача файла прервана");
      } else {
        FServer.SendError(ACtx, AStop.Status, AStop.Message);
      }
      return false;
    }
    std::string used;
    if (!FFile.Publish(FName, used)) {
      const int error = errno;
      FServer.LogFmt("Не удалось сохранить загрузку %s: %s", rel, std::strerror(error));
      if (error == ENOSPC || error == EDQUOT)
        FServer.SendError(ACtx, 507, kNoSpace);
      else
        FServer.SendError(ACtx, 500, "Не удалось сохранить файл на сервере");
      return false;
    }
    const std::string usedRel = FRelative.empty() ? used : FRelative + "/" + used;
    FServer.LogFmt("Загрузка с %s: ресурс %s, файл \"%s\", %lld байт", ACtx.PeerIP(), FToken, usedRel,
                   static_cast<long long>(FFile.Size()));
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
      return {413, TooLargeText(*FLimit)};
    return {};
  }

  TSinkVerdict Written(bool AOk) {
    if (!AOk) {
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return {507, kNoSpace};
      return {500, "Не удалось записать файл на сервере"};
    }
    FClaim->Wrote(FFile.Size());
    // A body of unknown length has the free space looked at again now and then.
    if (!FLength && FFile.Size() >= FNextCheck) {
      FNextCheck += kSpaceCheckEvery;
      const std::int64_t free = UploadBudget().FreeFor(FDirFd, FClaim.get());
      if (free >= 0 && free < FServer.FUploadFreeMargin) return {507, kNoSpace};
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
  auto refuse = [&](int AStatus, const std::string& AMessage) {
    if (AStatus == 401 || AStatus == 403) Stats().CountRejected();
    AServer.SendError(ACtx, AStatus, AMessage);
  };
  if (TFileServer::IsCrossSite(ACtx)) return refuse(403, "Запрос с чужого сайта отклонён");
  if (!ACtx.Settings().EnableUpload) return refuse(403, "Загрузка файлов на этот сервер выключена");

  const std::vector<std::string> parts = SplitPath(APath);
  const std::string token = parts.size() > 2 ? parts[2] : "";
  std::optional<TShare> share;
  if (!token.empty()) share = Storage().GetShare(token);
  std::string reason;
  if (!CheckShareAccess(AServer.Sessions(), ACtx, share, reason)) {
    if (reason == kReasonNotFound) return refuse(404, "Ссылка не найдена");
    if (reason == kReasonAuth) return refuse(401, "Требуется авторизация");
    return refuse(403, "Нет доступа");
  }
  if (share->FKind != TShareKind::skFolder) return refuse(403, "Загружать файлы можно только в папку");
  if (!MayUpload(AServer.Sessions(), ACtx, *share)) return refuse(403, "Нет права на загрузку в эту папку");

  // Folder names, then the file name: empty parts ("a//b") are skipped.
  std::vector<std::string> names;
  for (std::size_t i = 3; i < parts.size(); ++i)
    if (!parts[i].empty()) names.push_back(parts[i]);
  if (names.empty() || APath.back() == '/') return refuse(400, "Не указано имя файла");
  const std::string name = names.back();
  names.pop_back();
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  if (const std::string error = UploadNameError(name, admin); !error.empty()) return refuse(400, error);

  const std::optional<std::int64_t> limit = UploadLimitBytes(ACtx.Settings().UploadMaxMB);
  const std::optional<std::uint64_t> length = ACtx.BodyLength();
  if (limit && length && *length > static_cast<std::uint64_t>(*limit))
    return refuse(413, TooLargeText(*limit));
  // Before any folder is made for it.
  if (const TFd root(::open(RealPath(share->FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      root.Get() >= 0 && !UploadBudget().Fits(root.Get(), length, AServer.FUploadFreeMargin))
    return refuse(507, kNoSpace);

  TTarget target;
  if (const TRefusal r = OpenUploadFolder(AServer, *share, names, admin, target.Relative, target.DirFd);
      r.Status != 0)
    return refuse(r.Status, r.Message);
  std::unique_ptr<TUploadClaim> claim = UploadBudget().Claim(target.DirFd, length, AServer.FUploadFreeMargin);
  if (!claim) return refuse(507, kNoSpace);

  ACtx.SetUpload(std::make_unique<TUploadTarget>(AServer, std::move(target), token, name, limit, length,
                                                 std::move(claim)));
}

}  // namespace qv
