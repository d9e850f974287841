/*
 * Registers this server with a portal and fetches a TLS certificate from it. One sync makes sure a
 * token exists, posts the server's data, and then, if TLS, a public host and the certificate
 * option are all set, asks for a certificate and installs it when its serial is new. A busy flag
 * lets one sync run at a time. FLock guards that flag, the last error, the last success and the
 * serial; it is not recursive, so methods release it before calling others that take it.
 * Background syncs are counted so that destruction can wait for them.
 */
#include "net/Portal.h"

#include <filesystem>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/MainThread.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "core/Types.h"
#include "net/HttpClient.h"
#include "net/Net.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistered = "Сервер зарегистрирован на портале";

// Clears the busy flag however the sync ends.
class TBusyGuard {
 public:
  TBusyGuard(std::mutex& ALock, bool& ABusy) : FLock(ALock), FBusy(ABusy) {}
  // Takes the lock itself, so the guard must end at a point where its thread does not hold that
  // mutex.
  ~TBusyGuard() {
    std::lock_guard lock(FLock);
    FBusy = false;
  }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

 private:
  std::mutex& FLock;
  bool& FBusy;
};

THttpRequest PortalRequest(const std::string& AUrl) {
  THttpRequest request;
  request.Url = AUrl;
  request.ConnectTimeoutMs = kPortalConnectTimeoutMs;
  request.ReadTimeoutMs = kPortalResponseTimeoutMs;
  return request;
}

// A missing member and one of another type both give "", so a malformed answer cannot raise a type
// error here.
std::string StringMember(const json& AObject, const char* AName) {
  const auto it = AObject.find(AName);
  return it != AObject.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string PortalActionUrl(const std::string& ABaseUrl, const std::string& AAction) {
  std::string base = Trim(ABaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 4 && SameTextAscii(base.substr(base.size() - 4), ".php"))
    return base + "?action=" + AAction;
  return base + "/api/quenvale.php?action=" + AAction;
}

TPortalClient::~TPortalClient() {
  WaitForWorkers();
}

void TPortalClient::WaitForWorkers() {
  std::unique_lock lock(FWorkersLock);
  FWorkersDone.wait(lock, [this] { return FWorkers == 0; });
}

bool TPortalClient::Enabled() const {
  return !Trim(Config().Get().PortalUrl).empty() && !Config().FileUnreadable();
}

std::string TPortalClient::ActionUrl(const std::string& AAction) const {
  return PortalActionUrl(Config().Get().PortalUrl, AAction);
}

std::string TPortalClient::EnsureToken() {
  std::string token = Trim(Config().Get().PortalToken);
  if (!token.empty()) return token;
  // Two threads never make two tokens.
  std::lock_guard lock(FLock);
  // Read again under the lock: another thread may have stored a token between the first look and
  // this one.
  token = Trim(Config().Get().PortalToken);
  if (!token.empty()) return token;
  token = RandomString(kPortalTokenLength);
  Config().Update([&](TSettings& s) { s.PortalToken = token; });
  Config().Save();
  return token;
}

void TPortalClient::Enable(const std::string& AUrl) {
  const std::string url = Trim(AUrl);
  Config().Update([&](TSettings& s) {
    // A given address replaces the stored one; an empty argument keeps it, and the default steps
    // in only when none is stored.
    if (!url.empty())
      s.PortalUrl = url;
    else if (s.PortalUrl.empty())
      s.PortalUrl = s.DefaultPortalUrl;
  });
  EnsureToken();
  // EnsureToken saves only when it made a token, so the address needs a save of its own.
  Config().Save();
}

void TPortalClient::SetLastError(const std::string& AText) {
  std::lock_guard lock(FLock);
  FLastError = AText;
}

bool TPortalClient::Register(const std::string& AToken) {
  const TSettings settings = Config().Get();
  ordered_json body = ordered_json::object();
  body["token"] = AToken;
  body["name"] = Trim(settings.ServerTitle).empty() ? "Quenvale" : settings.ServerTitle;
  body["host"] = Trim(settings.PublicHost);
  // Can take seconds: without a configured host or a fresh cached address this runs a detection.
  body["ip"] = AddressResolver().ExternalAddress(false);
  body["port"] = Config().EffectivePublicPort();
  body["tls"] = settings.PublicHTTPS || settings.UseTLS;
  body["shares"] = Storage().ShareCount();
  body["certSerial"] = CertSerial();

  THttpRequest request = PortalRequest(ActionUrl("register"));
  request.Method = "POST";
  request.Headers = {"Content-Type: application/json; charset=utf-8"};
  request.Body = AsciiJson(body);
  const std::string failure = HttpExchange(request).FailureText();
  if (failure.empty()) return true;
  SetLastError(failure);
  return false;
}

// Runs after a successful registration, so its failures are appended to AInfo instead of replacing
// it. AInstalled is set only when new files were written, otherwise it stays as the caller had it.
void TPortalClient::FetchCertificate(const std::string& AToken, const std::string& AHost, std::string& AInfo,
                                     bool& AInstalled) {
  const THttpResponse response = HttpExchange(
      PortalRequest(ActionUrl("cert") + "&token=" + UrlEncode(AToken) + "&host=" + UrlEncode(AHost)));
  const std::string failure = response.FailureText();
  if (!failure.empty()) {
    SetLastError(failure);
    AInfo += "; сертификат получить не удалось: " + failure;
    return;
  }
  // With exceptions switched off a syntax error gives a discarded value, which is no object and so
  // ends the call quietly.
  const json answer = json::parse(StripBom(response.Body), nullptr, false);
  if (!answer.is_object()) return;
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const std::string error = StringMember(answer, "error");
    AInfo += "; портал: " + (error.empty() ? std::string("нет сертификата") : error);
    return;
  }
  if (InstallCertificate(StringMember(answer, "serial"), StringMember(answer, "cert"),
                         StringMember(answer, "key"))) {
    AInfo = "Получен новый сертификат для " + AHost;
    AInstalled = true;
  }
}

