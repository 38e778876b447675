/*
 * Drives the program's web page through WebKitWebDriver, a child process spoken to in JSON over
 * loopback HTTP. One request function sends a command and either unwraps the answer's value or
 * throws, and the driver and its sessions are built on it. The driver waits for the program's
 * inspector port, starts the child and polls its status before a session can be opened. A session
 * keeps a pointer to its driver for the URL, so the driver must outlive it.
 */
#include "webdriver.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

#include "eventually.hpp"
#include "server_process.hpp"

// Declared outside the namespace, since inside it the name would mean another variable than the C
// library's.
extern char** environ;

namespace ruk::test {

namespace {

// Curl may deliver one answer in several pieces, so each is appended. Returning any other number
// than the bytes given would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Gathers six bits a character and emits a byte once eight are there. "TQ==" gives 19 and 16:
// after two characters the value is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is "M";
// the four bits left over are dropped. Padding and line breaks are skipped. Old bits may overflow
// out of `value`, as no more than its low 12 are read.
std::string base64_decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// Returns the "value" member of the answer. A failed transfer, an answer without that member and
// an error told by the driver all throw WebDriverError, so callers that poll need to catch only
// that type for them.
nlohmann::json webdriver_request(const std::string& method, const std::string& url,
                                 const nlohmann::json& body, std::chrono::seconds timeout) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw WebDriverError("curl_easy_init failed");
  std::string answer;
  std::string sent = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A proxy set in the environment would otherwise be asked for the loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  if (method == "POST") {
    // The protocol wants a JSON object with every POST, so a null body is sent as an empty one.
    if (sent.empty()) sent = "{}";
    // Curl keeps the pointer and does not copy the text, so `sent` must stay unchanged until the
    // transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  // Both are freed before the result is looked at, so the throws below leak nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw WebDriverError(method + " " + url + ": " + curl_easy_strerror(rc));
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and so fails the next test.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("value")) {
    throw WebDriverError(method + " " + url + ": unexpected answer " + answer);
  }
  const auto& value = parsed["value"];
  // The driver puts its errors inside "value" as well; they are recognised by the "error" member,
  // and the HTTP status is not looked at.
  if (value.is_object() && value.contains("error")) {
    throw WebDriverError(method + " " + url + ": " + value["error"].get<std::string>() + ": " +
                         value.value("message", std::string()));
  }
  return value;
}

WebDriver::WebDriver(std::uint16_t inspector_port) {
  // A driver that finds no program there hangs its first session request.
  if (!eventually([&] { return tcp_port_answers(inspector_port); }, std::chrono::seconds(30))) {
    throw WebDriverError("the program's inspector server did not come up");
  }
  port_ = free_port();
  // The arguments are named strings because the spawn call takes writable char pointers, which
  // must stay valid until it returns.
  std::string program = "WebKitWebDriver";
  std::string port_arg = "--port=" + std::to_string(port_);
  std::string target_arg = "--target=127.0.0.1:" + std::to_string(inspector_port);
  char* argv[] = {program.data(), port_arg.data(), target_arg.data(), nullptr};
  // The result is the error number itself, zero on success. The program is searched for on PATH
  // and inherits this process's environment.
  if (::posix_spawnp(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    throw WebDriverError("WebKitWebDriver could not be started");
  }
  bool ready = eventually(
      [&] {
        // Until the child listens, the connection is refused and the request throws; that counts
        // as not ready yet, as does a status without "ready".
        try {
          auto status = webdriver_request("GET", url("/status"), nullptr);
          return status.value("ready", false);
        } catch (const WebDriverError&) {
          return false;
        }
      },
      std::chrono::seconds(20));
  if (!ready) throw WebDriverError("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
  // The test matters: kill with -1 would signal every process this user may signal. The wait
  // afterwards reaps the child, so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// `path` has to begin with a slash, since none is put between it and the port.
std::string WebDriver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

WebDriverSession WebDriver::session() {
  // The program names itself to the driver; a session for any other
  // browser name would not match it.
  nlohmann::json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"browserName", "ruk-photo-server"}}}}}};
  std::string id;
  // The program's inspector server comes up shortly after its start.
  WebDriverError last("no attempt");
  bool opened = eventually(
      [&] {
        try {
          // A program that never offers automation keeps the request waiting.
          auto value = webdriver_request("POST", url("/session"), capabilities,
                                         std::chrono::seconds(20) * kSlowdown);
          id = value.at("sessionId").get<std::string>();
          return true;
        } catch (const WebDriverError& e) {
          // Keeps the newest failure, so that giving up reports the driver's own reason.
          last = e;
          return false;
        }
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250));
  if (!opened) throw last;
  return WebDriverSession(*this, id);
}

