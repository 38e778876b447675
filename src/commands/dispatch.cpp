#include "commands/dispatch.hpp"

namespace ruk {

bool dispatch_settings_command(std::string_view /*name*/, CommandCall& /*call*/) {
  // No settings command is served yet, so the shell answers every name as unknown.
  return false;
}

}  // namespace ruk
