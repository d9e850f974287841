// The folder ZIP answer: a generated body that the writer sends while the
// files are read. When every entry is stored its length is known from the
// walk, so the answer has a Content-Length and honours a single Range like a
// file; otherwise it is chunked and a Range is ignored.

#include <filesystem>
#include <memory>

#include "core/Hidden.h"
#include "core/PathGuard.h"
#include "server/Server.h"
#include "server/share/ShareRoutes.h"
#include "server/share/ZipDownload.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The archive as a generated body: with every entry stored its layout, and so
// any byte range, follows from the walk.
class TZipSource : public TBodySource {
 public:
  TZipSource(TFileServer& AServer, std::vector<TZipItem> AItems, std::string AFolder)
      : FServer(AServer), FWriter(std::move(AItems), kZipDeflateLevel), FFolder(std::move(AFolder)) {}

  std::optional<std::uint64_t> Length() override {
    if (!FWriter.AllStored()) return std::nullopt;
    if (!FPlanned) FPlanned = FWriter.PlannedSize();
    return FPlanned;
  }
  std::int64_t ExpectedBytes() override {
    const std::optional<std::uint64_t> known = Length();
    return static_cast<std::int64_t>(known ? *known : FWriter.FileBytes());
  }
  bool WriteRange(const TBodySink& ASink, std::uint64_t AFrom, std::uint64_t ATo) override {
    return FWriter.WriteRange(ASink, AFrom, ATo);
  }
  bool WriteAll(const TBodySink& ASink) override { return FWriter.WriteStream(ASink); }
  void Delivered() override { FServer.LogFmt("ZIP папки %s → %d файлов", FFolder, FWriter.Count()); }

 private:
  TFileServer& FServer;
  TZipWriter FWriter;
  std::string FFolder;
  std::optional<std::uint64_t> FPlanned;
};

}  // namespace

void ServeFolderZip(TFileServer& AServer, TRequestContext& ACtx, const std::string& AFolder,
                    const std::string& AToken, bool AIsAdmin, const std::string& AShareRoot) {
  std::string folder = AFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = fs::path(folder).filename().string();
  if (name.empty()) name = "folder";

  // The archive holds what the visitor sees of the share, by the share's bounds.
  const TShareLens lens = TShareLens::ForFolder(AShareRoot.empty() ? folder : AShareRoot, !AIsAdmin);
  std::vector<TZipItem> items;
  std::string error;
  if (!CollectZipItems(folder, name, lens, items, error)) {
    AServer.SendError(ACtx, 400, error.empty() ? "Не удалось создать архив" : error);
    return;
  }
  TDownload zip;
  zip.Name = name + ".zip";
  zip.Resource = zip.Name;
  zip.Token = AToken;
  zip.EndedEarly = "архив отдан не полностью";
  zip.Source = std::make_unique<TZipSource>(AServer, std::move(items), folder);
  ACtx.SetDownload(std::move(zip));
}

}  // namespace qv
