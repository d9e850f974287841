/*
 * Creates groups and shares through the process-wide store and returns the ids and tokens that
 * tests put into URLs. One helper edits the store's file directly, and another fetches a page from
 * a chosen peer address.
 */
#include "tests/support/ShareTools.h"

#include <curl/curl.h>

#include "core/DataFile.h"
#include "core/Storage.h"

namespace qv::test {

std::string AddTestGroup(const std::string& AName, bool APublic, const std::string& APassword,
                         TGroupRights ARights, const std::vector<std::string>& AWhitelist) {
  TGroup g = Storage().AddGroup(AName, APublic, APassword, ARights);
  // The group is created first because its id is needed to attach the address list.
  if (!AWhitelist.empty()) Storage().UpdateGroup(g.FId, g.FName, "", ARights, AWhitelist, false);
  return g.FId;
}

std::string AddTestShare(const std::filesystem::path& APath, const std::vector<std::string>& AGroups) {
  // An empty list falls back to the public group. AddShare takes a single group, so two or more
  // need the second call, which sets the full list.
  TShare s = Storage().AddShare(APath.string(), AGroups.empty() ? kPublicGroupId : AGroups.front(), "");
  if (AGroups.size() > 1) Storage().SetShareGroups(s.FToken, AGroups);
  return s.FToken;
}

void ForceShareGroups(const std::string& AToken, const std::vector<std::string>& AGroups) {
  // Saving first puts the store's current state into the file; without it the reload at the end
  // would lose unsaved changes. Both "groups" and "group" are rewritten so that they agree, the
  // latter holding the first id or "".
  Storage().Save();
  const std::string file = Storage().FileName();
  ordered_json doc = ParseDataFileText(ReadFileBytes(file));
  for (auto& share : doc["shares"]) {
    if (share["token"] != AToken) continue;
    share["groups"] = AGroups;
    share["group"] = AGroups.empty() ? "" : AGroups.front();
  }
  ReplaceDataFile(file, file + ".tmp", DataFileText(doc));
  Storage().Load();
}

namespace {

size_t Collect(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<std::string*>(AUser)->append(AData, ASize * ACount);
  return ASize * ACount;
}

}  // namespace

// Each call uses its own handle, so no connection or cookie carries over from another request. No
// header callback is set, so Headers stays empty; only Status, Body and Error are filled.
THttpResult GetFromAddress(const std::string& ASourceIP, int APort, const std::string& APath,
                           const std::vector<std::string>& AHeaders) {
  THttpResult result;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(APort) + APath;
  curl_slist* headers = nullptr;
  for (const auto& h : AHeaders) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl copies this string, so the temporary may end with the statement.
  curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + ASourceIP).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.Body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
  else
    result.Error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace qv::test
