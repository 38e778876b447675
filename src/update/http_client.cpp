/*
 * Performs one GET over libcurl and streams the final answer's body into a sink supplied by the
 * caller. http_get sets up a handle, then loops once per hop; libcurl calls on_header and on_body
 * during curl_easy_perform, and both record their verdicts in a shared Exchange. A callback stops
 * a transfer by returning 0, so after a perform the loop reads Exchange::redirect and
 * Exchange::stop before libcurl's own result code. The target URL handle carries the address from
 * hop to hop, and a single deadline covers all hops.
 */
#include "update/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace ruk::update {

namespace {

// Counts redirects, not requests: ten redirects allow eleven requests, and the eleventh redirect
// is refused.
constexpr int kMaxRedirects = 10;

std::mutex trusted_mutex;
std::filesystem::path trusted_pem;

// Returns a copy made under the lock, so the caller can go on using the path after another thread
// has replaced it.
std::filesystem::path trusted_certificates() {
  std::lock_guard lock(trusted_mutex);
  return trusted_pem;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only the ASCII capitals of `line`, so `name` must be given in lower case: a line
// "Location: x" matches "location:", but a `name` of "Location:" would match nothing.
bool ieq_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange has seen so far; the callbacks fill it.
struct Exchange {
  CURL* curl = nullptr;
  BodySink* sink = nullptr;
  std::string url;

  std::string status_line;
  std::optional<std::string> location;
  std::string content_type;
  bool final_head = false;
  bool redirect = false;
  std::optional<HttpFailure> stop;
  HttpHead head;

  // Leaves final_head, head and stop alone: a followed redirect sets none of them, and an exchange
  // that has set one does not reach another hop.
  void next_hop(std::string hop_url) {
    url = std::move(hop_url);
    status_line.clear();
    location.reset();
    content_type.clear();
    redirect = false;
  }

  // Prefers the server's own wording: "HTTP/1.1 404 Not Found" gives "404 Not Found", and "HTTP/2
  // 404 " gives "404". The numeric status is used only when nothing follows the first blank.
  std::string status_text(long status) const {
    std::string_view line = trim_line(status_line);
    auto blank = line.find(' ');
    std::string_view code_and_reason =
        blank == std::string_view::npos ? std::string_view() : trim_line(line.substr(blank + 1));
    if (code_and_reason.empty()) return fmt::format("HTTP status {} for url ({})", status, url);
    return fmt::format("HTTP status {} for url ({})", code_and_reason, url);
  }
};

// The head of each answer ends with an empty line; only there is its status
// final, so that is where the exchange decides between following a redirect,
// refusing an error status and handing the body to the sink. Returning less
// than was given ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (ex->final_head) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    ex->status_line = std::string(line);
    // A new status line starts a new head, so fields of an interim answer must not leak into the
    // real one.
    ex->location.reset();
    ex->content_type.clear();
    return length;
  }
  if (trim_line(line).empty()) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;  // an interim answer; the real one follows
    // A redirect status without a Location falls through and counts as the final answer, its body
    // going to the sink.
    if (is_followed_redirect(status) && ex->location) {
      ex->redirect = true;
      return 0;
    }
    if (status >= 400 && status <= 599) {
      ex->stop = HttpFailure{HttpFailure::Stage::kRequest, ex->status_text(status)};
      return 0;
    }
    ex->final_head = true;
    ex->head = HttpHead{status, ex->content_type};
    if (auto begun = ex->sink->begin(ex->head); !begun) {
      ex->stop = HttpFailure{HttpFailure::Stage::kSink, begun.error()};
      return 0;
    }
    return length;
  }
  if (ieq_prefix(line, "location:")) {
    ex->location = std::string(trim_line(line.substr(9)));
  } else if (ieq_prefix(line, "content-type:")) {
    ex->content_type = std::string(trim_line(line.substr(13)));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  // Body data that arrives before a final head is reported as consumed but dropped, so the
  // transfer goes on.
  if (!ex->final_head || length == 0) return length;
  if (auto written = ex->sink->write({data, length}); !written) {
    ex->stop = HttpFailure{HttpFailure::Stage::kSink, written.error()};
    return 0;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

HttpFailure request_failure(std::string text) {
  return HttpFailure{HttpFailure::Stage::kRequest, std::move(text)};
}

}  // namespace

void testing::set_trusted_certificates(std::filesystem::path pem_file) {
  std::lock_guard lock(trusted_mutex);
  trusted_pem = std::move(pem_file);
}

std::expected<HttpHead, HttpFailure> http_get(const std::string& url,
                                              const HttpGetOptions& options, BodySink& sink) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpFailure{HttpFailure::Stage::kClient, "curl_easy_init failed"});
  Exchange ex;
  ex.curl = curl.get();
  ex.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};

  CURLcode set = CURLE_OK;
  // Keeps the first failure and skips the later calls, so a whole run of options needs just one
  // check of `set` afterwards.
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl.get(), option, value);
  };
  // No signal: the time-outs must not use SIGALRM in a threaded program.
  opt(CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer rather than a copy, so the buffer must outlive every perform on the
  // handle.
  opt(CURLOPT_ERRORBUFFER, error_text);
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one hop at a time, so that each target's
  // scheme is checked before anything is asked of it.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's CONNECT answer is not the server's answer.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &ex);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &ex);
  // libcurl copies string options, so `pem` may go out of scope right after the call.
  if (auto pem = trusted_certificates(); !pem.empty()) opt(CURLOPT_CAINFO, pem.c_str());
  if (set != CURLE_OK) {
    return std::unexpected(HttpFailure{HttpFailure::Stage::kClient, curl_easy_strerror(set)});
  }

  std::unique_ptr<CURLU, UrlDeleter> target(curl_url());
  if (!target) return std::unexpected(HttpFailure{HttpFailure::Stage::kClient, "curl_url failed"});
  if (auto rc = curl_url_set(target.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(request_failure(fmt::format("invalid URL ({}): {}", url, curl_url_strerror(rc))));
  }
  // Fixed once for all hops: with 30,000 ms in total and 12,000 ms spent on the first hop, the
  // second gets at most 18,000 ms.
  auto deadline = std::chrono::steady_clock::now() + options.total_timeout;
  for (int redirects = 0;; ++redirects) {
    auto scheme = url_part(target.get(), CURLUPART_SCHEME);
    auto address = url_part(target.get(), CURLUPART_URL);
    if (!scheme || !address) return std::unexpected(request_failure("invalid URL (" + url + ")"));
    if (*scheme != "http" && *scheme != "https") {
      return std::unexpected(request_failure(fmt::format("URL scheme is not allowed ({})", *address)));
    }
    ex.next_hop(*address);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0. That value must not reach
    // CURLOPT_TIMEOUT_MS, where 0 means no limit.
    if (left.count() <= 0) {
      return std::unexpected(request_failure(fmt::format(
          "operation timed out after {} milliseconds", options.total_timeout.count())));
    }
    error_text[0] = '\0';
    opt(CURLOPT_URL, address->c_str());
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (set != CURLE_OK) {
      return std::unexpected(HttpFailure{HttpFailure::Stage::kClient, curl_easy_strerror(set)});
    }
    CURLcode rc = curl_easy_perform(curl.get());
    // Comes before the look at `rc`, because the callback's return of 0 makes perform report a
    // write error for a redirect that is to be followed.
    if (ex.redirect) {
      if (redirects == kMaxRedirects) {
        return std::unexpected(request_failure(
            fmt::format("too many redirects (more than {}) at url ({})", kMaxRedirects, ex.url)));
      }
      bool was_https = *scheme == "https";
      // A relative Location is resolved against the address already held in `target`, so "/x"
      // keeps the current scheme and host.
      if (auto moved = curl_url_set(target.get(), CURLUPART_URL, ex.location->c_str(), 0);
          moved != CURLUE_OK) {
        return std::unexpected(request_failure(fmt::format(
            "invalid redirect location ({}) from url ({}): {}", *ex.location, ex.url,
            curl_url_strerror(moved))));
      }
      auto next_scheme = url_part(target.get(), CURLUPART_SCHEME);
      // An absent next scheme also compares unequal to "https" and is refused.
      if (options.keep_https && was_https && next_scheme != "https") {
        return std::unexpected(request_failure(
            fmt::format("redirect from https to a non-https url refused ({})", *ex.location)));
      }
      continue;
    }
    if (ex.stop) return std::unexpected(std::move(*ex.stop));
    if (rc != CURLE_OK) {
      std::string why = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc);
      // With the final head seen and no stop recorded, the sink has already accepted begin, so the
      // break came in the body.
      auto stage = ex.final_head ? HttpFailure::Stage::kBody : HttpFailure::Stage::kRequest;
      return std::unexpected(HttpFailure{stage, fmt::format("{} ({})", why, ex.url)});
    }
    if (!ex.final_head) return std::unexpected(request_failure("no answer from url (" + ex.url + ")"));
    return ex.head;
  }
}

}  // namespace ruk::update
