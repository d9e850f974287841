// Answers every handler uses: JSON, JSON errors, pages and static files of the
// web client, and the request body read as JSON.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Mime.h"
#include "core/Security.h"
#include "core/Text.h"
#include "server/Server.h"
#include "server/WebText.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The local wall-clock time read as if it were UTC, in seconds since 1970.
long long LocalAsUtcSeconds(std::time_t AWhen) {
  // Adds the zone's offset at that very moment, daylight saving included: in a zone three hours
  // ahead of UTC, 1000 becomes 1000 + 10800 = 11800.
  std::tm tm{};
  localtime_r(&AWhen, &tm);
  return static_cast<long long>(AWhen) + tm.tm_gmtoff;
}

// One body for both SendJson overloads: ordered_json keeps its members in insertion order, json
// sorts them by key.
template <class TJson>
void SendJsonText(TRequestContext& ACtx, const TJson& AValue, int AStatus) {
  auto& r = ACtx.Resp;
  r.result(static_cast<unsigned>(AStatus));
  r.set(http::field::content_type, "application/json; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.body() = AsciiJson(AValue);
}

}  // namespace

void TFileServer::SendJson(TRequestContext& ACtx, const ordered_json& AValue, int AStatus) {
  SendJsonText(ACtx, AValue, AStatus);
}

void TFileServer::SendJson(TRequestContext& ACtx, const json& AValue, int AStatus) {
  SendJsonText(ACtx, AValue, AStatus);
}

void TFileServer::SendError(TRequestContext& ACtx, int AStatus, const std::string& ACode,
                            const TTextArgs& AArgs) {
  // Ordered, so members leave as ok, error, code. The error text follows the visitor's language,
  // while the code is the same in each, so a client should test the code.
  ordered_json err;
  err["ok"] = false;
  err["error"] = Text(ACtx.Lang(), ACode, AArgs);
  err["code"] = ACode;
  SendJson(ACtx, err, AStatus);
}

void TFileServer::SendPage(TRequestContext& ACtx, const std::string& AFileName) {
  const fs::path file = fs::path(WebRoot()) / AFileName;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    ACtx.SetText(http::status::internal_server_error, kTextPlain,
                 "Не найдены файлы веб-интерфейса: " + file.lexically_normal().string());
    return;
  }
  // Each visitor reads the page in their own language: caches must keep the
  // versions apart.
  const std::string lang = WebLanguage(WebRoot(), ACtx.Lang());
  ACtx.SetText(http::status::ok, "text/html; charset=utf-8",
               RenderPage(WebRoot(), StripBom(ReadFileBytes(file)), lang));
  ACtx.Resp.set(http::field::cache_control, "no-cache");
  ACtx.Resp.set(http::field::vary, "Accept-Language, Cookie");
  ACtx.Resp.set(http::field::content_language, lang);
}

// False leaves the response untouched, so the caller picks its own refusal: HandleUiFile sends a
// JSON error, HandleFavicon the not-found answer.
bool TFileServer::ServeUiFile(TRequestContext& ACtx, const std::string& ARelative) {
  auto full = SafeResolvePath(WebRoot(), ARelative);
  if (!full) return false;
  int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Opening a directory read-only succeeds, so the type is checked here. Asking the descriptor,
  // not the path, ties type, size and time to the very file that is sent.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  auto& r = ACtx.Resp;
  r.result(http::status::ok);
  r.set(http::field::content_type, MimeTypeOf(*full));
  r.set(http::field::cache_control, "no-cache, must-revalidate");
  r.set(http::field::last_modified, HttpDate(st.st_mtime));
  // A new time or size gives a new tag: local time 11800 and 512 bytes make "11800-512", quotes
  // included.
  r.set(http::field::etag, "\"" + std::to_string(LocalAsUtcSeconds(st.st_mtime)) + "-" +
                               std::to_string(static_cast<long long>(st.st_size)) + "\"");
  // The descriptor stays open on success, because FinishResponse reads the file from it after this
  // method has returned.
  ACtx.SetBodyFile(fd, st.st_size);
  return true;
}

std::optional<json> TFileServer::ReadJsonBody(const TRequestContext& ACtx) const {
  std::string text = Trim(ACtx.Req.body().empty() ? ACtx.Query : ACtx.Req.body());
  if (text.empty()) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value; a throw would reach
  // HandleRequest and be answered as a server error.
  json value = json::parse(StripBom(text), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// From /src/build/bin/release this tries release/web, then /src/build/web, and falls back to
// /src/web without checking that it exists.
std::string TFileServer::FindWebRoot() {
  const fs::path dir = ProgramFolder();
  std::error_code ec;
  if (fs::is_directory(dir / "web", ec)) return (dir / "web").string();
  fs::path up2 = fs::absolute(dir / ".." / ".." / "web", ec).lexically_normal();
  if (fs::is_directory(up2, ec)) return up2.string();
  return fs::absolute(dir / ".." / ".." / ".." / "web", ec).lexically_normal().string();
}

// Other values, such as same-origin, same-site or none, and an empty one give false.
bool TFileServer::IsCrossSite(const TRequestContext& ACtx) {
  return SameTextAscii(Trim(ACtx.Header("Sec-Fetch-Site")), "cross-site");
}

}  // namespace qv
