/*
 * Turns what is known about the router, the address services and IPv6 into one state, then into
 * texts in the requested language. ClassifyReachability tests the facts in a fixed order;
 * ReachabilityReport picks a text key from the resulting state and fills in address and port.
 * CurrentReachability feeds it the facts the address resolver holds. Nothing is stored here, so a
 * report reflects the facts passed in and the settings at that moment.
 */
#include "net/Reachability.h"

#include "core/Address.h"
#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Types.h"
#include "net/Net.h"

namespace qv {

namespace {

// The router's answer as an address; "" for none, including the 0.0.0.0
// older routers give when they have no external address.
std::string RouterAddress(const TReachFacts& AFacts) {
  const std::string router = CanonicalAddress(Trim(AFacts.RouterExternal));
  return router == "0.0.0.0" ? "" : router;
}

}  // namespace

TReachState ClassifyReachability(const TReachFacts& AFacts) {
  if (!AFacts.RouterAsked && !AFacts.ServicesAsked) return TReachState::rsUnknown;
  const bool ipv6 = !Trim(AFacts.GlobalIPv6).empty();
  const std::string seen = CanonicalAddress(Trim(AFacts.ServiceExternal));
  // Tested before the router: when the computer holds the outside address itself, a missing UPnP
  // answer does not matter.
  if (AFacts.ServiceIsLocal && !seen.empty()) return TReachState::rsReachable;
  const std::string router = RouterAddress(AFacts);
  if (router.empty() && !AFacts.RouterFound)
    return ipv6 ? TReachState::rsNoRouterIPv6 : TReachState::rsNoRouterNoIPv6;
  const auto address = ParseIpAddress(router);
  // A router that was found but gave no address gets here with an empty text, which does not parse
  // and so counts as carrier NAT. The comparison with the outside view is skipped when no service
  // answered; a public router address then counts as reachable.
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

TReachReport ReachabilityReport(const TReachFacts& AFacts, const std::string& ALang) {
  TReachReport report;
  report.State = ClassifyReachability(AFacts);
  if (report.State == TReachState::rsUnknown) return report;
  std::string key;
  switch (report.State) {
    case TReachState::rsReachable:
      key = "reach.reachable";
      break;
    case TReachState::rsCarrierNatIPv6:
      key = "reach.cgnat_ipv6";
      break;
    case TReachState::rsCarrierNatNoIPv6:
      key = "reach.cgnat";
      break;
    case TReachState::rsNoRouterIPv6:
    case TReachState::rsNoRouterNoIPv6:
      // With UPnP off the router was never asked: its silence says nothing.
      key = AFacts.RouterAsked ? "reach.no_upnp" : "reach.upnp_off";
      // With the router not asked and IPv6 present the key becomes reach.upnp_off_ipv6, and its
      // hint is looked up as reach.upnp_off_ipv6_hint.
      if (report.State == TReachState::rsNoRouterIPv6) key += "_ipv6";
      break;
    case TReachState::rsUnknown:
      break;
  }
  std::string address = RouterAddress(AFacts);
  // Without a router address the text names the one the services saw, which may be empty too.
  if (AFacts.ServiceIsLocal || address.empty()) address = CanonicalAddress(Trim(AFacts.ServiceExternal));
  const TTextArgs args = {{"address", address}, {"port", std::to_string(Config().EffectivePublicPort())}};
  report.Text = Text(ALang, key, args);
  report.Hint = Text(ALang, key + "_hint", args);
  return report;
}

TReachReport CurrentReachability(const std::string& ALang) {
  const std::optional<TReachFacts> facts = AddressResolver().ReachFacts();
  return facts ? ReachabilityReport(*facts, ALang) : TReachReport{};
}

}  // namespace qv
