// The interface list and the network information, from injected lists.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "core/json/record.hpp"
#include "network/discovery.hpp"
#include "network/hostname.hpp"
#include "network/info.hpp"
#include "network/interfaces.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

using test::other;
using test::source;
using test::v4;
using test::v6;

// The v4 and v6 helpers default to IFF_UP alone, so an entry is flagged as loopback only where
// this is passed, whatever its address.
const unsigned kLoopback = IFF_UP | IFF_LOOPBACK;

TEST(InterfaceList, KeepsAddressedEntriesInOrderAndFailsWholeOnABadName) {
  // Entries without an IPv4 or IPv6 family are dropped, so five go in and three come out. The
  // order is the source's own: en0's IPv6 address stays ahead of its IPv4 one.
  auto list = list_interface_addresses(source({
      v4("lo", "127.0.0.1", kLoopback),
      other("en0", AF_PACKET),
      other("en1", AF_UNSPEC),
      v6("en0", "fe80::1"),
      v4("en0", "192.168.1.20"),
  }));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "lo");
  EXPECT_EQ((*list)[0].ip, "127.0.0.1");
  EXPECT_TRUE((*list)[0].in_loopback_block());
  EXPECT_EQ((*list)[1].ip, "fe80::1");
  EXPECT_FALSE((*list)[1].is_ipv4());
  EXPECT_EQ((*list)[2].ip, "192.168.1.20");

  // A name that is not UTF-8 fails the list, even on an entry that would be
  // skipped; both readers fail alike.
  auto bad = source({v4("en0", "192.168.1.20"), other("e\xffn", AF_PACKET)});
  EXPECT_FALSE(list_interface_addresses(bad).has_value());
  EXPECT_EQ(first_non_loopback_ipv4(bad), std::nullopt);

  // A source that fails outright. The list passes the failure on, while the fallback returns
  // nullopt, the same answer as for finding nothing.
  auto broken = [] { return Result<std::vector<RawInterfaceEntry>>(fail("getifaddrs failed")); };
  EXPECT_FALSE(list_interface_addresses(broken).has_value());
  EXPECT_EQ(first_non_loopback_ipv4(broken), std::nullopt);

  // The fallback looks at the interface's flag, not at the address.
  EXPECT_EQ(first_non_loopback_ipv4(source({v4("lo", "127.0.0.1", kLoopback),
                                            v6("en0", "fe80::1"), v4("tun0", "127.0.0.5"),
                                            v4("en0", "10.0.0.1")})),
            "127.0.0.5");
}

TEST(InterfaceList, SystemListHoldsTheLoopbackInterface) {
  auto raw = read_system_interfaces();
  ASSERT_TRUE(raw.has_value()) << raw.error();
  bool found = false;
  for (const auto& e : *raw) {
    // The address bytes are in network order, so byte 0 is the first octet. The family has to be
    // tested too, since an IPv6 address can also begin with byte 127.
    if (e.family == AF_INET && e.address[0] == 127 && (e.flags & IFF_LOOPBACK)) found = true;
  }
  EXPECT_TRUE(found);
  auto offered = offered_ipv4_addresses(read_system_interfaces);
  // An empty list passes, so a machine with no network beyond loopback does not fail here.
  for (const auto& a : offered) EXPECT_FALSE(a.ip.starts_with("127.")) << a.ip;
}