WebDriverSession::WebDriverSession(WebDriverSession&& other) noexcept
    : driver_(other.driver_), id_(std::move(other.id_)) {
  // A moved-from string may still hold text, so it is emptied explicitly; the empty id keeps the
  // other object's destructor from deleting the session that now belongs here.
  other.id_.clear();
}

WebDriverSession::~WebDriverSession() {
  if (id_.empty()) return;
  // An exception that left a destructor would end the test process.
  try {
    webdriver_request("DELETE", driver_->url("/session/" + id_), nullptr);
  } catch (const WebDriverError&) {
    // The program may be gone already.
  }
}

// `path` is what follows the session's id: "/url" becomes "/session/<id>/url".
nlohmann::json WebDriverSession::command(const std::string& method, const std::string& path,
                                         const nlohmann::json& body) {
  return webdriver_request(method, driver_->url("/session/" + id_ + path), body);
}

// The script is the body of a function: it needs a `return` to give a value, and finds `args` in
// `arguments`.
nlohmann::json WebDriverSession::execute(const std::string& script, nlohmann::json args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
}

// The driver adds a callback as the last of `arguments`. The command ends when the script calls
// it, and what it is called with is the result.
nlohmann::json WebDriverSession::execute_async(const std::string& script, nlohmann::json args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", std::move(args)}});
}

std::string WebDriverSession::current_url() { return command("GET", "/url").get<std::string>(); }

std::string WebDriverSession::title() { return command("GET", "/title").get<std::string>(); }

nlohmann::json WebDriverSession::window_rect() { return command("GET", "/window/rect"); }

std::string WebDriverSession::screenshot_png() {
  // The page is painted by the processor, where the driver's screenshot
  // waits for the page's next paint, and a page that changes nothing paints
  // nothing: one pixel in a corner changes its shade (by 1/255) every frame
  // meanwhile. Two frames first: the first screenshot after a change can
  // miss it.
  execute_async(
      "const done = arguments[arguments.length - 1];"
      "const dot = document.createElement('div');"
      "dot.id = 'screenshot-repaint';"
      "dot.style.cssText = 'position:fixed;left:0;bottom:0;width:1px;height:1px;"
      "pointer-events:none;z-index:99999';"
      "document.body.appendChild(dot);"
      "let odd = false;"
      "(function tick() {"
      "  if (!dot.isConnected) return;"
      "  odd = !odd;"
      "  dot.style.background = odd ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0)';"
      "  requestAnimationFrame(tick);"
      "})();"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  std::string png = base64_decode(command("GET", "/screenshot").get<std::string>());
  // Taking the element out also ends its repainting, because the next frame finds it no longer
  // connected. The id must match the one set in the script above.
  execute("document.getElementById('screenshot-repaint')?.remove();");
  return png;
}

void WebDriverSession::wait_for_page(std::chrono::milliseconds deadline) {
  // A complete document is not enough, as the page's content is put into "app" by script: the
  // element must also have a child.
  bool loaded = eventually(
      [&] {
        return execute("return document.readyState === 'complete' && "
                       "document.getElementById('app') !== null && "
                       "document.getElementById('app').childElementCount > 0;") == true;
      },
      deadline, std::chrono::milliseconds(100));
  if (!loaded) throw WebDriverError("the page did not load");
  // Two animation frames: the first screenshot after a load can be blank.
  // A hidden page draws none.
  execute_async(
      "const done = arguments[arguments.length - 1];"
      "if (document.visibilityState !== 'visible') { done(true); return; }"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

}  // namespace ruk::test
