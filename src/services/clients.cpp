/*
 * Keeps an in-memory registry of the programs that call the server, keyed by the id a client sends
 * or, without one, by "ip:" and its address. Requests enter through `track_client` and
 * `register_client`, which create or refresh a record; a background sweep marks silent records
 * offline, and `list_clients` turns what is left into the sorted answer. All of them share the
 * registry's mutex, which also guards the log budget. Log lines are decided under that mutex but
 * written after its release, so a slow disk does not hold up other requests there.
 */
#include "services/clients.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "http/answers.hpp"
#include "http/percent.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

bool is_anonymous_key(std::string_view key) { return key.starts_with("ip:"); }

// A text a client sent, as the registry keeps it: every client could
// otherwise make the registry, the client list and the log lines as large as
// its headers.
std::string client_text(std::string_view text) {
  return std::string(text::cut_at_character(text, kMaxClientTextBytes));
}

// Makes room for one more record: the client offline the longest goes first,
// else (every client online) the one silent the longest.
void drop_one_record(std::unordered_map<std::string, ClientRecord>& records) {
  auto victim = records.end();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (victim == records.end()) {
      victim = it;
      continue;
    }
    const ClientRecord& a = it->second;
    const ClientRecord& b = victim->second;
    // Offline goes before online whatever the times; `lastSeen` decides only between two records
    // in the same state.
    if (a.online != b.online ? !a.online : a.lastSeen < b.lastSeen) victim = it;
  }
  if (victim != records.end()) records.erase(victim);
}

void write_service_lines(const PhotoServerState& state, const std::vector<std::string>& lines) {
  for (const auto& line : lines) (void)append_log(state.data_dir, "service", line);
}

}  // namespace

std::string caller_ip_text(std::string_view peer_ip) {
  if (peer_ip.starts_with("::ffff:")) peer_ip.remove_prefix(7);
  return std::string(peer_ip);
}

std::string header_text(const http::Headers& headers, std::string_view name) {
  std::optional<std::string_view> value = headers.visible(name);
  if (!value) return "";
  return std::string(text::trim_blanks(*value));
}

std::string percent_decode_text(std::string_view text) {
  // The repair has to follow the decoding: "%FF" is plain ASCII before it and an invalid byte
  // after it.
  return text::to_valid_utf8_lossy(http::percent_decode_bytes(text));
}

std::string client_display_name(std::string_view client_id, std::string_view client_name) {
  if (!client_name.empty()) return std::string(client_name);
  if (client_id.starts_with("ip:")) return "未命名客户端";
  return std::string(client_id);
}

Registration register_client(const PhotoServerState& state, const http::Headers& headers,
                             const std::string& ip_text, const std::string& path) {
  std::string client_id = client_text(percent_decode_text(header_text(headers, "x-client-id")));
  std::string client_name = client_text(percent_decode_text(header_text(headers, "x-client-name")));
  std::string user_name = client_text(percent_decode_text(header_text(headers, "x-client-user")));
  std::string version = client_text(header_text(headers, "x-client-version"));
  std::string key = client_id.empty() ? "ip:" + ip_text : client_id;
  // A request target may carry any byte above 0x7F, and the client list is
  // JSON: one such path must not make the list unreadable for every client.
  std::string last_path = client_text(text::to_valid_utf8_lossy(path));
  TimePoint now = clock_now();

  std::vector<std::string> lines;
  Registration result{key, "", ip_text};
  {
    std::lock_guard lock(state.clients->mutex);
    auto& records = state.clients->records;
    if (!is_anonymous_key(key)) {
      // Once a caller at this address gives an id, the anonymous record there is dropped, or the
      // same machine could be listed twice.
      std::erase_if(records, [&](const auto& entry) {
        return is_anonymous_key(entry.first) && entry.second.ip == ip_text;
      });
    } else {
      bool named_here = std::any_of(records.begin(), records.end(), [&](const auto& entry) {
        return !is_anonymous_key(entry.first) && entry.second.ip == ip_text;
      });
      // An address with a named client gets no anonymous record. The answer then carries an empty
      // name, and the named record's `lastSeen` stays as it was.
      if (named_here) return result;
    }
    auto it = records.find(key);
    if (it != records.end()) {
      ClientRecord& r = it->second;
      r.ip = ip_text;
      // An empty text leaves the stored one alone, so a request without these headers does not
      // wipe what an earlier one told.
      if (!client_name.empty()) r.clientName = client_name;
      if (!user_name.empty()) r.userName = user_name;
      if (!version.empty()) r.version = version;
      r.lastSeen = now;
      r.lastPath = last_path;
      if (!r.online) {
        r.online = true;
        lines.push_back("客户端重新连接: " + client_display_name(r.clientId, r.clientName) + " (" +
                        ip_text + ")");
      }
      result.client_name = r.clientName;
    } else {
      ClientRecord r;
      r.clientId = key;
      r.clientName = client_name;
      r.userName = user_name;
      r.ip = ip_text;
      r.version = version;
      r.lastPath = last_path;
      r.firstSeen = now;
      r.lastSeen = now;
      r.online = true;
      // Done before the insert and only for a new key: at 1024 records one goes and the new one
      // makes 1024 again.
      if (records.size() >= kMaxClients) drop_one_record(records);
      records.emplace(key, r);
      lines.push_back("客户端开始连接... -> (" + ip_text + ")");
      lines.push_back("客户端连接OK -> " + client_display_name(key, client_name) + " (" + ip_text +
                      ")");
      result.client_name = client_name;
    }
    // The two lines of a new client stand or fall together: with 1 token left neither is written.
    // The record has changed either way.
    lines = state.clients->log_budget.admit(std::move(lines), now);
  }
  write_service_lines(state, lines);
  return result;
}

