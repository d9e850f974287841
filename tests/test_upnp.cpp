// The router tests need a real IGD: tests/scripts/test_upnp.sh starts miniupnpd
// in a network namespace of its own and runs this program in a second one,
// naming the router's external address in QV_TEST_IGD_EXTERNAL (or setting
// QV_TEST_NO_IGD in a namespace without a router). Run directly, those tests
// skip, so nothing here ever sends discovery into a real network.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/Config.h"
#include "net/Net.h"
#include "net/UPnP.h"
#include "tests/support/Sandbox.h"

using namespace qv;

namespace {

const char* Env(const char* AName) {
  const char* value = std::getenv(AName);
  return value && *value ? value : nullptr;
}

#define REQUIRE_IGD() \
  if (!Env("QV_TEST_IGD_EXTERNAL")) GTEST_SKIP() << "needs the IGD of test_upnp.sh"

struct TRouterEntry {
  bool Exists = false;
  std::string Client, Port, Description;
};

// Asks the router itself, apart from the code under test, what it forwards.
TRouterEntry RouterEntry(int AExternalPort) {
  TRouterEntry entry;
  int error = 0;
  UPNPDev* devices = upnpDiscover(2000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  UPNPUrls urls;
  IGDdatas data;
  std::memset(&urls, 0, sizeof urls);
  std::memset(&data, 0, sizeof data);
  char lan[64] = {};
  if (devices && UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) > 0) {
    char client[40] = {}, port[8] = {}, desc[96] = {}, enabled[8] = {}, lease[20] = {};
    const std::string external = std::to_string(AExternalPort);
    if (UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, external.c_str(), "TCP",
                                         nullptr, client, port, desc, enabled, lease) == 0)
      entry = {true, client, port, desc};
  }
  FreeUPNPUrls(&urls);
  if (devices) freeUPNPDevlist(devices);
  return entry;
}

// The settings of this program live in a folder of its own.
void UseOwnDataDirectory() {
  static const qv::test::TSandbox box;
  static const bool once = (SetDataDirectoryOverride(box.Root().string()), true);
  (void)once;
}

// Counts the SSDP searches this computer sends, from the copies that multicast
// loops back to a member of the group on the same host.
class TSearchCounter {
 public:
  TSearchCounter() {
    FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    FReady = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::setsockopt(FFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  }
  ~TSearchCounter() {
    if (FFd >= 0) ::close(FFd);
  }
  TSearchCounter(const TSearchCounter&) = delete;
  TSearchCounter& operator=(const TSearchCounter&) = delete;

  bool Ready() const { return FReady; }
  // Searches received since the last call.
  int Take() {
    int searches = 0;
    char buffer[2048];
    for (ssize_t n; (n = ::recv(FFd, buffer, sizeof buffer, 0)) > 0;)
      searches += std::string(buffer, static_cast<std::size_t>(n)).rfind("M-SEARCH", 0) == 0;
    return searches;
  }

 private:
  int FFd = -1;
  bool FReady = false;
};

}  // namespace

