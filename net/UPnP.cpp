/*
 * Finds the router's port-mapping service with miniupnpc and adds, removes or queries through it.
 * An operation that needs the router builds a TRouterService, which runs discovery in its
 * constructor and holds the URLs until the operation returns, so the call blocks during the
 * search. Between calls TUPnPManager keeps the local address, the mapped external port and the
 * outcome of earlier calls. UnmapPort relies on the port MapPort stored, so it removes only a
 * mapping made through the same object.
 */
#include "net/UPnP.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

#include "core/Types.h"
#include "net/LocalAddresses.h"

namespace qv {

namespace {

// Long enough for a router on the local segment, short enough for a desktop
// action that waits for it.
constexpr int kDiscoveryDelayMs = 2000;
constexpr unsigned char kDiscoveryTtl = 2;
// A mapping is identified by external port and protocol, so adding and deleting must use the same
// value.
constexpr const char* kProtocol = "TCP";

// The router's port-mapping service, found anew by every operation (the
// router may have been restarted or switched off meanwhile).
class TRouterService {
 public:
  TRouterService() {
    // The destructor frees FUrls even when discovery finds nothing, so its pointers must start as
    // null.
    std::memset(&FUrls, 0, sizeof FUrls);
    std::memset(&FData, 0, sizeof FData);
    int error = 0;
    UPNPDev* devices =
        upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl, &error);
    if (!devices) return;
    char lanAddress[64] = {};
    // 1: connected IGD; 2: IGD that reports no WAN connection yet. Both take
    // mappings; 3 is some other UPnP device.
    const int state = UPNP_GetValidIGD(devices, &FUrls, &FData, lanAddress, sizeof lanAddress);
    // FUrls and FData hold their own copies by now, so the device list can go.
    freeUPNPDevlist(devices);
    // Later calls pass the control URL on unchecked, so an empty one counts as no router.
    FFound = (state == 1 || state == 2) && FUrls.controlURL && *FUrls.controlURL;
  }
  ~TRouterService() { FreeUPNPUrls(&FUrls); }
  // A copy would free the same URL strings twice.
  TRouterService(const TRouterService&) = delete;
  TRouterService& operator=(const TRouterService&) = delete;

  bool Found() const { return FFound; }
  const char* ControlUrl() const { return FUrls.controlURL; }
  const char* ServiceType() const { return FData.first.servicetype; }

 private:
  UPNPUrls FUrls;
  IGDdatas FData;
  bool FFound = false;
};

std::string UPnPErrorText(int ACode) {
  const char* text = strupnperror(ACode);
  if (text && *text) return text;
  return "UPnP error " + std::to_string(ACode);
}

}  // namespace

std::string ChooseLocalIPv4From(const std::vector<std::string>& AAddresses) {
  for (const std::string& address : AAddresses)
    if (!address.empty() && address.find(':') == std::string::npos && address != "127.0.0.1") return address;
  return "";
}

std::string ChooseLocalIPv4() {
  return ChooseLocalIPv4From(LocalAddressList());
}

TUPnPManager::TUPnPManager(TAddressListSource AAddressList) : FAddressList(std::move(AAddressList)) {
  FLocalIP = ChooseLocal();
}

std::string TUPnPManager::ChooseLocal() const {
  return FAddressList ? ChooseLocalIPv4From(FAddressList()) : ChooseLocalIPv4();
}

bool TUPnPManager::MapPort(std::int32_t AExternalPort, std::int32_t AInternalPort,
                           const std::string& ADescription) {
  FLastError.clear();
  TRouterService router;
  if (!router.Found()) {
    FLastError = kUPnPNoRouter;
    return false;
  }
  // The constructor may have found no address, for example before the network was up. A nonempty
  // one is kept and not looked up again.
  if (FLocalIP.empty()) FLocalIP = ChooseLocal();
  if (FLocalIP.empty()) {
    FLastError = kUPnPNoLocalIP;
    return false;
  }
  const std::string external = std::to_string(AExternalPort);
  const std::string internal = std::to_string(AInternalPort);
  // Lease "0": a static mapping that stays until it is removed.
  const int code =
      UPNP_AddPortMapping(router.ControlUrl(), router.ServiceType(), external.c_str(), internal.c_str(),
                          FLocalIP.c_str(), ADescription.c_str(), kProtocol, nullptr, "0");
  if (code != UPNPCOMMAND_SUCCESS) {
    FLastError = UPnPErrorText(code);
    return false;
  }
  FMappedPort = AExternalPort;
  return true;
}

bool TUPnPManager::UnmapPort() {
  // 0 means nothing is mapped, so the router is not even searched for.
  if (FMappedPort == 0) return true;
  TRouterService router;
  if (!router.Found()) return false;
  const std::string external = std::to_string(FMappedPort);
  const int code =
      UPNP_DeletePortMapping(router.ControlUrl(), router.ServiceType(), external.c_str(), kProtocol, nullptr);
  if (code != UPNPCOMMAND_SUCCESS) {
    FLastError = UPnPErrorText(code);
    return false;
  }
  // Cleared only after the router confirms; after a failure the port stays, so UnmapPort can be
  // called again.
  FMappedPort = 0;
  return true;
}

std::string TUPnPManager::DetectExternalIP() {
  TRouterService router;
  // Recorded before the address is asked for, so it stays true when that request fails.
  FRouterAnswered = router.Found();
  if (!FRouterAnswered) return "";
  char address[64] = {};
  const int code = UPNP_GetExternalIPAddress(router.ControlUrl(), router.ServiceType(), address);
  if (code != UPNPCOMMAND_SUCCESS) {
    FLastError = UPnPErrorText(code);
    return "";
  }
  return Trim(address);
}

}  // namespace qv
