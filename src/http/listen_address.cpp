/*
 * Turns a configured host and port into a checked numeric address. The two are joined and parsed
 * as one text, so a host that carries its own port or a stray bracket fails like any other bad
 * address. No name is looked up; inet_ntop then writes the address in its standard form.
 */
#include "http/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace ruk::http {

Result<ListenAddress> parse_listen_address(std::string_view bind_host, std::uint16_t port) {
  const std::string text = std::string(bind_host) + ":" + std::to_string(port);
  auto invalid = [] { return fail("invalid socket address syntax"); };
  std::string_view rest = text;
  ListenAddress out;
  std::string host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    out.v6 = true;
  } else {
    // A bare "::1" splits at its first colon, which leaves ":1:18765" as the port, and that fails
    // below.
    auto colon = rest.find(':');
    host = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  if (!rest.starts_with(':')) return invalid();
  rest.remove_prefix(1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() || value > 65535 ||
      rest.front() == '+') {
    return invalid();
  }
  unsigned char buf[16];
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), buf) != 1) return invalid();
  char canonical[INET6_ADDRSTRLEN];
  inet_ntop(out.v6 ? AF_INET6 : AF_INET, buf, canonical, sizeof canonical);
  out.ip = canonical;
  out.port = static_cast<std::uint16_t>(value);
  out.display = out.v6 ? "[" + out.ip + "]:" + std::to_string(value) : out.ip + ":" + std::to_string(value);
  return out;
}

}  // namespace ruk::http
