#pragma once

// Pieces shared by the files of the administration API (AdminApi.cpp: gate,
// login, dispatch, shares and links; AdminApiGroups.cpp; AdminApiState.cpp:
// settings, addresses, monitor, statistics, restart). Not for other callers.

#include <cstdint>
#include <string>
#include <vector>

#include "core/DataFile.h"
#include "server/Server.h"

namespace qv {

inline constexpr const char* kEmptyRequest = "Пустой запрос";
inline constexpr const char* kUnknownAdminMethod = "Неизвестный метод";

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

// Body fields: missing or null gives the default; a value of another JSON type
// throws, which the router answers with 500.
std::string BodyText(const json& ABody, const char* AKey, const std::string& ADefault = "");
bool BodyBool(const json& ABody, const char* AKey, bool ADefault);
// Any JSON number, truncated and held inside the 32-bit range.
std::int32_t BodyInt(const json& ABody, const char* AKey, std::int32_t ADefault);
// The texts of the elements when the member is an array, else an empty list.
std::vector<std::string> BodyTextList(const json& ABody, const char* AKey);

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

// What the settings answer shows for a portal token that is set; a save that
// sends it back keeps the stored token.
inline constexpr const char* kSecretMask = "********";

}  // namespace qv
