/*
 * Reads this computer's addresses from Linux in two ways. The plain text list comes from
 * getifaddrs and covers both families; the IPv6 list comes from a netlink dump, whose messages
 * carry the address flags that getifaddrs leaves out. One kernel message gives at most one entry,
 * and entries keep the order of arrival. A system error ends either path with what was collected
 * so far, possibly nothing.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/FileDescriptor.h"
#include "net/LocalAddresses.h"

namespace qv {

std::vector<std::string> LocalAddressList() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* item = list; item; item = item->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before the
    // family is read.
    if (!item->ifa_addr || !(item->ifa_flags & IFF_UP)) continue;
    const int family = item->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST makes this a text conversion without a name lookup; a link-local IPv6 address
    // can come out with its zone, as fe80::1%eth0.
    if (getnameinfo(item->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
      result.emplace_back(host);
  }
  freeifaddrs(list);
  return result;
}

namespace {

// One address message of the kernel; its flags come as IFA_FLAGS (32 bits)
// when the kernel sends that, else in the header's 8 bits.
void TakeAddress(const nlmsghdr* AMsg, std::vector<TLocalIPv6>& AList) {
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(AMsg));
  if (info->ifa_family != AF_INET6) return;
  std::uint32_t flags = info->ifa_flags;
  const unsigned char* address = nullptr;
  int length = static_cast<int>(IFA_PAYLOAD(AMsg));
  // RTA_NEXT lowers length as it steps, and RTA_OK stops before an attribute that would run past
  // the message.
  for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == IFA_ADDRESS && RTA_PAYLOAD(attr) == 16)
      address = static_cast<const unsigned char*>(RTA_DATA(attr));
    else if (attr->rta_type == IFA_FLAGS && RTA_PAYLOAD(attr) == sizeof(std::uint32_t))
      std::memcpy(&flags, RTA_DATA(attr), sizeof flags);
  }
  if (!address) return;
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, address, text, sizeof text)) return;
  TLocalIPv6 item;
  item.Address = text;
  // A non-zero mask result becomes true: flags 0x21 (0x01 temporary, 0x20 deprecated) set the
  // first two fields and leave Unusable false.
  item.Temporary = flags & IFA_F_TEMPORARY;
  item.Deprecated = flags & IFA_F_DEPRECATED;
  item.Unusable = flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED);
  AList.push_back(std::move(item));
}

}  // namespace

std::vector<TLocalIPv6> LocalIPv6List() {
  std::vector<TLocalIPv6> result;
  const TFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.Valid()) return result;
  struct {
    nlmsghdr Header;
    ifaddrmsg Body;
  } request{};
  request.Header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.Header.nlmsg_type = RTM_GETADDR;
  request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Header.nlmsg_seq = 1;
  request.Body.ifa_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.Get(), &request, request.Header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return result;
  alignas(nlmsghdr) char buffer[16384];
  // The dump can span several datagrams with several messages in each, so reading goes on until
  // NLMSG_DONE; without that test the next recv would block.
  for (;;) {
    const ssize_t got = ::recv(sock.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) return result;
    auto length = static_cast<unsigned>(got);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, length);
         msg = NLMSG_NEXT(msg, length)) {
      if (msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR) return result;
      if (msg->nlmsg_type == RTM_NEWADDR) TakeAddress(msg, result);
    }
  }
}

}  // namespace qv
