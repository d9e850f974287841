/*
 * Finds the external and local network addresses of this computer and builds share links from
 * them. The resolver answers from its cache while a result is fresh; otherwise it runs its probes,
 * records what each said and stores the address it chose. FLock guards the cached results and the
 * probes, and is released while the router and the services are asked, since that can take
 * seconds. Background refreshes are counted under a second lock so that destruction can wait for
 * them. The link functions read the settings anew on each call and combine scheme, host and port,
 * with an empty string meaning that no link is possible.
 */
#include "net/Net.h"

// PCRE2 needs the unit width before its header is included; 8 maps the generic names to the
// functions for byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/Address.h"
#include "core/Config.h"
#include "core/MainThread.h"
#include "core/Security.h"
#include "core/Text.h"
#include "core/Types.h"
#include "net/HttpClient.h"
#include "net/LocalAddresses.h"
#include "net/UPnP.h"

namespace qv {

namespace {

// Owns one compiled expression, hence no copying: a second owner would free the same code twice.
// Match data is made per call, so threads can share one pattern.
class TPattern {
 public:
  explicit TPattern(const char* APattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With PCRE2_DOLLAR_ENDONLY, $ matches at the very end alone; by default it would also accept
    // a newline after the last digit.
    FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern), PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY,
                          &error, &offset, nullptr);
  }
  ~TPattern() { pcre2_code_free(FCode); }
  TPattern(const TPattern&) = delete;
  TPattern& operator=(const TPattern&) = delete;

  bool Matches(const std::string& AText) const {
    // A pattern that failed to compile matches nothing.
    if (!FCode) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(FCode, nullptr);
    const int rc =
        pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(AText.data()), AText.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }

 private:
  pcre2_code* FCode = nullptr;
};

const TPattern& IPv4Pattern() {
  static const TPattern pattern(
      R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)");
  return pattern;
}

const TPattern& Private172Pattern() {
  static const TPattern pattern(R"(^172\.(1[6-9]|2\d|3[01])\.)");
  return pattern;
}

bool StartsWith(const std::string& AText, const char* APrefix) {
  // rfind with start position 0 can match at the beginning only, so the rest of the text is not
  // searched.
  return AText.rfind(APrefix, 0) == 0;
}

bool IsPublicIPv4(const std::string& AText) {
  return IsIPv4Address(AText) && !IsPrivateIPv4(AText);
}

// A non-empty run of decimal digits that fits a port number's type.
bool IsNonNegativeInteger(const std::string& AText) {
  // Nine digits stay below 2^31 (999999999), so the value fits a 32-bit integer. The range of real
  // ports is not checked: 70000 passes.
  if (AText.empty() || AText.size() > 9) return false;
  for (char ch : AText)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// "https://host:8443/path" -> "host"; bracketed IPv6 keeps its port.
std::string HostOfAddress(std::string AText) {
  if (StartsWithNoCase(AText, "https://"))
    AText.erase(0, 8);
  else if (StartsWithNoCase(AText, "http://"))
    AText.erase(0, 7);
  AText = AText.substr(0, AText.find('/'));
  if (!AText.empty() && AText[0] != '[') {
    // The colon is cut off only when digits follow it: "host:8443" gives "host", while "host:" and
    // "host:abc" stay as they are.
    const size_t colon = AText.rfind(':');
    if (colon != std::string::npos && IsNonNegativeInteger(AText.substr(colon + 1))) AText.erase(colon);
  }
  return AText;
}

}  // namespace

bool IsIPv4Address(const std::string& AText) {
  return IPv4Pattern().Matches(Trim(AText));
}

// Compares text prefixes and does not check that the rest is an address; IsPublicIPv4 therefore
// tests the full form first.
bool IsPrivateIPv4(const std::string& AText) {
  return StartsWith(AText, "10.") || StartsWith(AText, "192.168.") || StartsWith(AText, "127.") ||
         StartsWith(AText, "169.254.") || Private172Pattern().Matches(AText);
}

TAddressResolver::TAddressResolver(TAddressProbes AProbes) {
  // Must come first: it fills in the missing probes, and the clock is called below.
  SetProbes(std::move(AProbes));
  FExternal = Trim(Config().Get().DetectedHost);
  // A detection saved by an earlier run counts as fresh after start.
  if (!FExternal.empty()) FExternalAt = FProbes.Clock();
}

TAddressResolver::~TAddressResolver() {
  WaitForWorkers();
}

void TAddressResolver::WaitForWorkers() {
  std::unique_lock lock(FWorkersLock);
  FWorkersDone.wait(lock, [this] { return FWorkers == 0; });
}

// Fills each empty probe with its default, so callers can invoke any of them without a test.
// Detections already running keep the copy they took.
void TAddressResolver::SetProbes(TAddressProbes AProbes) {
  if (!AProbes.Router)
    AProbes.Router = [] {
      TUPnPManager manager;
      std::string external = manager.DetectExternalIP();
      return TRouterAnswer(manager.RouterAnswered(), std::move(external));
    };
  if (!AProbes.Lan) AProbes.Lan = [] { return ChooseLocalIPv4(); };
  if (!AProbes.Clock) AProbes.Clock = [] { return Now(); };
  if (!AProbes.IPv6) AProbes.IPv6 = [] { return LinkIPv6Address(); };
  std::lock_guard lock(FLock);
  FProbes = std::move(AProbes);
}

