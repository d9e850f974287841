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
#include <vector>

#include "core/PathGuard.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "core/Text.h"
#include "server/Delivery.h"
#include "server/Server.h"
#include "server/UploadFile.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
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
  for (const std::string& segment : ANames) {
    if (segment == "." || segment == "..") return {400, "Недопустимое имя папки"};
    const std::string next = rel.empty() ? segment : rel + "/" + segment;
    TPathVerdict verdict = AServer.ResolveRequestPath(AShare, next, AAdmin, full);
    if (verdict == TPathVerdict::pvMissing) {
      if (const std::string error = UploadNameError(segment, AAdmin); !error.empty()) return {400, error};
      std::string parent;
      if (AServer.ResolveRequestPath(AShare, rel, AAdmin, parent) != TPathVerdict::pvFound)
        return {404, kFolderNotFound};
      // Made where the parent really is; another upload may make it at the same moment.
      const std::string made = RealPath(parent) + "/" + segment;
      if (::mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
        AServer.LogFmt("Не удалось создать папку %s: %s", made, std::strerror(errno));
        return {errno == ENOSPC || errno == EDQUOT ? 507 : 500,
                errno == ENOSPC || errno == EDQUOT ? kNoSpace : "Не удалось создать папку на сервере"};
      }
      verdict = AServer.ResolveRequestPath(AShare, next, AAdmin, full);
    }
    std::error_code ec;
    if (verdict != TPathVerdict::pvFound) return {404, kFolderNotFound};
    if (!fs::is_directory(full, ec)) return {409, "«" + segment + "» — это файл, а не папка"};
    rel = Below(AShare.FPath, full);
  }
  std::error_code ec;
  if (AServer.ResolveRequestPath(AShare, rel, AAdmin, full) != TPathVerdict::pvFound ||
      !fs::is_directory(full, ec))
    return {404, kFolderNotFound};
  ADirFd = ::open(RealPath(full).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ADirFd < 0) return {404, kFolderNotFound};
  ARelative = rel;
  return {};
}

// A pipe for moving a body from the socket to the file inside the kernel.
struct TPipe {
  int Out = -1, In = -1;
  std::size_t Size = 65536;
  TPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    Out = fds[0];
    In = fds[1];
    // Fewer, larger moves; the default 64 KiB is kept when the system refuses.
    const int size = ::fcntl(In, F_SETPIPE_SZ, static_cast<int>(kPieceSize));
    if (size > 0) Size = static_cast<std::size_t>(size);
  }
  ~TPipe() {
    if (Out >= 0) ::close(Out);
    if (In >= 0) ::close(In);
  }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;
  bool Ok() const { return Out >= 0; }
};

// Copies the body into AFile. Status -1: the client went away or broke the framing.
TRefusal ReceiveBody(TRequestContext& ACtx, TUploadFile& AFile, int ADirFd, std::int64_t ALimit,
                     std::int64_t AMargin, std::int64_t AConnId) {
  const std::unique_ptr<char[]> buffer(new char[kPieceSize]);
  const bool unknownLength = !ACtx.BodyLength();
  std::optional<TPipe> pipe;
  std::int64_t nextCheck = kSpaceCheckEvery;
  for (;;) {
    std::size_t got = 0;
    // A plain connection's body of known length skips the copy through this
    // process once what came with the header is used up.
    if (!pipe && ACtx.CanSpliceBody()) pipe.emplace();
    const bool spliced = pipe && pipe->Ok() && ACtx.CanSpliceBody();
    const auto read = spliced ? ACtx.SpliceBodyPiece(pipe->In, pipe->Size, got)
                              : ACtx.ReadBodyPiece(buffer.get(), kPieceSize, got);
    if (read == TRequestContext::TBodyRead::brDone) return {};
    if (read == TRequestContext::TBodyRead::brFailed) return {-1, "соединение прервано"};
    if (ALimit > 0 && AFile.Size() + static_cast<std::int64_t>(got) > ALimit)
      return {413, TooLargeText(ALimit)};
    if (!(spliced ? AFile.WriteFromPipe(pipe->Out, got) : AFile.Write(buffer.get(), got))) {
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return {507, kNoSpace};
      return {500, "Не удалось записать файл на сервере"};
    }
    Stats().AddBytes(AConnId, static_cast<std::int64_t>(got));
    if (unknownLength && AFile.Size() >= nextCheck) {
      nextCheck += kSpaceCheckEvery;
      const std::int64_t free = FreeSpaceAt(ADirFd);
      if (free >= 0 && free < AMargin) return {507, kNoSpace};
    }
  }
}

}  // namespace