// The result says whether a new certificate was installed, not whether the sync succeeded: a plain
// registration returns false with kRegistered in AInfo. A disabled portal or a sync already
// running returns false with AInfo empty.
bool TPortalClient::Sync(std::string& AInfo) {
  AInfo.clear();
  if (!Enabled()) return false;
  {
    std::lock_guard lock(FLock);
    if (FBusy) return false;
    FBusy = true;
  }
  // Made only after this call has set the flag; a call turned away above must not clear the flag
  // of the sync that is running.
  TBusyGuard busy(FLock, FBusy);
  {
    std::lock_guard lock(FLock);
    FLastError.clear();
    // Loaded before Register and InstallCertificate, which both read the serial through
    // CertSerial.
    FCertSerial = Config().Get().CertSerial;
  }
  const std::string token = EnsureToken();
  if (!Register(token)) {
    AInfo = "Портал недоступен: " + LastError();
    return false;
  }
  {
    std::lock_guard lock(FLock);
    FLastSuccess = Now();
  }
  AInfo = kRegistered;

  const TSettings settings = Config().Get();
  const std::string host = Trim(settings.PublicHost);
  bool installed = false;
  if (settings.UseTLS && !host.empty() && settings.PortalCert)
    FetchCertificate(token, host, AInfo, installed);
  return installed;
}

bool TPortalClient::InstallCertificate(const std::string& ASerial, const std::string& ACert,
                                       const std::string& AKey) {
  if (ACert.empty() || AKey.empty()) return false;
  // The same serial, compared without regard to letter case, means the certificate is already in
  // place. An empty serial cannot be compared, so such a certificate is installed each time.
  if (!ASerial.empty() && SameTextAscii(ASerial, CertSerial())) return false;
  const fs::path folder = fs::path(Config().Get().DataDir) / "cert";
  fs::create_directories(folder);
  const fs::path certFile = folder / "server.crt";
  const fs::path keyFile = folder / "server.key";
  // Replaced whole, so a listener restarting meanwhile never reads half a key.
  ReplaceDataFile(certFile, certFile.string() + ".tmp", ACert);
  ReplaceDataFile(keyFile, keyFile.string() + ".tmp", AKey, true);
  // The settings point to the files only after both were written; an exception before this leaves
  // the old paths and serial in force.
  Config().Update([&](TSettings& s) {
    s.CertFile = certFile.string();
    s.KeyFile = keyFile.string();
    s.CertSerial = ASerial;
  });
  Config().Save();
  // Locked this late because CertSerial above takes the same mutex.
  std::lock_guard lock(FLock);
  FCertSerial = ASerial;
  return true;
}

// Does nothing when the portal is disabled, and AOnDone is not called then. Otherwise it is posted
// to the main thread after failures too, with the exception's text as info.
void TPortalClient::SyncAsync(TDoneHandler AOnDone) {
  if (!Enabled()) return;
  {
    std::lock_guard lock(FWorkersLock);
    ++FWorkers;
  }
  std::thread([this, onDone = std::move(AOnDone)] {
    std::string info;
    bool changed = false;
    // An exception that left the thread function would end the process, and the worker count below
    // would not be lowered.
    try {
      changed = Sync(info);
    } catch (const std::exception& e) {
      // Only the certificate files or the settings could not be written.
      info = e.what();
    }
    if (onDone) PostToMainThread([onDone, changed, info] { onDone(changed, info); });
    ReleaseThreadCryptoState();
    std::lock_guard lock(FWorkersLock);
    --FWorkers;
    FWorkersDone.notify_all();
  }).detach();
}

std::string TPortalClient::LastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

TDateTime TPortalClient::LastSuccess() const {
  std::lock_guard lock(FLock);
  return FLastSuccess;
}

std::string TPortalClient::CertSerial() const {
  std::lock_guard lock(FLock);
  return FCertSerial;
}

bool TPortalClient::Busy() const {
  std::lock_guard lock(FLock);
  return FBusy;
}

TPortalClient& PortalClient() {
  static TPortalClient client;
  return client;
}

}  // namespace qv
