/*
 * Joins the configuration structs to the JSON reader and writer for use outside the configuration
 * file. The readers do not call normalize_config, so that step is left to the caller.
 */
#include "core/config_document.hpp"

namespace ruk {

std::string serialize_config_document(const PhotoServerConfig& config) {
  return json::to_compact(config);
}

std::string serialize_update_config(const UpdateConfig& update) { return json::to_compact(update); }

// Writes a key and its value only, so the writer must already be inside an open object.
void serialize_port_entry(json::Writer& writer, std::uint16_t port) {
  writer.key("port");
  writer.unsigned_integer(port);
}

json::Parsed<PhotoServerConfig> read_config_value(const nlohmann::json& value) {
  return json::read_value<PhotoServerConfig>(value);
}

json::Parsed<UpdateConfig> read_update_config_value(const nlohmann::json& value) {
  return json::read_value<UpdateConfig>(value);
}

}  // namespace ruk
