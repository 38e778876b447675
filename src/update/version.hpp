#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruk::update {

// The key under which the update document lists the package made for this
// system. Packages for other systems would not run here, so this is the only
// entry the check ever looks up or names in its messages.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// The numeric parts of a version text: pieces between dots, trimmed, that are
// an optional "+" and decimal digits fitting 64 bits; every other piece is
// passed over.
std::vector<std::uint64_t> parse_version_parts(std::string_view version);

// The order of `current` relative to `latest`; an update is due exactly when
// it is less. Missing parts count as 0.
std::strong_ordering compare_versions(std::string_view current, std::string_view latest);

// Why a version text cannot name the package's folder, or nothing when it
// can. It becomes one path component and part of log lines, so it must not be
// empty, "." or "..", and must hold no "/" and no control character.
std::optional<std::string> version_component_refusal(std::string_view version);

}  // namespace ruk::update
