/*
 * Reads address text into one 16-byte form and answers questions about it by comparing bytes and
 * bits. ParseIpAddress sends text without a colon to ParseV4 and the rest to inet_pton; both fill
 * the same array, so a dotted address and its mapped spelling end up equal. ParseIpNetwork clears
 * the host bits of a network's base, and Contains relies on that. The helpers that take strings
 * parse first, then mostly work from the canonical Text().
 */
#include "core/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/Types.h"

namespace qv {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// At most three digits are read per part, so value cannot overflow and "1234" fails on the missing
// dot. Leading zeros stay decimal: "010" is 10.
std::optional<TIpAddress> ParseV4(std::string_view AText) {
  TIpAddress a;
  std::memcpy(a.Bytes.data(), kMappedPrefix, 12);
  int part = 0;
  std::size_t at = 0;
  for (; part < 4; ++part) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < AText.size() && AText[at] >= '0' && AText[at] <= '9' && at - start < 3)
      value = value * 10 + static_cast<unsigned>(AText[at++] - '0');
    if (at == start || value > 255) return std::nullopt;
    a.Bytes[12 + part] = static_cast<std::uint8_t>(value);
    if (part < 3) {
      if (at >= AText.size() || AText[at] != '.') return std::nullopt;
      ++at;
    }
  }
  if (at != AText.size()) return std::nullopt;
  return a;
}

bool ReadBits(std::string_view AText, int AMax, int& ABits) {
  // Three digits cannot overflow an int, and the digit check refuses the minus sign that
  // from_chars would accept.
  if (AText.empty() || AText.size() > 3) return false;
  for (const char c : AText)
    if (c < '0' || c > '9') return false;
  std::from_chars(AText.data(), AText.data() + AText.size(), ABits);
  return ABits <= AMax;
}

void ClearHostBits(TIpAddress& AAddress, int ABits) {
  for (int i = 0; i < 16; ++i) {
    // keep is how many leading bits of byte i survive. With ABits 100, byte 12 keeps 4: 0xff00 >>
    // 4 is 0x0ff0, cut to the mask 0xf0; earlier bytes get 0xff and later ones 0.
    const int keep = std::clamp(ABits - i * 8, 0, 8);
    AAddress.Bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
}

}  // namespace

bool TIpAddress::IsV4() const {
  return std::memcmp(Bytes.data(), kMappedPrefix, 12) == 0;
}

std::string TIpAddress::Text() const {
  if (IsV4())
    return std::to_string(Bytes[12]) + "." + std::to_string(Bytes[13]) + "." + std::to_string(Bytes[14]) +
           "." + std::to_string(Bytes[15]);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (Bytes[2 * i] << 8) | Bytes[2 * i + 1];
  // Starting at length 1 leaves a lone zero group written as "0"; the strict comparison below lets
  // the first of two equal runs win.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", which already separates: the result is "2001:db8::1".
    if (!out.empty() && out.back() != ':') out += ':';
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    out.append(hex, end);
  }
  return out;
}

std::optional<TIpAddress> ParseIpAddress(std::string_view AText) {
  if (AText.size() >= 2 && AText.front() == '[' && AText.back() == ']')
    AText = AText.substr(1, AText.size() - 2);
  if (AText.empty() || AText.size() > 64) return std::nullopt;
  if (AText.find(':') == std::string_view::npos) return ParseV4(AText);
  if (const std::size_t zone = AText.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == AText.size()) return std::nullopt;
    AText = AText.substr(0, zone);
  }
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(AText);
  TIpAddress a;
  if (inet_pton(AF_INET6, text.c_str(), a.Bytes.data()) != 1) return std::nullopt;
  return a;
}

std::string CanonicalAddress(const std::string& AText) {
  const auto a = ParseIpAddress(AText);
  return a ? a->Text() : AText;
}

// Holds only while Base has no bits set past Bits. A parsed IPv4 network has at least 96 bits, so
// the mapped prefix must match and other IPv6 addresses stay out; "::/0" takes in IPv4 too.
bool TIpNetwork::Contains(const TIpAddress& AAddress) const {
  TIpAddress masked = AAddress;
  ClearHostBits(masked, Bits);
  return masked == Base;
}

std::string TIpNetwork::Text() const {
  const int length = Base.IsV4() ? Bits - 96 : Bits;
  if (length == (Base.IsV4() ? 32 : 128)) return Base.Text();
  return Base.Text() + "/" + std::to_string(length);
}

std::optional<TIpNetwork> ParseIpNetwork(std::string_view AText) {
  const std::size_t slash = AText.find('/');
  const auto base = ParseIpAddress(AText.substr(0, slash));
  if (!base) return std::nullopt;
  TIpNetwork net{*base, 128};
  if (slash != std::string_view::npos) {
    const bool v4 = base->IsV4();
    int bits = 0;
    if (!ReadBits(AText.substr(slash + 1), v4 ? 32 : 128, bits)) return std::nullopt;
    net.Bits = v4 ? bits + 96 : bits;
  }
  ClearHostBits(net.Base, net.Bits);
  return net;
}

std::optional<std::vector<TIpNetwork>> ParseNetworkList(const std::vector<std::string>& AList,
                                                        std::string* ABad) {
  std::vector<TIpNetwork> result;
  for (const std::string& entry : AList) {
    const std::string text = Trim(entry);
    if (text.empty()) continue;
    const auto net = ParseIpNetwork(text);
    if (!net) {
      if (ABad) *ABad = entry;
      return std::nullopt;
    }
    result.push_back(*net);
  }
  return result;
}

bool InAnyNetwork(const TIpAddress& AAddress, const std::vector<TIpNetwork>& ANetworks) {
  for (const TIpNetwork& net : ANetworks)
    if (net.Contains(AAddress)) return true;
  return false;
}

std::string AddressLimitKey(const std::string& AAddress) {
  auto a = ParseIpAddress(AAddress);
  if (!a) return AAddress;
  if (a->IsV4()) return a->Text();
  // "2001:db8:1:2:3::5" gives the key "2001:db8:1:2::/64".
  ClearHostBits(*a, 64);
  return a->Text() + "/64";
}

bool IsLoopbackAddress(const std::string& AAddress) {
  const auto a = ParseIpAddress(AAddress);
  if (!a) return false;
  const std::string text = a->Text();
  return text == "127.0.0.1" || text == "::1";
}

bool IsGlobalUnicastV6(const TIpAddress& AAddress) {
  // The top three bits must be 001: first byte 0x20 to 0x3f.
  return !AAddress.IsV4() && (AAddress.Bytes[0] & 0xe0) == 0x20;
}

bool IsLinkLocalV6(const TIpAddress& AAddress) {
  // Ten fixed bits: fe80 to febf.
  return AAddress.Bytes[0] == 0xfe && (AAddress.Bytes[1] & 0xc0) == 0x80;
}

bool IsUniqueLocalV6(const TIpAddress& AAddress) {
  return (AAddress.Bytes[0] & 0xfe) == 0xfc;
}

bool IsSharedAddressSpace(const TIpAddress& AAddress) {
  return AAddress.IsV4() && AAddress.Bytes[12] == 100 && (AAddress.Bytes[13] & 0xc0) == 64;
}

}  // namespace qv
