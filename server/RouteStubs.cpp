// Handlers of features that are not built yet. Each feature replaces its stub
// with the real handler in a file of its own and deletes it here.

#include "server/Server.h"

namespace qv {

void TFileServer::RouteAdmin(TRequestContext& ACtx, const std::string& APath) { HandleNotFound(ACtx, APath); }

bool TFileServer::RouteApi(TRequestContext&, const std::string&) { return false; }

void TFileServer::ServeThumbnail(TRequestContext& ACtx, const std::string& APath) {
  HandleNotFound(ACtx, APath);
}

void TFileServer::ServeShare(TRequestContext& ACtx, const std::string& APath) { HandleNotFound(ACtx, APath); }

void TFileServer::LoadSessions() {}

void TFileServer::SaveSessions() {}

void TFileServer::PurgeExpiredSessions() {}

}  // namespace qv
