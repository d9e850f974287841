// The program's own folders live apart from the deployment logic so that tests
// of it need neither the configuration nor the running executable's location.
#include <filesystem>

#include "core/Config.h"
#include "host/WebDeploy.h"

namespace qv {

TWebDeployResult DeployWebRoot() {
  return DeployWebRoot(ProgramFolder(), DataDirectory(), EmbeddedWebArchive());
}

bool ExtractWebNextToProgram(std::string& AFolder, std::string& AError) {
  AFolder = (std::filesystem::path(ProgramFolder()) / "web").string();
  return ExtractWebArchive(AFolder, AError, EmbeddedWebArchive());
}

}  // namespace qv
