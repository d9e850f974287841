#include "host/ServiceCtl.h"

namespace qv {

std::string ServiceStateText(TServiceState AState) {
  switch (AState) {
    case TServiceState::ssNotInstalled:
      return "не установлена";
    case TServiceState::ssStopped:
      return "остановлена";
    case TServiceState::ssRunning:
      return "работает";
    case TServiceState::ssPending:
      return "выполняется операция…";
    case TServiceState::ssUnknown:
      break;
  }
  return "состояние неизвестно";
}

std::string FirewallElevatedParams(int APort) {
  return "/firewall " + std::to_string(APort);
}

}  // namespace qv
