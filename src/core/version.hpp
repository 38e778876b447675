#pragma once

#include <string_view>

namespace ruk {

// The version the health answer, the application's identity, the discovery
// reply and the update status report.
inline constexpr std::string_view kServerVersion = "1.2.2";

}  // namespace ruk
