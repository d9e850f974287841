// Handlers of features that are not built yet. Each feature replaces its stub
// with the real handler in a file of its own and deletes it here.

#include "server/Server.h"

namespace qv {

bool TFileServer::RouteApi(TRequestContext&, const std::string&) {
  return false;
}

}  // namespace qv
