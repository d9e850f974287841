#pragma once

// Folder archives made on request. An archive is written to its own file in
// the data directory's tmp folder before the first byte is sent, and removed
// after the answer; libzip reads every member straight from disk while it
// writes, so no file is ever held in memory whole.

#include <functional>
#include <string>

namespace qv {

// True for a path the visitor must not get (the hidden list).
using TExcludeProc = std::function<bool(const std::string&)>;

// DataDirectory()/tmp/qv-<16 random characters>.zip; the folder is created.
std::string TempZipFileName();

// Hidden means a name starting with "." (there is no hidden or system
// attribute on Linux).
bool IsHiddenOrSystem(const std::string& APath);

// Packs every file below AFolder into AZipFile under ARootName/..., deflated,
// names flagged as UTF-8. With ASkipHidden, dot files and everything inside
// dot folders stay out; AExclude (may be empty) is asked for each file and each
// folder above it up to AFolder. A file that cannot be read is left out.
// False with AError set when there is nothing to pack or the archive fails.
bool BuildFolderZip(const std::string& AFolder, const std::string& AZipFile, const std::string& ARootName,
                    bool ASkipHidden, const TExcludeProc& AExclude, std::string& AError, int& ACount);

// Archives that a crash left in the tmp folder (qv-*.zip, also half-written
// ones) and that nobody has written to for a while. Called when the server starts.
int RemoveStaleTempZips(const std::string& ATmpFolder);
std::string TempZipFolder();

}  // namespace qv
