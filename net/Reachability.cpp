#include "net/Reachability.h"

#include "core/Address.h"
#include "core/Types.h"
#include "net/Net.h"

namespace qv {

TReachState ClassifyReachability(const TReachFacts& AFacts) {
  const bool ipv6 = !Trim(AFacts.GlobalIPv6).empty();
  const std::string router = CanonicalAddress(Trim(AFacts.RouterExternal));
  if (router.empty()) return ipv6 ? TReachState::rsNoRouterIPv6 : TReachState::rsNoRouterNoIPv6;
  const auto address = ParseIpAddress(router);
  const std::string seen = CanonicalAddress(Trim(AFacts.ServiceExternal));
  const bool carrierNat = !address || !address->IsV4() || IsSharedAddressSpace(*address) ||
                          IsPrivateIPv4(router) || (!seen.empty() && seen != router);
  if (!carrierNat) return TReachState::rsReachable;
  return ipv6 ? TReachState::rsCarrierNatIPv6 : TReachState::rsCarrierNatNoIPv6;
}

const char* ReachStateKey(TReachState AState) {
  switch (AState) {
    case TReachState::rsReachable:
      return "reachable";
    case TReachState::rsCarrierNatIPv6:
      return "cgnat-ipv6";
    case TReachState::rsCarrierNatNoIPv6:
      return "cgnat";
    case TReachState::rsNoRouterIPv6:
      return "no-upnp-ipv6";
    case TReachState::rsNoRouterNoIPv6:
      return "no-upnp";
    case TReachState::rsUnknown:
      return "unknown";
  }
  return "no-upnp";
}

TReachReport CurrentReachability(const std::string&) {
  // Filled in from the resolver's facts; until then nothing is claimed.
  return {};
}

}  // namespace qv
