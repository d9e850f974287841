#pragma once

// Folder archives made on request: the walk that decides which files go in
// and under which names, and the archive written to a file. The server sends
// the same archive straight to the connection (ZipServe.cpp); nothing is
// written to disk for a download.

#include <functional>
#include <string>
#include <vector>

#include "core/ShareLens.h"
#include "server/share/ZipWriter.h"

namespace qv {

// True for a path the visitor must not get (the hidden list).
using TExcludeProc = std::function<bool(const std::string&)>;

// Every file below AFolder that ALens lets through, as ARootName/rel, with
// its size and time now, stored or deflated by its file class. AExclude (may
// be empty) is asked for AFolder and each entry on the way down. A file that
// cannot be read is left out. False with AError set to a catalogue code when
// the folder is missing or nothing is left to pack.
bool CollectZipItems(const std::string& AFolder, const std::string& ARootName, const TShareLens& ALens,
                     std::vector<TZipItem>& AItems, std::string& AError, const TExcludeProc& AExclude = {});
// The same through the lens of a guest (ASkipHidden) or the administrator on AFolder.
bool CollectZipItems(const std::string& AFolder, const std::string& ARootName, bool ASkipHidden,
                     const TExcludeProc& AExclude, std::vector<TZipItem>& AItems, std::string& AError);

// Deflate level of the entries that are not stored. On the bench's mixed folder
// (logs, sources, a mostly empty disk image; bench/zip.sh) level 1 packed the
// deflated part at 95 MB/s of one core to 21 % of its size, the default level 6
// at 39 MB/s to 17 %, level 9 at 22 MB/s to 17 %: the default would make the
// CPU, not the network, the limit of a download for 4 % less data.
inline constexpr int kZipDeflateLevel = 1;

// The same archive written to AZipFile (an old file there is replaced); AError
// is a text in the default language.
bool BuildFolderZip(const std::string& AFolder, const std::string& AZipFile, const std::string& ARootName,
                    bool ASkipHidden, const TExcludeProc& AExclude, std::string& AError, int& ACount);

// Archives that older versions, which built each download in the tmp folder
// first, left behind after a crash (qv-*.zip, also half-written ones) and that
// nobody has written to for a while. Called when the server starts.
int RemoveStaleTempZips(const std::string& ATmpFolder);
std::string TempZipFolder();

}  // namespace qv