TEST(NetworkInformation, AddressesFallbackAndUrlsFromTheInjectedList) {
  // The stubbed command fixes the host name as the source fixes the addresses, so whole JSON texts
  // can be compared on any machine.
  test::StubCommands stubs;
  stubs.add("hostname", "printf '  studio-mac \\n'");
  Guarded<PhotoServerConfig> config;
  config.with([](PhotoServerConfig& c) {
    c.bindHost = "0.0.0.0";
    c.port = 18800;
  });

  auto info = build_network_info(
      config, source({v4("lo0", "127.0.0.1", kLoopback), v4("en0", "192.168.1.20")}));
  EXPECT_EQ(json::to_compact(info),
            R"({"hostname":"studio-mac","ips":[{"name":"en0","ip":"192.168.1.20"}],)"
            R"("serverUrls":["http://192.168.1.20:18800"],"bindHost":"0.0.0.0","port":18800})");

  // One URL is expected for each address, so the length of urls also gives the length of ips.
  struct Case {
    const char* what;
    InterfaceSource list;
    std::vector<std::string> urls;  // also says which addresses
    bool fallback;
  };
  // An unreadable list is no error for the caller: the information is still built, with no
  // addresses and no URLs.
  auto broken = [] { return Result<std::vector<RawInterfaceEntry>>(fail("no list")); };
  const Case cases[] = {
      {"loopback and IPv6 only", source({v4("lo0", "127.0.0.1", kLoopback), v6("en0", "fe80::1")}),
       {}, false},
      {"127/8 on a non-loopback interface", source({v4("lo0", "127.0.0.1", kLoopback),
                                                    v4("utun", "127.0.0.9")}),
       {"http://127.0.0.9:18800"}, true},
      {"two on en0, one on en1, link-local listed",
       source({v4("en0", "192.168.1.20"), v4("en1", "169.254.3.4"), v4("en0", "10.0.0.5")}),
       {"http://192.168.1.20:18800", "http://169.254.3.4:18800", "http://10.0.0.5:18800"}, false},
      {"no address at all", source({}), {}, false},
      {"a name that is not UTF-8", source({v4("en0", "192.168.1.20"), v4("\xc3(", "10.0.0.1")}),
       {}, false},
      {"the list cannot be read", broken, {}, false},
  };
  for (const auto& c : cases) {
    auto got = build_network_info(config, c.list);
    EXPECT_EQ(got.serverUrls, c.urls) << c.what;
    // This must stop the test on a mismatch, because ips[0] is read next.
    ASSERT_EQ(got.ips.size(), c.urls.size()) << c.what;
    if (c.fallback) {
      // An address found by the fallback carries this fixed name instead of its interface's, here
      // utun.
      EXPECT_EQ(got.ips[0].name, "默认") << c.what;
    }
    EXPECT_EQ(got.bindHost, "0.0.0.0");
  }

  // The discovery reply lists the same addresses, `ip` first.
  auto reply = build_discovery_reply(
      18800, source({v4("lo0", "127.0.0.1", kLoopback), v4("utun", "127.0.0.9"),
                     v4("en0", "192.168.1.20")}),
      10s);
  EXPECT_EQ(json::to_compact(reply),
            R"({"hostname":"studio-mac","ips":[{"ip":"192.168.1.20","name":"en0"}],)"
            R"("port":18800,"version":"1.2.2"})");
}

// "Unknown" stands for a command that failed, was killed or could not be found. One that succeeds
// and prints nothing gives an empty name instead.
TEST(HostName, TrimmedOutputOrUnknown) {
  test::StubCommands stubs;
  struct Case {
    const char* body;  // empty: no `hostname` at all
    std::string expected;
  };
  // Output is dropped when the status is not 0, and standard error is ignored. Octal 377 is byte
  // 0xFF, invalid in UTF-8, and comes back as U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"printf ' studio \\r\\n'", "studio"},
      {"exit 0", ""},
      {"printf 'studio'; exit 1", "Unknown"},
      {"printf 'st\\377u\\n'", "st\xEF\xBF\xBDu"},
      {"echo studio; echo noise >&2", "studio"},
      {"kill -9 $$", "Unknown"},
      {"echo studio; exec sleep 30", "Unknown"},  // killed at its limit
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    // The rows share one stub directory, so the last row has to remove the command that the row
    // before it left there.
    if (*c.body) {
      stubs.add("hostname", c.body);
    } else {
      stubs.remove("hostname");
    }
    // Only the sleeping row gets the short limit. The others get ten seconds, so that a slow
    // machine does not turn their answers into "Unknown".
    bool hangs = std::string_view(c.body).find("sleep") != std::string_view::npos;
    EXPECT_EQ(get_hostname(hangs ? 1s : 10s), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace ruk
