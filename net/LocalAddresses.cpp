/*
 * Decides whether a listener can bind a given address and which IPv6 address suits links from the
 * internet. Both decisions work on lists passed in, and the short overloads fetch the system's
 * list first. Bind checks compare addresses as 16 raw bytes, so different spellings of one address
 * match.
 */
#include "net/LocalAddresses.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/Address.h"
#include "core/Types.h"

namespace qv {

namespace {

// An address in its 16-byte IPv6 form (IPv4 as mapped), without the zone:
// the same interface address is listed with it and typed without.
struct TRawAddress {
  unsigned char Bytes[16] = {};
  bool operator==(const TRawAddress& AOther) const { return std::memcmp(Bytes, AOther.Bytes, 16) == 0; }
};

bool Parse(std::string AText, TRawAddress& AAddress) {
  AText = Trim(AText);
  if (const std::size_t zone = AText.find('%'); zone != std::string::npos) AText.erase(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, AText.c_str(), &v4) == 1) {
    AAddress = {};
    AAddress.Bytes[10] = AAddress.Bytes[11] = 0xff;
    std::memcpy(AAddress.Bytes + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, AText.c_str(), AAddress.Bytes) == 1;
}

bool IsAnyOrLoopback(const TRawAddress& AAddress) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(AAddress.Bytes, kMapped, 12) == 0) {
    const unsigned char* v4 = AAddress.Bytes + 12;
    return v4[0] == 127 || (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
  }
  for (int i = 0; i < 15; ++i)
    if (AAddress.Bytes[i] != 0) return false;
  return AAddress.Bytes[15] <= 1;  // :: or ::1
}

}  // namespace

bool IsLocalBindAddress(const std::string& AAddress, const std::vector<std::string>& AAddresses) {
  if (Trim(AAddress).empty()) return true;
  TRawAddress address;
  if (!Parse(AAddress, address)) return false;
  // Decided before the list is searched, so these pass even when the list could not be read.
  if (IsAnyOrLoopback(address)) return true;
  for (const std::string& text : AAddresses) {
    TRawAddress own;
    if (Parse(text, own) && own == address) return true;
  }
  return false;
}

bool IsLocalBindAddress(const std::string& AAddress) {
  return IsLocalBindAddress(AAddress, LocalAddressList());
}

std::string ChooseGlobalIPv6(const std::vector<TLocalIPv6>& AAddresses) {
  const TLocalIPv6* best = nullptr;
  // Lower is better: 0 stable and current, 1 temporary, 2 deprecated, 3 both. A temporary address
  // therefore still beats a deprecated stable one.
  const auto rank = [](const TLocalIPv6& A) { return (A.Deprecated ? 2 : 0) + (A.Temporary ? 1 : 0); };
  for (const TLocalIPv6& item : AAddresses) {
    const auto address = ParseIpAddress(item.Address);
    if (item.Unusable || !address || !IsGlobalUnicastV6(*address) || IsUniqueLocalV6(*address)) continue;
    // Strictly lower, so the first listed address wins a tie.
    if (!best || rank(item) < rank(*best)) best = &item;
  }
  return best ? CanonicalAddress(best->Address) : "";
}

std::string ChooseGlobalIPv6() {
  return ChooseGlobalIPv6(LocalIPv6List());
}

}  // namespace qv