TEST(UPnP, ChoosesFirstUsableIPv4) {
  struct TCase {
    std::vector<std::string> List;
    std::string Expected;
  };
  const TCase cases[] = {
      {{"127.0.0.1", "::1", "192.168.1.20", "10.0.0.5"}, "192.168.1.20"},
      {{"", "fe80::1%eth0", "10.1.2.3"}, "10.1.2.3"},
      {{"127.0.0.1", "::1", "fe80::abcd%lo"}, ""},
      {{}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(ChooseLocalIPv4From(c.List), c.Expected);
    TUPnPManager manager([&] { return c.List; });
    EXPECT_EQ(manager.LocalIP(), c.Expected);
  }
}

TEST(UPnP, UnmapWithoutMappingTouchesNothing) {
  TUPnPManager manager;
  EXPECT_TRUE(manager.UnmapPort());
  EXPECT_EQ(manager.MappedPort(), 0);
  EXPECT_EQ(manager.LastError(), "");
}

TEST(UPnP, MapsDetectsAndUnmaps) {
  REQUIRE_IGD();
  TUPnPManager manager;
  ASSERT_FALSE(manager.LocalIP().empty());
  ASSERT_TRUE(manager.MapPort(8443, 8080, "Quenvale")) << manager.LastError();
  EXPECT_EQ(manager.MappedPort(), 8443);
  EXPECT_EQ(manager.LastError(), "");

  const TRouterEntry entry = RouterEntry(8443);
  ASSERT_TRUE(entry.Exists);
  EXPECT_EQ(entry.Client, manager.LocalIP());
  EXPECT_EQ(entry.Port, "8080");
  EXPECT_EQ(entry.Description, "Quenvale");

  EXPECT_EQ(manager.DetectExternalIP(), Env("QV_TEST_IGD_EXTERNAL"));
  EXPECT_TRUE(manager.RouterAnswered());

  ASSERT_TRUE(manager.UnmapPort()) << manager.LastError();
  EXPECT_EQ(manager.MappedPort(), 0);
  EXPECT_FALSE(RouterEntry(8443).Exists);
  EXPECT_TRUE(manager.UnmapPort());
}

TEST(UPnP, RouterRefusalKeepsStateAndGivesItsReason) {
  REQUIRE_IGD();
  // The router forwards only to the asking computer, so a mapping for
  // another address on the LAN is refused.
  TUPnPManager manager([] { return std::vector<std::string>{"192.168.77.99"}; });
  EXPECT_FALSE(manager.MapPort(9443, 9443, "Quenvale"));
  EXPECT_NE(manager.LastError(), "");
  EXPECT_EQ(manager.MappedPort(), 0);
  EXPECT_FALSE(RouterEntry(9443).Exists);
}

TEST(UPnP, NoUsableLocalAddress) {
  REQUIRE_IGD();
  TUPnPManager manager([] { return std::vector<std::string>{"127.0.0.1", "::1", "fe80::1%lo"}; });
  EXPECT_EQ(manager.LocalIP(), "");
  EXPECT_FALSE(manager.MapPort(8443, 8443, "Quenvale"));
  EXPECT_EQ(manager.LastError(), kUPnPNoLocalIP);
  EXPECT_EQ(manager.MappedPort(), 0);
}

TEST(UPnP, NoRouter) {
  if (!Env("QV_TEST_NO_IGD")) GTEST_SKIP() << "needs the router-less namespace of test_upnp.sh";
  TUPnPManager manager;
  EXPECT_FALSE(manager.MapPort(8443, 8443, "Quenvale"));
  EXPECT_EQ(manager.LastError(), kUPnPNoRouter);
  EXPECT_EQ(manager.MappedPort(), 0);
  EXPECT_EQ(manager.DetectExternalIP(), "");
  EXPECT_FALSE(manager.RouterAnswered());
}

TEST(UPnP, ResolverTakesTheRoutersPublicAddress) {
  REQUIRE_IGD();
  UseOwnDataDirectory();
  Config().Update([](TSettings& s) {
    s.PublicHost = "";
    s.DetectedHost = "";
    s.AddressServices = {};
    s.UseUPnP = true;
  });
  TAddressResolver resolver;
  EXPECT_EQ(resolver.ExternalAddress(true), Env("QV_TEST_IGD_EXTERNAL"));
  EXPECT_EQ(Config().Get().DetectedHost, Env("QV_TEST_IGD_EXTERNAL"));
  EXPECT_EQ(resolver.LanAddress(true), "192.168.77.2");
  const std::optional<TReachFacts> facts = resolver.ReachFacts();
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->RouterFound);
  EXPECT_EQ(facts->RouterExternal, Env("QV_TEST_IGD_EXTERNAL"));
}

// With "upnp" off not one search packet leaves for the router, whoever asks
// for the external address; with it on the same detection does search.
TEST(UPnP, NothingGoesToTheRouterWithUPnPOff) {
  REQUIRE_IGD();
  UseOwnDataDirectory();
  TSearchCounter searches;
  ASSERT_TRUE(searches.Ready()) << std::strerror(errno);
  Config().Update([](TSettings& s) {
    s.PublicHost = "";
    s.DetectedHost = "";
    s.AddressServices = {};
    s.UseUPnP = false;
  });
  TAddressResolver resolver;
  EXPECT_EQ(resolver.ExternalAddress(true), "");
  resolver.RefreshAsync(nullptr);
  resolver.WaitForWorkers();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(searches.Take(), 0);

  Config().Update([](TSettings& s) { s.UseUPnP = true; });
  EXPECT_EQ(resolver.ExternalAddress(true), Env("QV_TEST_IGD_EXTERNAL"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(searches.Take(), 0);
}
