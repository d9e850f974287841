#pragma once

// Client and interface addresses in one form. A peer may arrive as
// "::ffff:1.2.3.4" on a dual-stack socket, as "2001:DB8:0::1" in a list typed
// by hand or as "[2001:db8::1]:443" in a forwarded header; every comparison,
// prefix test and per-address count goes through here so that they all agree.
// IPv4 is kept as its mapped IPv6 form, so both families share one prefix test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct TIpAddress {
  std::array<std::uint8_t, 16> Bytes{};

  bool IsV4() const;
  // Dotted IPv4, or IPv6 in lower case with the longest run of zero groups
  // (two at least) compressed; no zone.
  std::string Text() const;
  bool operator==(const TIpAddress&) const = default;
};

// Dotted IPv4 (each part up to three digits) or IPv6 text, optionally in
// brackets and with a zone ("%eth0", dropped); nothing else.
std::optional<TIpAddress> ParseIpAddress(std::string_view AText);
// The canonical text of an address; any other text comes back unchanged.
std::string CanonicalAddress(const std::string& AText);

struct TIpNetwork {
  TIpAddress Base;
  // Over the 16-byte form: an IPv4 "/24" is 120 here.
  int Bits = 128;

  bool Contains(const TIpAddress& AAddress) const;
  // "10.0.0.0/8", "2001:db8::/48"; a single address without the length.
  std::string Text() const;
};

// "address/length" or a single address, strictly: a length of 0..32 for
// IPv4 and 0..128 for IPv6, digits only. Host bits set are cleared.
std::optional<TIpNetwork> ParseIpNetwork(std::string_view AText);
// Every entry of AList parsed (blank entries skipped); nullopt naming the
// first one that is not an address or a network in ABad.
std::optional<std::vector<TIpNetwork>> ParseNetworkList(const std::vector<std::string>& AList,
                                                        std::string* ABad = nullptr);
bool InAnyNetwork(const TIpAddress& AAddress, const std::vector<TIpNetwork>& ANetworks);

// What per-address limits and the login throttle count by: an IPv4 address
// itself, an IPv6 address by its /64 (one household gets a /64 or more and
// picks new addresses in it at will). Text that is no address stays as it is.
std::string AddressLimitKey(const std::string& AAddress);

// 127.0.0.1 and ::1, also written out or as the mapped ::ffff:127.0.0.1.
bool IsLoopbackAddress(const std::string& AAddress);
// 2000::/3, the block of IPv6 addresses routed on the internet.
bool IsGlobalUnicastV6(const TIpAddress& AAddress);
bool IsLinkLocalV6(const TIpAddress& AAddress);
// fc00::/7, the private ranges of IPv6.
bool IsUniqueLocalV6(const TIpAddress& AAddress);
// 100.64.0.0/10, the carriers' shared space behind their NAT.
bool IsSharedAddressSpace(const TIpAddress& AAddress);

}  // namespace qv
