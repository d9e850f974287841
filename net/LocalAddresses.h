#pragma once

// The operating system's list of this computer's addresses, kept apart so that
// each platform supplies its own file (LocalAddresses-posix.cpp, -win.cpp).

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

}  // namespace qv
