// The file answer as a value: what the transport's writer sends.

#include <sys/stat.h>

#include <filesystem>

#include "core/Mime.h"
#include "core/Text.h"
#include "server/Server.h"
#include "server/share/DownloadCounter.h"
#include "server/share/ShareRoutes.h"

namespace qv {

namespace {

constexpr const char* kEndedEarly = "log.file_ended_early";

std::string LastComponent(const std::string& APath) {
  return std::filesystem::path(APath).filename().string();
}

}  // namespace

// Builds the TDownload and hands it to the context only after admission; each earlier return
// leaves an error or refusal as the answer.
void ServeFile(TFileServer& AServer, TRequestContext& ACtx, const std::string& AFilePath,
               const std::string& AToken, bool AInline, const std::string& ADownloadName,
               const struct stat* AKnown, TFd AOpened) {
  // AKnown spares a second stat. A failed stat sets the mode to 0, which is no regular file, so
  // both cases end in the same 503.
  struct stat st {};
  if (AKnown)
    st = *AKnown;
  else if (::stat(AFilePath.c_str(), &st) != 0)
    st.st_mode = 0;
  if (!S_ISREG(st.st_mode)) {
    AServer.SendError(ACtx, 503, "file_unreadable");
    return;
  }
  TDownload file;
  file.Resource = LastComponent(AFilePath);
  const std::string trimmed = Trim(ADownloadName);
  // A name of blanks only counts as none, and the file's own name is used.
  file.Name = trimmed.empty() ? file.Resource : trimmed;
  file.Inline = AInline;
  file.Token = AToken;
  file.EndedEarly = kEndedEarly;
  file.Path = AFilePath;
  file.File = std::move(AOpened);
  file.Size = st.st_size;
  file.MTime = st.st_mtime;
  // Pictures opened in the viewer are looked at, not downloaded.
  const bool view = AInline && FileClassOf(AFilePath) == TFileClass::fcImage;
  // Must run before the move: it stores the count in file.Count, and on false it has already
  // written the refusal.
  if (!AdmitDownload(ACtx, file, AFilePath, view)) return;
  ACtx.SetDownload(std::move(file));
}

}  // namespace qv
