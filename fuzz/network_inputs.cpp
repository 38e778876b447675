// What reaches the network diagnostics from outside: a discovery datagram
// from anyone on the LAN, and a ping target from a client or the window.
//
// Input: the bytes, used as the datagram, as the ping target and as a ping
// output.
//
// Properties: a datagram counts as a request only when its text, trimmed, is
// "RUK-DISCOVER"; a target that is accepted is not empty, carries no white
// space at its ends, cannot be read as an option and holds no control
// character; a latency is read only from a text that holds "time" and "=".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "network/discovery.hpp"
#include "network/ping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (ruk::is_discovery_request(bytes.substr(0, 256))) {
    RUK_FUZZ_CHECK(bytes.find("RUK-DISCOVER") != std::string_view::npos);
    RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(bytes.substr(0, 256)));
  }

  std::string text = ruk::text::to_valid_utf8_lossy(bytes);
  if (auto target = ruk::usable_ping_target(text)) {
    RUK_FUZZ_CHECK(!target->empty());
    RUK_FUZZ_CHECK(target->front() != '-');
    RUK_FUZZ_CHECK(ruk::text::trim_unicode_whitespace(*target) == *target);
    for (unsigned char c : *target) RUK_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    RUK_FUZZ_CHECK(target->find("\xC2\x85") == std::string::npos);
  }

  if (ruk::parse_ping_latency(bytes)) {
    auto time = bytes.find("time");
    RUK_FUZZ_CHECK(time != std::string_view::npos);
    RUK_FUZZ_CHECK(bytes.find('=', time) != std::string_view::npos);
  }
  return 0;
}
