#pragma once

// What is known about reaching this computer from the internet, put together
// into one state: the router's external address (UPnP), what the address
// services saw, and whether the machine has a global IPv6 address. Behind a
// carrier's NAT the router "succeeds" with a mapping on an address nobody
// outside can reach; only the comparison tells.

#include <string>

namespace qv {

enum class TReachState {
  // IPv4 reaches the mapped port: the router's external address is public
  // and is what the outside sees; or the computer has that address itself.
  rsReachable,
  // The carrier's NAT (the router's external address is in 100.64.0.0/10 or
  // private, or not what the outside sees): IPv4 does not come in, IPv6 does.
  rsCarrierNatIPv6,
  // The same without IPv6: only a VPN or a tunnel helps.
  rsCarrierNatNoIPv6,
  // No router answered UPnP (or UPnP is off): IPv4 needs a port forwarded by
  // hand; IPv6 works.
  rsNoRouterIPv6,
  rsNoRouterNoIPv6,
  // Nothing asked yet, or UPnP and address detection are off.
  rsUnknown,
};

// Every field has an initialiser, so tables may name only the ones they set.
struct TReachFacts {
  // The router's external address; "" when no router answered UPnP or it
  // gave none.
  std::string RouterExternal{};
  // The address the address services saw; "" when none answered.
  std::string ServiceExternal{};
  // This computer's global IPv6 address; "" when it has none.
  std::string GlobalIPv6{};
  // A router answered UPnP, with or without an address: one behind the
  // carrier's NAT keeps its reserved address to itself.
  bool RouterFound = false;
  // The services' answer is an address of this computer's own: no NAT at all.
  bool ServiceIsLocal = false;
  // What the settings let detection ask; with neither nothing is known.
  bool RouterAsked = true;
  bool ServicesAsked = true;
};

TReachState ClassifyReachability(const TReachFacts& AFacts);
// The state's name in the admin API ("reachable", "cgnat-ipv6", ...).
const char* ReachStateKey(TReachState AState);

// The state with what to tell the owner: Text says what is the case, Hint what
// to do; both in ALang. Shown by the admin panel (`reach` in the addresses
// answer: {state, text, hint}), the desktop status line, service tab and setup.
struct TReachReport {
  TReachState State = TReachState::rsUnknown;
  std::string Text;
  std::string Hint;
};
// The report on AFacts; the texts name the port from the settings.
TReachReport ReachabilityReport(const TReachFacts& AFacts, const std::string& ALang);
// From what the process's address resolver last learnt; asks nothing itself.
TReachReport CurrentReachability(const std::string& ALang);

}  // namespace qv
