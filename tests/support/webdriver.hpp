#pragma once

// A small WebDriver client over libcurl for driving the program's window
// through WebKitWebDriver (package webkit2gtk-driver). The program runs with
// `--automation` and WEBKIT_INSPECTOR_SERVER set (desktop_program.hpp starts
// it so); the driver is started here, on a free port, and attaches to it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace ruk::test {

// A WebDriver command that failed: the driver's error and message.
struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WebDriverSession;

class WebDriver {
 public:
  // Starts WebKitWebDriver attached to the program whose inspector server
  // listens on `inspector_port` (127.0.0.1).
  explicit WebDriver(std::uint16_t inspector_port);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session on the program's window; throws WebDriverError.
  WebDriverSession session();

  std::string url(const std::string& path) const;

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class WebDriverSession {
 public:
  WebDriverSession(const WebDriver& driver, std::string id) : driver_(&driver), id_(std::move(id)) {}
  WebDriverSession(WebDriverSession&& other) noexcept;
  ~WebDriverSession();

  const std::string& id() const { return id_; }

  // Runs `script` as a function body with `args`; its return value.
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The same for a script that ends by calling its last argument.
  nlohmann::json execute_async(const std::string& script,
                               nlohmann::json args = nlohmann::json::array());
  std::string current_url();
  std::string title();
  // x, y, width, height of the window.
  nlohmann::json window_rect();
  // The page as it is shown, as PNG bytes.
  std::string screenshot_png();
  // Waits until the page has loaded and drawn twice (a screenshot taken
  // earlier can be blank).
  void wait_for_page(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Any WebDriver command of this session: its "value".
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

 private:
  const WebDriver* driver_;
  std::string id_;
};

// One HTTP exchange with a WebDriver endpoint: the answer's "value", or
// WebDriverError for an error answer.
nlohmann::json webdriver_request(const std::string& method, const std::string& url,
                                 const nlohmann::json& body,
                                 std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace ruk::test
