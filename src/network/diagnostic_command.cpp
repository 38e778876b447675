/*
 * Joins a command's two outputs into one text; the last trim removes the separating blank when
 * either is empty.
 */
#include "network/diagnostic_command.hpp"

#include "core/text/utf8.hpp"

namespace ruk {

std::string joined_outputs(const process::Captured& ran) {
  std::string joined = std::string(text::trim_unicode_whitespace(ran.out)) + " " +
                       std::string(text::trim_unicode_whitespace(ran.err));
  return std::string(text::trim_unicode_whitespace(joined));
}

}  // namespace ruk
