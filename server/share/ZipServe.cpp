// The folder ZIP answer: a generated body that the writer sends while the
// files are read. When every entry is stored its length is known from the
// walk, so the answer has a Content-Length and honours a single Range like a
// file; otherwise it is chunked and a Range is ignored. A Range that would
// have to read files it does not send, for CRCs not remembered yet, gets the
// whole archive instead (200, chunked): the same bytes under the same limits,
// and every CRC is remembered for the next Range.

#include <filesystem>
#include <memory>

#include "core/Hidden.h"
#include "core/PathGuard.h"
#include "server/Server.h"
#include "server/http/Range.h"
#include "server/share/DownloadCounter.h"
#include "server/share/ShareRoutes.h"
#include "server/share/ZipCrcCache.h"
#include "server/share/ZipDownload.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The archive as a generated body: with every entry stored its layout, and so
// any byte range, follows from the walk.
class TZipSource : public TBodySource {
 public:
  TZipSource(TFileServer& AServer, std::vector<TZipItem> AItems, std::string AFolder, std::string ARange)
      : FServer(AServer),
        FWriter(std::move(AItems), kZipDeflateLevel),
        FFolder(std::move(AFolder)),
        FRange(std::move(ARange)) {}

  std::optional<std::uint64_t> Length() override {
    if (!FWriter.AllStored()) return std::nullopt;
    if (!FPlanned) {
      FPlanned = FWriter.PlannedSize();
      const TByteRange range = ParseByteRange(FRange, static_cast<std::int64_t>(*FPlanned));
      FWhole = !FRange.empty() && range.Satisfiable && range.Partial &&
               FWriter.RangeReadsUnsentFiles(static_cast<std::uint64_t>(range.Start),
                                             static_cast<std::uint64_t>(range.End) + 1);
    }
    if (FWhole) return std::nullopt;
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
  void Delivered() override {
    FServer.LogText("log.zip_sent", {{"path", FFolder}, {"count", std::to_string(FWriter.Count())}});
  }

 private:
  TFileServer& FServer;
  TZipWriter FWriter;
  std::string FFolder;
  std::string FRange;
  std::optional<std::uint64_t> FPlanned;
  bool FWhole = false;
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
  const TZipWalkSlot walking(ACtx.PeerIP(), ACtx.Settings().MaxConnectionsPerIP);
  if (!walking.Taken())
    return ACtx.SetText(http::status::too_many_requests, kTextPlain, Text(ACtx.Lang(), "too_many_downloads"));
  TDownload zip;
  zip.Token = AToken;
  if (!AdmitDownload(ACtx, zip, folder + "/?zip", false)) return;
  std::vector<TZipItem> items;
  std::string error;
  if (!CollectZipItems(folder, name, lens, items, error)) {
    AServer.SendError(ACtx, 400, error.empty() ? "zip_failed" : error);
    return;
  }
  zip.Name = name + ".zip";
  zip.Resource = zip.Name;
  zip.EndedEarly = "log.zip_ended_early";
  zip.Source = std::make_unique<TZipSource>(AServer, std::move(items), folder, ACtx.Header("Range"));
  ACtx.SetDownload(std::move(zip));
}

}  // namespace qv
