#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ruk::http {

struct ListenAddress {
  std::string ip;        // the address alone, as the socket layer takes it
  std::uint16_t port = 0;
  bool v6 = false;
  std::string display;   // "0.0.0.0:18765", "[::]:18765"
};

// Reads "<bindHost>:<port>" as a socket address: an IPv4 address and port, or
// an IPv6 address in square brackets and port. Host names, blanks and bare
// IPv6 addresses fail with "invalid socket address syntax".
Result<ListenAddress> parse_listen_address(std::string_view bind_host, std::uint16_t port);

}  // namespace ruk::http
