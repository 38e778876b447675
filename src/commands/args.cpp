#include "commands/args.hpp"

namespace ruk::commands {

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  // Anything but an object carries no arguments at all.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string CommandArgs::refusal(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace ruk::commands
