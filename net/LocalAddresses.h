#pragma once

// The operating system's list of this computer's addresses, kept apart so that
// each platform supplies its own file (LocalAddresses-posix.cpp, -win.cpp).

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// Numeric addresses (IPv4 and IPv6) of the interfaces that are up, in the
// order the system lists them. Empty when the list cannot be read.
std::vector<std::string> LocalAddressList();

// A listener can bind AAddress here: empty, any address (0.0.0.0, ::), a
// loopback address, or a numeric address found in AAddresses (IPv6 with or
// without its zone). Names are not addresses.
bool IsLocalBindAddress(const std::string& AAddress, const std::vector<std::string>& AAddresses);
// The same against LocalAddressList.
bool IsLocalBindAddress(const std::string& AAddress);

// An IPv6 address of this computer with what the system says of it.
struct TLocalIPv6 {
  std::string Address;
  // A privacy address, changed every day or so: a link on it soon breaks.
  bool Temporary = false;
  // Past its preferred lifetime (a prefix the router no longer offers).
  bool Deprecated = false;
  // Not usable yet or at all: duplicate detection still running or failed.
  bool Unusable = false;
};

// The IPv6 addresses of the interfaces, in the order the system lists them.
std::vector<TLocalIPv6> LocalIPv6List();
// The address a link from the internet should use: global unicast (not
// link-local, not fc00::/7), usable; a stable one before a temporary one and
// a current one before a deprecated one; "" when there is none.
std::string ChooseGlobalIPv6(const std::vector<TLocalIPv6>& AAddresses);
std::string ChooseGlobalIPv6();

}  // namespace qv
