#pragma once

// The two addresses under which this computer is reached (external and local
// network), cached for 30 minutes, and the share links built from them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/DateTime.h"
#include "net/Reachability.h"

namespace qv {

inline constexpr int kAddressFreshMinutes = 30;
// After a detection that found nothing, unforced callers wait this long before
// the router and the services are asked again: each attempt can take seconds,
// and the panel asks for links on every page.
inline constexpr int kAddressRetryMinutes = 5;
inline constexpr long kAddressServiceTimeoutMs = 4000;

// Four decimal numbers 0..255 without leading zeros, joined by dots (trimmed first).
bool IsIPv4Address(const std::string& AText);
// 10., 192.168., 127., 169.254. and 172.16. to 172.31.
bool IsPrivateIPv4(const std::string& AText);

// What the router said to UPnP. A router behind the carrier's NAT often
// answers but keeps its reserved external address to itself.
struct TRouterAnswer {
  bool Found = false;
  std::string External;

  TRouterAnswer() = default;
  TRouterAnswer(bool AFound, std::string AExternal) : Found(AFound), External(std::move(AExternal)) {}
  // An address alone: a router that gave one was found.
  TRouterAnswer(std::string AExternal) : Found(!AExternal.empty()), External(std::move(AExternal)) {}
  TRouterAnswer(const char* AExternal) : TRouterAnswer(std::string(AExternal)) {}
};

// What detection asks the outside world; tests put fakes in place.
struct TAddressProbes {
  std::function<TRouterAnswer()> Router;   // default: TUPnPManager
  std::function<std::string()> Lan;        // default: ChooseLocalIPv4
  std::function<TDateTime()> Clock;        // default: Now
  std::function<std::string()> IPv6 = {};  // default: LinkIPv6Address
};

class TAddressResolver {
 public:
  using TDoneHandler = std::function<void(const std::string& AExternal, const std::string& ALan)>;

  explicit TAddressResolver(TAddressProbes AProbes = {});
  // Waits for the detections RefreshAsync started.
  ~TAddressResolver();
  // The same before the process ends: a worker still inside the HTTP client
  // during exit would use the TLS library after its clean-up.
  void WaitForWorkers();
  TAddressResolver(const TAddressResolver&) = delete;
  TAddressResolver& operator=(const TAddressResolver&) = delete;

  std::string ExternalAddress(bool AForce);
  std::string LanAddress(bool AForce);
  // Detects both anew on a thread of its own; AOnDone runs on the main thread.
  void RefreshAsync(TDoneHandler AOnDone);
  std::string LastError() const;
  // What the last detection found, each answer on its own; nothing until
  // one has run.
  std::optional<TReachFacts> ReachFacts() const;

  void SetProbes(TAddressProbes AProbes);

 private:
  std::string ExternalViaHttp();
  bool Fresh(TDateTime AAt, TDateTime ANow) const;
  TAddressProbes Probes() const;

  mutable std::mutex FLock;
  TAddressProbes FProbes;
  std::string FExternal;
  TDateTime FExternalAt = 0;
  TDateTime FExternalFailedAt = 0;
  std::string FLan;
  TDateTime FLanAt = 0;
  std::string FLastError;
  std::optional<TReachFacts> FReachFacts;

  std::mutex FWorkersLock;
  std::condition_variable FWorkersDone;
  int FWorkers = 0;
};

// The process's resolver, made on first use.
TAddressResolver& AddressResolver();

// Link kinds: 0 automatic, 1 external, 2 local network, 3 this computer, 4
// IPv6 (this computer's global IPv6 address: no router in between, nothing to
// map); any other number behaves as 0.
inline constexpr int kLinkKindIPv6 = 4;
std::string LinkKindName(int AKind);
std::string LocalScheme();
std::string FormatBaseUrl(const std::string& AHost, std::int32_t APort, const std::string& AScheme);
std::string LinkBaseUrl(int AKind);
std::string ShareLinkUrl(const std::string& AToken, int AKind);
// The global IPv6 address links may use: "" when there is none or the
// listener is bound to an address other than it.
std::string LinkIPv6Address();
// The listener's own scheme and port under the external name.
std::string DirectBaseUrl();
std::string DirectShareUrl(const std::string& AToken);

}  // namespace qv
