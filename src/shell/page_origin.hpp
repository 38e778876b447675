#pragma once

// Where the settings page lives: the program's own scheme, one host.

#include <string>
#include <string_view>

namespace ruk::shell {

inline constexpr const char* kPageScheme = "ruk-app";
inline constexpr std::string_view kPageOrigin = "ruk-app://app";

// The browser name the window answers WebKitWebDriver's sessions with.
inline constexpr const char* kAutomationBrowserName = "ruk-photo-server";

inline std::string page_url(std::string_view path) {
  return std::string(kPageOrigin) + std::string(path);
}

// A page of ours: our scheme and host, nothing else (no user part, no port).
inline bool is_page_url(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() &&
         uri[kPageOrigin.size()] == '/';
}

}  // namespace ruk::shell