void track_client(const PhotoServerState& state, const http::Request& request) {
  const std::string& path = request.path;
  // Requests for these paths do not refresh `lastSeen` here, so a client that only polls them
  // still goes offline.
  if (path == "/api/logs" || path == "/api/transfers" || path == "/api/clients") return;
  (void)register_client(state, request.headers, caller_ip_text(request.peer_ip), path);
}

void sweep_offline_clients_once(const PhotoServerState& state, TimePoint now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state.clients->mutex);
    for (auto& [key, r] : state.clients->records) {
      if (!r.online) continue;
      auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - r.lastSeen).count();
      // The silence is cut to whole seconds: 60.9 counts as 60 and stays online, 61 goes offline.
      if (silent > 60) {
        r.online = false;
        // Each disconnection is an event of its own for the budget, so one pass may write some and
        // only count the rest.
        for (auto& line : state.clients->log_budget.admit(
                 {"客户端已断开: " + client_display_name(r.clientId, r.clientName) + " (" + r.ip + ")"},
                 now)) {
          lines.push_back(std::move(line));
        }
      }
    }
    // A burst of new clients that has ended has its count told here.
    if (lines.empty()) {
      if (auto count = state.clients->log_budget.overdue_count(now)) lines.push_back(std::move(*count));
    }
  }
  write_service_lines(state, lines);
}

void start_offline_sweep(const PhotoServerState& state) {
  // The thread is detached and outlives this call, so it holds a copy of the state and not a
  // reference to the caller's.
  std::thread([state] {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      // Each deadline is counted from the one before, not from the end of the pass, so the time a
      // pass takes does not add up. The steady clock keeps changes of the system time out of it.
      next += std::chrono::seconds(15);
      std::this_thread::sleep_until(next);
      sweep_offline_clients_once(state, clock_now());
    }
  }).detach();
}

ClientView to_client_view(const ClientRecord& record) {
  ClientView v;
  v.clientId = record.clientId;
  v.clientName = record.clientName;
  v.userName = record.userName;
  v.ip = record.ip;
  v.version = record.version;
  v.online = record.online;
  v.firstSeen = format_local_time(record.firstSeen, "%Y-%m-%d %H:%M:%S");
  v.lastSeen = format_local_time(record.lastSeen, "%Y-%m-%d %H:%M:%S");
  v.lastPath = record.lastPath;
  return v;
}

std::vector<ClientView> list_clients(const PhotoServerState& state) {
  // The records are copied under the lock and made into views after it, the
  // same list: the tracking layer of every request waits for this lock on a
  // connection's thread, and the times of a full registry take milliseconds
  // to write.
  std::vector<ClientRecord> listed;
  {
    std::lock_guard lock(state.clients->mutex);
    const auto& records = state.clients->records;
    // Named addresses are gathered in a pass of their own because the map has no order: an
    // anonymous record may come up before the named one that hides it.
    std::unordered_set<std::string> named_ips;
    for (const auto& [key, r] : records) {
      if (!is_anonymous_key(key)) named_ips.insert(r.ip);
    }
    listed.reserve(records.size());
    for (const auto& [key, r] : records) {
      if (is_anonymous_key(key) && named_ips.contains(r.ip)) continue;
      listed.push_back(r);
    }
  }
  std::vector<ClientView> views;
  views.reserve(listed.size());
  for (const ClientRecord& r : listed) views.push_back(to_client_view(r));
  std::stable_sort(views.begin(), views.end(), [](const ClientView& a, const ClientView& b) {
    if (a.online != b.online) return a.online;
    // These are texts, but they run from year to second at fixed width, so the greater text is the
    // later local time. Clients seen in the same second keep the order they were copied in.
    return a.lastSeen > b.lastSeen;
  });
  return views;
}

http::Response handle_clients(const PhotoServerState& state, const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(list_clients(state));
}

}  // namespace ruk
