// Handlers of features that are not built yet. Each feature replaces its stub
// with the real handler in a file of its own and deletes it here.

#include "server/Server.h"

namespace qv {

// Stubs answer a JSON 404, so tests tell them apart from the router's plain one.
void TFileServer::RouteAdmin(TRequestContext& ACtx, const std::string&) {
  SendError(ACtx, 404, kNotFoundText);
}

bool TFileServer::RouteApi(TRequestContext&, const std::string&) {
  return false;
}

}  // namespace qv