TAddressProbes TAddressResolver::Probes() const {
  std::lock_guard lock(FLock);
  return FProbes;
}

bool TAddressResolver::Fresh(TDateTime AAt, TDateTime ANow) const {
  // A stamp in the future (the clock was set back) is not trusted.
  return AAt <= ANow && (ANow - AAt) * 24 * 60 < kAddressFreshMinutes;
}

std::string TAddressResolver::LastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

std::optional<TReachFacts> TAddressResolver::ReachFacts() const {
  std::lock_guard lock(FLock);
  return FReachFacts;
}

// A configured public host wins outright, even over AForce, and nothing is probed then. Otherwise
// the order is fresh cache, recent failure, real detection. Two callers can detect at the same
// time, as the lock is not held in between; the later one to finish sets the result.
std::string TAddressResolver::ExternalAddress(bool AForce) {
  const std::string publicHost = Trim(Config().Get().PublicHost);
  if (!publicHost.empty()) return publicHost;
  const TAddressProbes probes = Probes();
  {
    std::lock_guard lock(FLock);
    if (!AForce && !FExternal.empty() && Fresh(FExternalAt, probes.Clock())) return FExternal;
    const TDateTime now = probes.Clock();
    // After a failure at 12:00 an unforced call at 12:03 gets the old FExternal, possibly empty,
    // at once; one at 12:06 probes again. A failure stamp in the future is ignored, like a future
    // detection stamp.
    if (!AForce && FExternalFailedAt > 0 && FExternalFailedAt <= now &&
        (now - FExternalFailedAt) * 24 * 60 < kAddressRetryMinutes)
      return FExternal;
    FLastError.clear();
  }
  // The router is asked only by an owner who allowed UPnP, and nobody is
  // asked while the settings could not be read. The services are asked even
  // when the router gave a public address: only a difference between the two
  // shows the carrier's NAT.
  const TSettings settings = Config().Get();
  const bool outsideAllowed = !Config().FileUnreadable();
  TReachFacts facts;
  facts.RouterAsked = outsideAllowed && settings.UseUPnP;
  facts.ServicesAsked = outsideAllowed && settings.AutoDetectPublic;
  if (facts.RouterAsked) {
    const TRouterAnswer answer = probes.Router();
    facts.RouterFound = answer.Found;
    facts.RouterExternal = Trim(answer.External);
  }
  // Called without FLock, because ExternalViaHttp takes that lock itself to store an error and the
  // mutex is not recursive.
  if (facts.ServicesAsked) facts.ServiceExternal = ExternalViaHttp();
  if (!facts.ServiceExternal.empty()) {
    const std::vector<std::string> own = LocalAddressList();
    // True when the address the services saw sits on one of this computer's own interfaces.
    facts.ServiceIsLocal = std::find(own.begin(), own.end(), facts.ServiceExternal) != own.end();
  }
  facts.GlobalIPv6 = probes.IPv6();
  // An address from the carrier's shared space is no link anyone outside can open.
  const auto routerAddress = ParseIpAddress(facts.RouterExternal);
  const bool routerPublic =
      IsPublicIPv4(facts.RouterExternal) && routerAddress && !IsSharedAddressSpace(*routerAddress);
  const std::string found = routerPublic ? facts.RouterExternal : facts.ServiceExternal;

  std::lock_guard lock(FLock);
  FReachFacts = facts;
  // The router's address stands; a service that failed beside it is no error.
  if (routerPublic) FLastError.clear();
  // Success resets the failure stamp to 0, which switches the retry pause off.
  FExternalFailedAt = found.empty() ? probes.Clock() : 0;
  if (!found.empty()) {
    FExternal = found;
    FExternalAt = probes.Clock();
    // The settings are written only when the address changed, not after each detection.
    if (found != Config().Get().DetectedHost) {
      Config().Update([&](TSettings& s) { s.DetectedHost = found; });
      try {
        Config().Save();
      } catch (const std::exception&) {
        // The address stays in memory; the next detection tries to save it again.
      }
    }
  }
  // After a detection that found nothing this is still the previous address, if there was one.
  return FExternal;
}

// Asks the services in their configured order and stops at the first public IPv4 answer. A failed
// exchange leaves its text in FLastError, where a later failure replaces it; an answer that is no
// public address is skipped without an error.
std::string TAddressResolver::ExternalViaHttp() {
  THttpRequest request;
  request.ConnectTimeoutMs = kAddressServiceTimeoutMs;
  request.ReadTimeoutMs = kAddressServiceTimeoutMs;
  for (const std::string& url : Config().Get().AddressServices) {
    request.Url = url;
    const THttpResponse response = HttpExchange(request);
    const std::string failure = response.FailureText();
    if (!failure.empty()) {
      std::lock_guard lock(FLock);
      FLastError = failure;
      continue;
    }
    const std::string body = Trim(response.Body);
    if (IsPublicIPv4(body)) return body;
  }
  return "";
}

