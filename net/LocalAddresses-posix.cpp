#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include "net/LocalAddresses.h"

namespace qv {

std::vector<std::string> LocalAddressList() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* item = list; item; item = item->ifa_next) {
    if (!item->ifa_addr || !(item->ifa_flags & IFF_UP)) continue;
    const int family = item->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(item->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
      result.emplace_back(host);
  }
  freeifaddrs(list);
  return result;
}

}  // namespace qv