void TFileServer::ServeUpload(TRequestContext& ACtx, const std::string& APath) {
  auto refuse = [&](int AStatus, const std::string& AMessage) {
    if (AStatus == 401 || AStatus == 403) Stats().CountRejected();
    SendError(ACtx, AStatus, AMessage);
  };
  if (IsCrossSite(ACtx)) return refuse(403, "Запрос с чужого сайта отклонён");
  if (!ACtx.Settings().EnableUpload) return refuse(403, "Загрузка файлов на этот сервер выключена");

  const std::vector<std::string> parts = SplitPath(APath);
  const std::string token = parts.size() > 2 ? parts[2] : "";
  std::optional<TShare> share;
  if (!token.empty()) share = Storage().GetShare(token);
  std::string reason;
  if (!CheckShareAccess(ACtx, share, reason)) {
    if (reason == kReasonNotFound) return refuse(404, "Ссылка не найдена");
    if (reason == kReasonAuth) return refuse(401, "Требуется авторизация");
    return refuse(403, "Нет доступа");
  }
  if (share->FKind != TShareKind::skFolder) return refuse(403, "Загружать файлы можно только в папку");
  if (!MayUpload(ACtx, *share)) return refuse(403, "Нет права на загрузку в эту папку");

  // Folder names, then the file name: empty parts ("a//b") are skipped.
  std::vector<std::string> names;
  for (std::size_t i = 3; i < parts.size(); ++i)
    if (!parts[i].empty()) names.push_back(parts[i]);
  if (names.empty() || APath.back() == '/') return refuse(400, "Не указано имя файла");
  const std::string name = names.back();
  names.pop_back();
  const bool admin = IsAdminRequest(ACtx);
  if (const std::string error = UploadNameError(name, admin); !error.empty()) return refuse(400, error);

  const std::int64_t limit = static_cast<std::int64_t>(ACtx.Settings().UploadMaxMB) * 1024 * 1024;
  const std::optional<std::uint64_t> length = ACtx.BodyLength();
  if (limit > 0 && length && *length > static_cast<std::uint64_t>(limit))
    return refuse(413, TooLargeText(limit));

  TTarget target;
  if (const TRefusal r = OpenUploadFolder(*this, *share, names, admin, target.Relative, target.DirFd);
      r.Status != 0)
    return refuse(r.Status, r.Message);
  const std::int64_t free = FreeSpaceAt(target.DirFd);
  const std::int64_t expected = length ? static_cast<std::int64_t>(*length) : 0;
  if (free >= 0 && free - expected < FUploadFreeMargin) return refuse(507, kNoSpace);

  const std::string rel = target.Relative.empty() ? name : target.Relative + "/" + name;
  const std::int64_t connId = Stats().BeginConnection(ACtx.PeerIP(), rel, token, length ? expected : 0,
                                                      ACtx.Settings().MaxConnectionsPerIP, true);
  if (connId == 0) return refuse(503, "Слишком много одновременных передач с вашего адреса");
  bool done = false;
  struct TEnd {
    std::int64_t Id;
    bool& Done;
    ~TEnd() { Stats().EndConnection(Id, Done); }
  } end{connId, done};

  TUploadFile file(target.DirFd);
  if (!file.Create()) {
    LogFmt("Не удалось создать файл загрузки в %s: %s", rel, std::strerror(errno));
    return refuse(500, "Не удалось создать файл на сервере");
  }
  const TRefusal received = ReceiveBody(ACtx, file, target.DirFd, limit, FUploadFreeMargin, connId);
  if (received.Status != 0) {
    file.Discard();
    LogFmt("Прервана загрузка %s (%s): %s", rel, ACtx.PeerIP(), received.Message);
    if (received.Status < 0) {
      // Cut short or out of step: the answer goes out if the client still listens.
      ACtx.CloseAfter();
      return refuse(400, "Передача файла прервана");
    }
    return refuse(received.Status, received.Message);
  }
  std::string used;
  if (!file.Publish(name, used)) {
    const int error = errno;
    LogFmt("Не удалось сохранить загрузку %s: %s", rel, std::strerror(error));
    if (error == ENOSPC || error == EDQUOT) return refuse(507, kNoSpace);
    return refuse(500, "Не удалось сохранить файл на сервере");
  }
  done = true;
  const std::string usedRel = target.Relative.empty() ? used : target.Relative + "/" + used;
  LogFmt("Загрузка с %s: ресурс %s, файл \"%s\", %lld байт", ACtx.PeerIP(), token, usedRel,
         static_cast<long long>(file.Size()));
  ordered_json out;
  out["ok"] = true;
  out["name"] = used;
  out["rel"] = usedRel;
  out["size"] = file.Size();
  ACtx.Resp.set(http::field::location, "/f/" + token + "/" + PercentEncode(usedRel));
  SendJson(ACtx, out, 201);
}

}  // namespace qv
