#pragma once

// Shares and groups for tests of the share routes, made through the process's
// share store (which the server fixture points at its temporary data folder).
//
//   std::string g = qv::test::AddTestGroup("Семья", false, "secret", {TGroupRight::grBrowse});
//   std::string token = qv::test::AddTestShare(sandbox.Path("photos"), {g});
//   auto r = qv::test::GetFromAddress("127.0.0.2", srv.Port(), "/s/" + token);  // another peer address

#include <filesystem>
#include <string>
#include <vector>

#include "core/Types.h"
#include "tests/support/Http.h"

namespace qv::test {

// A new group; AWhitelist empty = every address.
std::string AddTestGroup(const std::string& AName, bool APublic, const std::string& APassword,
                         TGroupRights ARights, const std::vector<std::string>& AWhitelist = {});
// A new share of a file or folder with exactly these groups (ids of existing groups).
std::string AddTestShare(const std::filesystem::path& APath, const std::vector<std::string>& AGroups);
// Writes the share's group list into shares.json as it is (also ids of no
// group, which the store's own operations never keep) and reloads the store.
void ForceShareGroups(const std::string& AToken, const std::vector<std::string>& AGroups);

// A GET from a chosen local source address (127.0.0.0/8) to 127.0.0.1:APort,
// so that the server sees another peer address.
THttpResult GetFromAddress(const std::string& ASourceIP, int APort, const std::string& APath,
                           const std::vector<std::string>& AHeaders = {});

}  // namespace qv::test
