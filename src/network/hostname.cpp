#include "network/hostname.hpp"

#include <unistd.h>

#include <cstring>

#include "core/text/utf8.hpp"

namespace ruk {

std::string get_hostname(std::chrono::milliseconds limit) {
  auto ran = run_diagnostic({"hostname"}, limit);
  if (!ran || !ran->succeeded()) return "Unknown";
  return std::string(text::trim_unicode_whitespace(ran->out));
}

std::string system_host_name() {
  char name[256] = {};
  // A name that fills the buffer may come without its terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return "Unknown";
  return std::string(text::trim_unicode_whitespace(
      text::to_valid_utf8_lossy(std::string_view(name, ::strnlen(name, sizeof name)))));
}

}  // namespace ruk
