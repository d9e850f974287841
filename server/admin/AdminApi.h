#pragma once

// Pieces shared by the files of the administration API (AdminApi.cpp: gate,
// login, dispatch, shares and links; AdminApiGroups.cpp; AdminApiState.cpp:
// settings, addresses, monitor, statistics, restart). Not for other callers.

#include <cstdint>
#include <string>
#include <vector>

#include "core/DataFile.h"
#include "core/JsonFields.h"
#include "server/Server.h"
#include "server/access/Access.h"

namespace qv {

// One call of /admin/api/<endpoint>/<id>/<action>; absent segments are "".
struct TAdminCall {
  TFileServer& Server;
  TRequestContext& Ctx;
  std::string Endpoint;
  std::string Id;
  std::string Action;
  bool IsPost = false;
  bool IsDelete = false;
};

// Body fields are strict: a member of the wrong type throws EJsonFieldError,
// which the router answers with 400 and the error's text.
using TBodyFields = TJsonFields<json>;

// Groups.
void AdminGroupList(TAdminCall& ACall);
void AdminGroupCreate(TAdminCall& ACall);
void AdminGroupDelete(TAdminCall& ACall);
void AdminGroupChange(TAdminCall& ACall);
// Settings and server state.
void AdminSettings(TAdminCall& ACall);
void AdminAddresses(TAdminCall& ACall);
void AdminMonitor(TAdminCall& ACall);
void AdminStats(TAdminCall& ACall);
void AdminRestart(TAdminCall& ACall);
// The folder browser (AdminBrowse.cpp).
void AdminBrowse(TAdminCall& ACall);
// The home of the user the server runs as.
std::string OwnerHome();
// A path as the owner types it: "~" and "~/…" from the home, a bare name
// inside the home, an absolute path as it is; "" or "~" is the home.
std::string ExpandOwnerPath(const std::string& APath);

// "YYYY-MM-DDTHH:MM:SSZ": a moment the browser shows in its own time zone,
// whatever the server's is; "" for no date.
std::string UtcJsonDateTime(TDateTime AValue);

// What the settings answer shows for a portal token that is set; a save that
// sends it back keeps the stored token.
inline constexpr const char* kSecretMask = "********";

}  // namespace qv
