#pragma once

#include <cstdint>
#include <string_view>

namespace ruk {

// A form's shoot round: decimal digits with an optional "+", at most
// 4294967295; anything else is 1.
std::uint32_t parse_shoot_round(std::string_view text);
// A form's JPEG quality: decimal 0 to 255 with an optional "+"; anything else
// is the fallback.
std::uint8_t parse_quality(std::string_view text, std::uint8_t fallback);

}  // namespace ruk
