#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/json/writer.hpp"

namespace ruk {

// The configuration as the settings window sees it: compact JSON, every key.
std::string serialize_config_document(const PhotoServerConfig& config);
// The update section alone, compact.
std::string serialize_update_config(const UpdateConfig& update);
// The `port` member, written the same way wherever an answer reports the port
// (the network information endpoint and command, when they land).
void serialize_port_entry(json::Writer& writer, std::uint16_t port);

// Reads what the window sends back, by the file's rules for a parsed value.
json::Parsed<PhotoServerConfig> read_config_value(const nlohmann::json& value);
json::Parsed<UpdateConfig> read_update_config_value(const nlohmann::json& value);

}  // namespace ruk