std::string TAddressResolver::LanAddress(bool AForce) {
  const TAddressProbes probes = Probes();
  {
    std::lock_guard lock(FLock);
    if (!AForce && !FLan.empty() && Fresh(FLanAt, probes.Clock())) return FLan;
  }
  const std::string found = probes.Lan();
  std::lock_guard lock(FLock);
  // An empty answer keeps the old address and its old stamp, so the next unforced call probes
  // again once that stamp is stale.
  if (!found.empty()) {
    FLan = found;
    FLanAt = probes.Clock();
  }
  return FLan;
}

void TAddressResolver::RefreshAsync(TDoneHandler AOnDone) {
  {
    std::lock_guard lock(FWorkersLock);
    // Counted before the thread starts; otherwise WaitForWorkers could see zero and let the object
    // go while the new thread still uses it.
    ++FWorkers;
  }
  std::thread([this, onDone = std::move(AOnDone)] {
    const std::string external = ExternalAddress(true);
    const std::string lan = LanAddress(true);
    if (onDone) PostToMainThread([onDone, external, lan] { onDone(external, lan); });
    ReleaseThreadCryptoState();
    std::lock_guard lock(FWorkersLock);
    --FWorkers;
    // Notified under the lock, so a waiting destructor cannot go on before this thread has
    // finished with the condition variable.
    FWorkersDone.notify_all();
  }).detach();
}

TAddressResolver& AddressResolver() {
  static TAddressResolver resolver;
  return resolver;
}

std::string LinkKindName(int AKind) {
  switch (AKind) {
    case 1:
      return "Внешняя (интернет)";
    case 2:
      return "Локальная сеть";
    case 3:
      return "Этот компьютер";
    case 4:
      return "Ссылка IPv6";
    default:
      return "Автоматически";
  }
}

std::string LocalScheme() {
  return Config().Get().UseTLS ? "https" : "http";
}

std::string FormatBaseUrl(const std::string& AHost, std::int32_t APort, const std::string& AScheme) {
  if (AHost.empty()) return "";
  if ((AScheme == "http" && APort == 80) || (AScheme == "https" && APort == 443))
    return AScheme + "://" + AHost;
  return AScheme + "://" + AHost + ":" + std::to_string(APort);
}

std::string LinkBaseUrl(int AKind) {
  switch (AKind) {
    case 1: {
      std::string address = AddressResolver().ExternalAddress(false);
      if (address.empty()) return "";
      // The public host may be set as a full address with a scheme. It is then applied to the
      // settings, and the host is read back from there before the link is put together.
      if (address.find("://") != std::string::npos) {
        Config().ApplyPublicEndpoint(address);
        address = Trim(Config().Get().PublicHost);
        if (address.empty()) return "";
      }
      return FormatBaseUrl(address, Config().EffectivePublicPort(), Config().PublicScheme());
    }
    case 2: {
      std::string address = AddressResolver().LanAddress(false);
      if (address.empty()) address = "localhost";
      return FormatBaseUrl(address, Config().Get().Port, LocalScheme());
    }
    case 3:
      return FormatBaseUrl("localhost", Config().Get().Port, LocalScheme());
    case kLinkKindIPv6: {
      const std::string address = LinkIPv6Address();
      return address.empty() ? "" : FormatBaseUrl("[" + address + "]", Config().Get().Port, LocalScheme());
    }
    // Tries the external link first. The local one cannot be empty, as kind 2 falls back to
    // "localhost".
    default: {
      const std::string external = LinkBaseUrl(1);
      return external.empty() ? LinkBaseUrl(2) : external;
    }
  }
}

std::string ShareLinkUrl(const std::string& AToken, int AKind) {
  const std::string base = LinkBaseUrl(AKind);
  return base.empty() ? "" : base + "/s/" + AToken;
}

std::string LinkIPv6Address() {
  const std::string bind = Trim(Config().Get().BindAddress);
  if (bind.empty() || bind == "0.0.0.0" || bind == "::") return ChooseGlobalIPv6();
  // Bound to one address: links work on that one only.
  const auto address = ParseIpAddress(bind);
  return address && IsGlobalUnicastV6(*address) ? address->Text() : "";
}

std::string DirectBaseUrl() {
  const TSettings settings = Config().Get();
  // The detected address goes before the configured host here, the reverse of ExternalAddress, and
  // the port is the listener's own rather than the public one.
  std::string host = Trim(settings.DetectedHost);
  if (host.empty()) host = Trim(settings.PublicHost);
  if (host.find("://") != std::string::npos) host = HostOfAddress(host);
  if (host.empty()) host = AddressResolver().ExternalAddress(false);
  if (host.empty()) host = AddressResolver().LanAddress(false);
  if (host.empty()) host = "localhost";
  return FormatBaseUrl(host, settings.Port, LocalScheme());
}

std::string DirectShareUrl(const std::string& AToken) {
  return DirectBaseUrl() + "/s/" + AToken;
}

}  // namespace qv
