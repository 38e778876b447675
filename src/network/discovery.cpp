/*
 * Answers UDP discovery requests in a loop that takes one datagram at a time: receive, admit,
 * compare the text, build the reply, send it to the source address. Admission comes before the
 * text is even decoded, so a flood costs little more than the receive calls. The socket, the
 * buffer and the admission table belong to the loop's thread alone and have no lock, while the
 * configured port is shared with other code and is read through Guarded.
 */
#include "network/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "core/fs.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"

namespace ruk {

namespace {

constexpr std::string_view kRequest = "RUK-DISCOVER";
// Longer datagrams are cut by the system and judged by these bytes alone.
constexpr std::size_t kReceiveBuffer = 256;
// What the socket may queue: a burst of thousands of small datagrams (the
// system counts each at a kilobyte or more) waits there to be dropped
// cheaply, instead of the system dropping the real requests that follow it.
// The system caps it at its own maximum.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
// Sources with a bucket that is not full, beyond which the table is swept.
constexpr std::size_t kSourceTable = 1024;

void log_service(const std::filesystem::path& data_dir, const std::string& line) {
  (void)append_log(data_dir, "service", line);
}

}  // namespace

// The whole text must match, case included: "RUK-DISCOVER" with a trailing newline passes,
// "RUK-DISCOVER 1" and "ruk-discover" do not.
bool is_discovery_request(std::string_view datagram) {
  std::string decoded = text::to_valid_utf8_lossy(datagram);
  return text::trim_unicode_whitespace(decoded) == kRequest;
}

namespace {

// Shared by both ways of building a reply, which differ in where the name comes from: a lookup
// with a time limit, or a function the caller supplies.
DiscoveryReply reply_of(std::string hostname, std::uint16_t port,
                        const InterfaceSource& interfaces) {
  DiscoveryReply reply;
  reply.hostname = std::move(hostname);
  for (auto& a : offered_ipv4_addresses(interfaces)) reply.ips.push_back({a.ip, a.name});
  reply.port = port;
  reply.version = std::string(kServerVersion);
  return reply;
}

}  // namespace

DiscoveryReply build_discovery_reply(std::uint16_t port, const InterfaceSource& interfaces,
                                     std::chrono::milliseconds hostname_limit) {
  return reply_of(get_hostname(hostname_limit), port, interfaces);
}

std::optional<std::string> answer_discovery_datagram(
    std::string_view datagram, const std::function<std::uint16_t()>& configured_port,
    const InterfaceSource& interfaces, const std::function<std::string()>& hostname) {
  if (!is_discovery_request(datagram)) return std::nullopt;
  std::uint16_t port = configured_port();
  return json::to_compact(reply_of(hostname(), port, interfaces));
}

// For 5 per second with a burst of 5, the interval is 200 ms and the slack 4 * 200 = 800 ms. Zeros
// are raised to 1, since a rate of 0 would divide by zero and a burst of 0 would wrap round when 1
// is subtracted.
DiscoveryAdmission::Bucket DiscoveryAdmission::bucket_of(DiscoveryRates::Rate rate) {
  auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                  std::max<std::uint32_t>(rate.per_second, 1);
  return Bucket{interval, interval * (std::max<std::uint32_t>(rate.burst, 1) - 1)};
}

// With those numbers, five datagrams at once put `full_at` 1000 ms ahead, which is over the slack
// of 800 ms, so a sixth is refused. It fits 200 ms later, when the distance has shrunk to 800 ms.
bool DiscoveryAdmission::fits(const Bucket& b, Clock::time_point full_at, Clock::time_point now) {
  return full_at <= now || full_at - now <= b.slack;
}

// Counting from `now` once the bucket is full keeps a long silence from being saved up as more
// than one burst.
DiscoveryAdmission::Clock::time_point DiscoveryAdmission::take(const Bucket& b,
                                                              Clock::time_point full_at,
                                                              Clock::time_point now) {
  return std::max(full_at, now) + b.interval;
}

DiscoveryAdmission::DiscoveryAdmission(DiscoveryRates rates)
    : per_source_(bucket_of(rates.per_source)), overall_(bucket_of(rates.overall)) {}

// Both buckets are checked before either is charged, so a refused datagram changes neither. A
// source that keeps sending too fast still gets its steady rate, and its excess takes nothing from
// the overall bound.
bool DiscoveryAdmission::admit(std::uint32_t source, Clock::time_point now) {
  // The overall bound first: a burst from ever new addresses is dropped here
  // without a look at the table.
  if (!fits(overall_, overall_full_at_, now)) return false;
  auto found = sources_.find(source);
  if (found != sources_.end()) {
    if (!fits(per_source_, found->second, now)) return false;
    found->second = take(per_source_, found->second, now);
  } else {
    if (sources_.size() >= kSourceTable) {
      // An entry whose time has passed stands for a full bucket, the same as no entry, so erasing
      // it forgets nothing. If the table is still at its limit, new sources are refused while
      // known ones go on. The default rates stay below that: a bucket is full again within 1 s of
      // its last datagram, and at most about 200 + 200 are admitted in that time.
      std::erase_if(sources_, [now](const auto& entry) { return entry.second <= now; });
      if (sources_.size() >= kSourceTable) return false;
    }
    // A new source starts with a full bucket and is charged for this datagram, so it is full again
    // one interval from now.
    sources_.emplace(source, take(per_source_, now, now));
  }
  overall_full_at_ = take(overall_, overall_full_at_, now);
  return true;
}

void run_discovery_service(std::filesystem::path data_dir,
                           std::shared_ptr<Guarded<PhotoServerConfig>> config,
                           DiscoveryOptions options) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_service(data_dir, "UDP 发现服务绑定失败: " + fs::os_error_text(errno));
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno before the message is made.
    int err = errno;
    ::close(fd);
    log_service(data_dir, "UDP 发现服务绑定失败: " + fs::os_error_text(err));
    return;
  }
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    ::close(fd);
    return;
  }
  // Makes recvfrom() give up after 3 s without a datagram. Otherwise a stop request would go
  // unseen for as long as the network stays quiet.
  timeval timeout{};
  timeout.tv_sec = 3;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof kSocketReceiveBuffer);
  log_service(data_dir, "UDP 发现服务启动: 0.0.0.0:" + std::to_string(options.port));

  char buf[kReceiveBuffer];
  DiscoveryAdmission admission(options.rates);
  while (!options.stop.stop_requested()) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t got =
        ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      // A timeout or a signal is no failure; the loop goes straight back to the stop check.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) {
        continue;
      }
      // Another error may last, and without the pause the loop would spin on it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!admission.admit(from.sin_addr.s_addr, DiscoveryAdmission::Clock::now())) continue;
    // The view covers just the bytes received, with no terminator, and is done with before the
    // next receive overwrites the buffer. An empty datagram gives an empty view and gets no reply.
    auto reply = answer_discovery_datagram(
        std::string_view(buf, static_cast<std::size_t>(got)),
        [&] { return config->with([](const PhotoServerConfig& c) { return c.port; }); },
        options.interfaces, options.hostname);
    if (!reply) continue;
    (void)::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
  }
  ::close(fd);
}

// The arguments are moved into the thread, which then owns them, so the caller need not keep
// anything alive except through the shared config. `options.stop` stays a default token, which
// never reports a stop.
void start_discovery_thread(std::filesystem::path data_dir,
                            std::shared_ptr<Guarded<PhotoServerConfig>> config,
                            std::uint16_t port) {
  DiscoveryOptions options;
  options.port = port;
  std::thread(run_discovery_service, std::move(data_dir), std::move(config), std::move(options))
      .detach();
}

std::uint16_t discovery_port_from_environment() {
  const char* value = std::getenv("RUK_DISCOVERY_PORT");
  if (value == nullptr) return kDiscoveryPort;
  std::string_view text(value);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // A value that is not wholly a port number falls back to the default: "70000" is out of range,
  // "8080x" leaves a character over, an empty value or "+8080" does not parse, and 0 is excluded
  // by itself.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return kDiscoveryPort;
  return port;
}

}  // namespace ruk
