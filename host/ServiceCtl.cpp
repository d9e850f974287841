/*
 * Gives a service state its catalogue text and builds the arguments of the privileged firewall
 * run, for example "/firewall 8080" for port 8080.
 */
#include "host/ServiceCtl.h"

#include "core/Catalogue.h"

namespace qv {

std::string ServiceStateText(TServiceState AState, const std::string& ALang) {
  switch (AState) {
    case TServiceState::ssNotInstalled:
      return Text(ALang, "service.state_not_installed");
    case TServiceState::ssStopped:
      return Text(ALang, "service.state_stopped");
    case TServiceState::ssRunning:
      return Text(ALang, "service.state_running");
    case TServiceState::ssPending:
      return Text(ALang, "service.state_pending");
    case TServiceState::ssUnknown:
      // Shares the text after the switch with values outside the enumeration; without a default
      // label compilers can warn of a state not handled.
      break;
  }
  return Text(ALang, "service.state_unknown");
}

std::string FirewallElevatedParams(int APort) {
  return "/firewall " + std::to_string(APort);
}

}  // namespace qv
