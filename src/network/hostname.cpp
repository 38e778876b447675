#include "network/hostname.hpp"

#include "core/text/utf8.hpp"

namespace ruk {

std::string get_hostname(std::chrono::milliseconds limit) {
  auto ran = run_diagnostic({"hostname"}, limit);
  if (!ran || !ran->succeeded()) return "Unknown";
  return std::string(text::trim_unicode_whitespace(ran->out));
}

}  // namespace ruk
