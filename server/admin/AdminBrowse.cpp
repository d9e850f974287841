// The administrator's folder browser: the folders of this computer from the
// owner's home and the mounted disks, so that publishing needs no typed path.
// Only the administrator's session reaches it (the gate of RouteAdmin).

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/Storage.h"
#include "server/admin/AdminApi.h"
#include "server/browse/ListingOrder.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A folder of tens of thousands of files is still answered quickly; the
// owner narrows it with the filter or a typed path.
constexpr std::size_t kMaxEntries = 3000;

// The places the browser offers besides the home: what udisks, the owner or
// an fstab line mount.
void AddMounts(ordered_json& APlaces, const fs::path& AFolder) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(AFolder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code kindError;
    if (it->is_directory(kindError)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  for (const fs::path& p : found)
    APlaces.push_back(ordered_json{{"kind", "disk"}, {"name", p.filename().string()}, {"path", p.string()}});
}

ordered_json Places() {
  ordered_json places = ordered_json::array();
  const std::string home = OwnerHome();
  if (!home.empty()) places.push_back(ordered_json{{"kind", "home"}, {"name", ""}, {"path", home}});
  const char* user = std::getenv("USER");
  const std::string name = user && *user ? user : fs::path(home).filename().string();
  for (const fs::path& folder :
       {fs::path("/media") / name, fs::path("/run/media") / name, fs::path("/media"), fs::path("/mnt")}) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    ordered_json mounts = ordered_json::array();
    AddMounts(mounts, folder);
    for (auto& m : mounts) {
      // /media/<user> itself is the folder of the owner's disks, listed above.
      if (m["path"] == (fs::path("/media") / name).string()) continue;
      places.push_back(std::move(m));
    }
  }
  places.push_back(ordered_json{{"kind", "root"}, {"name", "/"}, {"path", "/"}});
  return places;
}

ordered_json Crumbs(const fs::path& APath) {
  ordered_json crumbs = ordered_json::array();
  fs::path so_far;
  for (const fs::path& part : APath) {
    so_far /= part;
    const std::string text = part.string();
    // The root is the first crumb of every path; the page draws it.
    if (text.empty() || part == APath.root_path() || text == "/") continue;
    crumbs.push_back(ordered_json{{"name", text}, {"path", so_far.string()}});
  }
  return crumbs;
}

struct TEntry {
  std::string Key;
  std::string Name;
  bool Folder = false;
  std::uintmax_t Size = 0;
};

}  // namespace

std::string OwnerHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string ExpandOwnerPath(const std::string& APath) {
  const std::string path = Trim(APath);
  const std::string home = OwnerHome();
  if (path.empty() || path == "~") return home;
  fs::path full = path;
  if (path.rfind("~/", 0) == 0) full = fs::path(home) / path.substr(2);
  // A bare name is a folder of the home, as the owner sees it in a file manager.
  else if (full.is_relative())
    full = fs::path(home) / path;
  std::string out = full.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void AdminBrowse(TAdminCall& ACall) {
  TFileServer& srv = ACall.Server;
  const std::string asked = ACall.Ctx.Param("path");
  fs::path folder = ExpandOwnerPath(asked);
  std::error_code ec;
  std::string selected;
  if (fs::is_regular_file(folder, ec)) {
    selected = folder.filename().string();
    folder = folder.parent_path();
  }
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    srv.SendError(ACall.Ctx, 404, "browse_not_found", {{"path", folder.empty() ? asked : folder.string()}});
    return;
  }

  std::map<std::string, std::string> shared;
  for (const TShare& s : Storage().ShareList())
    shared[fs::path(s.FPath).lexically_normal().string()] = s.FToken;

  std::vector<TEntry> entries;
  bool truncated = false;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    srv.SendError(ACall.Ctx, 403, "browse_unreadable", {{"path", folder.string()}});
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (entries.size() >= kMaxEntries) {
      truncated = true;
      break;
    }
    std::error_code kindError;
    TEntry e;
    e.Name = name;
    e.Folder = it->is_directory(kindError);
    if (!e.Folder && !it->is_regular_file(kindError)) continue;
    if (!e.Folder) e.Size = it->file_size(kindError);
    e.Key = std::string(e.Folder ? "0" : "1") + NaturalSortKey(name);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const TEntry& A, const TEntry& B) { return A.Key < B.Key; });

  ordered_json items = ordered_json::array();
  for (const TEntry& e : entries) {
    const std::string full = (folder / e.Name).string();
    ordered_json item{{"name", e.Name}, {"path", full}, {"folder", e.Folder}};
    if (!e.Folder) item["size"] = e.Size;
    if (const auto s = shared.find(full); s != shared.end()) item["token"] = s->second;
    items.push_back(std::move(item));
  }
  ordered_json answer;
  answer["ok"] = true;
  answer["path"] = folder.string();
  answer["parent"] =
      folder.has_parent_path() && folder != folder.root_path() ? folder.parent_path().string() : "";
  answer["home"] = OwnerHome();
  answer["crumbs"] = Crumbs(folder);
  answer["places"] = Places();
  answer["entries"] = std::move(items);
  answer["truncated"] = truncated;
  if (const auto s = shared.find(folder.string()); s != shared.end()) answer["token"] = s->second;
  if (!selected.empty()) answer["selected"] = selected;
  srv.SendJson(ACall.Ctx, answer);
}

}  // namespace qv
