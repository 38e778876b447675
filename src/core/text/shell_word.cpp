/*
 * Wraps text in single quotes, closing and reopening them around each quote inside: a'b becomes
 * 'a'\''b'.
 */
#include "core/text/shell_word.hpp"

namespace ruk::text {

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace ruk::text
