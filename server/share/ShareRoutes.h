#pragma once

// The share routes: /s/ and /f/ (the share's page, the content itself, a
// folder's ZIP, uploads) and /t/ (thumbnails). Each leaves its answer on the
// context; the transport writes it.

#include <sys/stat.h>

#include <string>

#include "core/FileDescriptor.h"
#include "core/Types.h"
#include "server/http/Context.h"

namespace qv {

class TFileServer;

// /s/TOKEN and /f/TOKEN/path, behind the share verdict (ShareLinks.cpp).
void ServeShare(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath);
void ServeDirectLink(TFileServer& AServer, TRequestContext& ACtx, const TShare& AShare,
                     const std::string& ARelative);
// PUT /f/TOKEN/folder/name: the body becomes a new file in the share (Upload.cpp).
void ServeUpload(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath);
// /tus/: resumable uploads into a folder share (Tus.cpp).
void ServeTus(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath);
// /t/TOKEN/path (ThumbServe.cpp).
void ServeThumbnail(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath);

// One file with a single byte range (Delivery.cpp). AToken may be empty;
// ADownloadName empty = the file's own name. AKnown: the file's stat when the
// caller has it already, AOpened the file opened when the stat came from it.
void ServeFile(TFileServer& AServer, TRequestContext& ACtx, const std::string& AFilePath,
               const std::string& AToken, bool AInline, const std::string& ADownloadName,
               const struct stat* AKnown = nullptr, TFd AOpened = {});
// A folder as a streamed ZIP (ZipServe.cpp). AShareRoot: the share's folder,
// whose real path links must not leave.
void ServeFolderZip(TFileServer& AServer, TRequestContext& ACtx, const std::string& AFolder,
                    const std::string& AToken, bool AIsAdmin, const std::string& AShareRoot = "");

}  // namespace qv
