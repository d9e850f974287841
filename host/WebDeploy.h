#pragma once

// The browser client travels inside the executable as one ZIP archive and is
// unpacked into a `web` folder at start-up; `.version` beside the pages holds
// the SHA-256 of the archive that was unpacked, so a folder is refreshed only
// when the program's archive changed or the folder lost its pages.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// The bytes of a packed web client; Size 0 means the program carries none.
struct TWebArchive {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
};

// Where the web client went and what start-up should show or log ("" = nothing).
struct TWebDeployResult {
  std::string Folder;
  std::string Message;
};

// The archive compiled into this executable.
TWebArchive EmbeddedWebArchive();

bool HasWebArchive(const TWebArchive& AArchive);
// SHA-256 of the archive's exact bytes, 64 lower-case hex digits ("" without archive).
std::string WebArchiveDigest(const TWebArchive& AArchive);
bool IsWebRootCurrent(const std::string& AFolder, const TWebArchive& AArchive);
// Unpacks every entry into AFolder (overwriting) and writes `.version`.
bool ExtractWebArchive(const std::string& AFolder, std::string& AError, const TWebArchive& AArchive);

// Chooses and fills the web root: `web` in AProgramFolder, else `web` in ADataFolder.
TWebDeployResult DeployWebRoot(const std::string& AProgramFolder, const std::string& ADataFolder,
                               const TWebArchive& AArchive);
// The same for the running program: its own folder, the data directory, the embedded archive.
TWebDeployResult DeployWebRoot();

// `/extractweb`: unpacks into `web` next to the program whatever `.version` says.
bool ExtractWebNextToProgram(std::string& AFolder, std::string& AError);

}  // namespace qv
