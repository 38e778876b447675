#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/state.hpp"
#include "http/message.hpp"
#include "services/client_log_budget.hpp"

namespace ruk {

// One client application known to the server since it started.
struct ClientRecord {
  std::string clientId;
  std::string clientName;
  std::string userName;
  std::string ip;
  std::string version;
  std::string lastPath;
  TimePoint firstSeen;
  TimePoint lastSeen;
  bool online = true;
};

// Texts a client sends (id, name, user, version, path) are kept and logged
// cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMaxClientTextBytes = 256;
// Records the registry keeps at most; a new client beyond them pushes out the
// one offline the longest.
inline constexpr std::size_t kMaxClients = 1024;

struct ClientRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, ClientRecord> records;
  // The registry's lines in the "service" log, decided under the mutex.
  ClientLogBudget log_budget;
};

// One entry of the client list.
struct ClientView {
  std::string clientId;
  std::string clientName;
  std::string userName;
  std::string ip;
  std::string version;
  bool online = false;
  std::string firstSeen;
  std::string lastSeen;
  std::string lastPath;
};

struct Registration {
  std::string client_key;
  std::string client_name;
  std::string ip;
};

// The caller's IP text: the peer address without a leading "::ffff:".
std::string caller_ip_text(std::string_view peer_ip);

// The usable text of the first value of a header: visible ASCII and tabs only,
// blanks and tabs trimmed; "" otherwise.
std::string header_text(const http::Headers& headers, std::string_view name);
// "%XX" decoded, then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode_text(std::string_view text);
// The name log lines show for a client.
std::string client_display_name(std::string_view client_id, std::string_view client_name);

// Registers the caller of a request; never fails.
Registration register_client(const PhotoServerState& state, const http::Headers& headers,
                             const std::string& ip_text, const std::string& path);

// The client-tracking layer's work for one request (the three monitoring
// paths aside); the router is given it as its hook.
void track_client(const PhotoServerState& state, const http::Request& request);

// One pass of the offline sweep at `now`.
void sweep_offline_clients_once(const PhotoServerState& state, TimePoint now);
// Runs the sweep every 15 seconds on a thread of its own, for ever.
void start_offline_sweep(const PhotoServerState& state);

std::vector<ClientView> list_clients(const PhotoServerState& state);
ClientView to_client_view(const ClientRecord& record);

http::Response handle_clients(const PhotoServerState& state, const http::Request& request);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<ClientView> {
  static constexpr std::string_view name = "ClientView";
  static constexpr auto fields = std::make_tuple(
      field("clientId", &ClientView::clientId), field("clientName", &ClientView::clientName),
      field("userName", &ClientView::userName), field("ip", &ClientView::ip),
      field("version", &ClientView::version), field("online", &ClientView::online),
      field("firstSeen", &ClientView::firstSeen), field("lastSeen", &ClientView::lastSeen),
      field("lastPath", &ClientView::lastPath));
};

}  // namespace ruk::json
