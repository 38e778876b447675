/*
 * Makes random UUIDs with libuuid and checks text for the same lower-case form.
 */
#include "core/ids.hpp"

#include <uuid/uuid.h>

namespace ruk {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the closing zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The groups of 8, 4, 4 and 4 digits each end in a dash. The version digit is not checked.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ruk
