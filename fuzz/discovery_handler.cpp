// The discovery service's handling of one datagram, answer included: anyone
// on the LAN may send any bytes, and the answer carries what the machine
// says of itself (its name, its interface list).
//
// Input: a port, a host name, an interface list (or its failure) and then the
// datagram, cut to the 256 bytes that the receive keeps.
//
// Properties: a datagram is answered exactly when its text, invalid
// sequences replaced and white space trimmed, is "RUK-DISCOVER"; the port and
// the name are asked for only then; the answer is one compact JSON text, valid
// UTF-8, its keys in byte order, that reads back to the name and port given,
// the version, and the IPv4 addresses outside 127.0.0.0/8 in list order with
// their interface names (none when the list fails or holds a name that is not
// UTF-8).

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/utf8.hpp"
#include "core/version.hpp"
#include "fuzz_support.hpp"
#include "network/discovery.hpp"
#include "reference_text.hpp"

namespace {

using ruk::RawInterfaceEntry;

struct Expected {
  std::string ip;
  std::string name;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  const std::uint8_t shape = in.byte();
  const std::uint16_t port = static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
  // The name as the service gets it: read as UTF-8, trimmed.
  const std::string hostname(
      ruk::text::trim_unicode_whitespace(ruk::text::to_valid_utf8_lossy(in.take(in.byte() % 80))));

  const bool list_fails = (shape & 1) != 0;
  std::vector<RawInterfaceEntry> entries(in.byte() % 9);
  for (auto& e : entries) {
    std::uint8_t kind = in.byte();
    e.family = kind % 4 == 0 ? AF_INET6 : kind % 4 == 3 ? (kind & 4 ? AF_UNSPEC : AF_PACKET) : AF_INET;
    e.flags = in.byte();
    for (std::size_t i = 0; i < (e.family == AF_INET6 ? 16u : 4u); ++i) e.address[i] = in.byte();
    e.name = std::string(in.take(in.byte() % 24));
  }
  std::string_view datagram = in.rest().substr(0, 256);

  int port_asked = 0, name_asked = 0;
  auto answer = ruk::answer_discovery_datagram(
      datagram, [&] { ++port_asked; return port; },
      [&]() -> ruk::Result<std::vector<RawInterfaceEntry>> {
        if (list_fails) return ruk::fail(std::string("no list"));
        return entries;
      },
      [&] { ++name_asked; return hostname; });

  std::string text = ruk::text::to_valid_utf8_lossy(datagram);
  bool request = ruk::fuzz::trim_white_space(text) == "RUK-DISCOVER";
  RUK_FUZZ_CHECK(answer.has_value() == request);
  if (!answer) {
    RUK_FUZZ_CHECK(port_asked == 0 && name_asked == 0);
    return 0;
  }
  RUK_FUZZ_CHECK(port_asked == 1 && name_asked == 1);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(*answer));

  std::vector<Expected> expected;
  bool names_ok = true;
  for (const auto& e : entries) names_ok = names_ok && ruk::text::is_valid_utf8(e.name);
  if (!list_fails && names_ok) {
    for (const auto& e : entries) {
      if (e.family != AF_INET || e.address[0] == 127) continue;
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, e.address.data(), buf, sizeof buf);
      expected.push_back({buf, e.name});
    }
  }

  nlohmann::json reply = nlohmann::json::parse(*answer, nullptr, false);
  RUK_FUZZ_CHECK_MSG(reply.is_object() && reply.size() == 4, *answer);
  RUK_FUZZ_CHECK(reply["hostname"] == hostname);
  RUK_FUZZ_CHECK(reply["port"] == port);
  RUK_FUZZ_CHECK(reply["version"] == std::string(ruk::kServerVersion));
  const auto& ips = reply["ips"];
  RUK_FUZZ_CHECK(ips.is_array() && ips.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    RUK_FUZZ_CHECK(ips[i].is_object() && ips[i].size() == 2);
    RUK_FUZZ_CHECK(ips[i]["ip"] == expected[i].ip);
    RUK_FUZZ_CHECK(ips[i]["name"] == expected[i].name);
  }
  // nlohmann keeps an object's keys in byte order and writes no white space:
  // its writing of what it read is the answer itself, escapes aside.
  std::string again = reply.dump();
  if (again != *answer) {
    // Only the spelling of an escape may differ; the answer's own text must
    // still hold no white space between its tokens.
    bool in_string = false, escaped = false;
    for (char c : *answer) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        RUK_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
      } else {
        RUK_FUZZ_CHECK_MSG(c != ' ' && c != '\n' && c != '\t' && c != '\r', *answer);
        if (c == '"') in_string = true;
      }
    }
    std::size_t h = answer->find("\"hostname\""), i = answer->find("\"ips\""),
                p = answer->find("\"port\""), v = answer->find("\"version\"");
    RUK_FUZZ_CHECK_MSG(h == 1 && h < i && i < p && p < v, *answer);
  }
  return 0;
}
