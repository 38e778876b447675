#include "commands/dispatch.hpp"

namespace ruk {

bool dispatch_settings_command(std::string_view name, CommandCall& /*call*/) {
  // No command name is shorter than 9 or longer than 26 bytes.
  if (name.size() < 9 || name.size() > 26) return false;
  return false;
}

}  // namespace ruk
