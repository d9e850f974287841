#pragma once

// Port forwarding on the home router through UPnP (miniupnpc), and the choice
// of this computer's local-network address. No operation throws: results come
// back as booleans or empty texts with the reason in LastError().

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kUPnPNoRouter = "Роутер не отвечает на UPnP или функция отключена";
inline constexpr const char* kUPnPNoLocalIP = "Не удалось определить локальный IP-адрес";

using TAddressListSource = std::function<std::vector<std::string>()>;

// First address that is not empty, not IPv6 and not 127.0.0.1; "" when none.
std::string ChooseLocalIPv4From(const std::vector<std::string>& AAddresses);
// ChooseLocalIPv4From over the system's list of addresses.
std::string ChooseLocalIPv4();

class TUPnPManager {
 public:
  // AAddressList replaces the system's address list (tests); empty: the system's.
  explicit TUPnPManager(TAddressListSource AAddressList = {});
  // The router keeps a mapping until UnmapPort; destruction leaves it alone.
  ~TUPnPManager() = default;
  TUPnPManager(const TUPnPManager&) = delete;
  TUPnPManager& operator=(const TUPnPManager&) = delete;

  bool MapPort(std::int32_t AExternalPort, std::int32_t AInternalPort, const std::string& ADescription);
  bool UnmapPort();
  // The router's external address as it reports it; "" when it reports none.
  std::string DetectExternalIP();
  // Whether the last DetectExternalIP found a router at all: one behind the
  // carrier's NAT answers but reports no address.
  bool RouterAnswered() const { return FRouterAnswered; }

  std::int32_t MappedPort() const { return FMappedPort; }
  const std::string& LastError() const { return FLastError; }
  const std::string& LocalIP() const { return FLocalIP; }

 private:
  std::string ChooseLocal() const;

  TAddressListSource FAddressList;
  std::int32_t FMappedPort = 0;
  bool FRouterAnswered = false;
  std::string FLastError;
  std::string FLocalIP;
};

}  // namespace qv
