/*
 * Exercises the bearer token check, the registry of clients with its rate-limited log, and the
 * transfer history, all by direct calls without a running server. Tests build a state, call the
 * service functions on it and read the outcome from the returned value, the shared records, the
 * log or the history file. The registry fixture replaces the clock with its own now, so time
 * passes only when a test moves that value or hands a later time to the sweep. Order matters in
 * the log checks, since earlier registrations have already used up part of the line budget.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/logs.hpp"
#include "core/text/utf8.hpp"
#include "services/access.hpp"
#include "services/clients.hpp"
#include "services/transfers.hpp"

namespace ruk {
namespace {

// Adds the pairs one by one in the order given and keeps repeated names, which the
// duplicate-header cases depend on.
http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (const auto& [n, v] : list) h.add(n, v);
  return h;
}

// check_access_token returns the refusal to send, or nothing when the caller is admitted.
// EXPECT_FALSE on its result therefore means "let in" and EXPECT_TRUE means "refused".
TEST(AccessCheck, AdmitsOnlyTheExactBearerToken) {
  auto state = build_state("/tmp", PhotoServerConfig{}, {});
  EXPECT_FALSE(check_access_token(state, headers({})));
  EXPECT_FALSE(check_access_token(state, headers({{"authorization", "anything"}})));

  // The configured token is trimmed before comparing, the ideographic space U+3000 included, so
  // the effective token is s3cret. The header gets no such leniency: a doubled or trailing space
  // is refused.
  state.config->with([](PhotoServerConfig& c) { c.accessToken = "\u3000 s3cret  "; });
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    bool admitted;
  };
  // With repeated headers the first one decides, so a right token behind a wrong one does not
  // help. The header name matches in either case, while the word Bearer must be spelled exactly.
  const Case cases[] = {
      {{{"Authorization", "Bearer s3cret"}}, true},
      {{{"authorization", "Bearer s3cret"}, {"authorization", "Bearer wrong"}}, true},
      {{{"authorization", "Bearer wrong"}, {"authorization", "Bearer s3cret"}}, false},
      {{}, false},
      {{{"authorization", "bearer s3cret"}}, false},
      {{{"authorization", "Bearers3cret"}}, false},
      {{{"authorization", "Bearer  s3cret"}}, false},
      {{{"authorization", "Bearer s3cret "}}, false},
      {{{"authorization", "Bearer s3cre"}}, false},
      {{{"authorization", "Basic s3cret"}}, false},
      {{{"authorization", "s3cret"}}, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [n, v] : c.h) h.add(n, v);
    auto refused = check_access_token(state, h);
    EXPECT_EQ(!refused, c.admitted) << (c.h.empty() ? "" : c.h[0].second);
    if (refused) {
      EXPECT_EQ(refused->status, 401u);
      EXPECT_EQ(refused->body, "Invalid access token");
      EXPECT_TRUE(refused->headers.empty());
    }
  }
  // A token with characters outside ASCII is refused even though the header carries the same text.
  state.config->with([](PhotoServerConfig& c) { c.accessToken = "令牌"; });
  EXPECT_TRUE(check_access_token(state, headers({{"authorization", "Bearer 令牌"}})));
}

// Each check sees the token that the last change left, whichever state and
// whichever thread made it: nothing a thread kept from another state or an
// earlier configuration answers for it.
TEST(AccessCheck, EveryCheckSeesTheLatestTokenOfItsOwnState) {
  auto first = build_state("/tmp", PhotoServerConfig{}, {});
  auto second = build_state("/tmp", PhotoServerConfig{}, {});
  first.config->with([](PhotoServerConfig& c) { c.accessToken = "one"; });
  second.config->with([](PhotoServerConfig& c) { c.accessToken = "two"; });
  // The two states are asked in turn, twice, with each other's token as the wrong one. An answer
  // remembered from the other state would flip one of these results.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(check_access_token(first, headers({{"authorization", "Bearer one"}})));
    EXPECT_TRUE(check_access_token(first, headers({{"authorization", "Bearer two"}})));
    EXPECT_FALSE(check_access_token(second, headers({{"authorization", "Bearer two"}})));
    EXPECT_TRUE(check_access_token(second, headers({{"authorization", "Bearer one"}})));
  }
  // join() makes sure the other thread's change is finished before this thread checks again.
  std::thread([&] {
    first.config->with([](PhotoServerConfig& c) { c.accessToken = "three"; });
  }).join();
  EXPECT_TRUE(check_access_token(first, headers({{"authorization", "Bearer one"}})));
  EXPECT_FALSE(check_access_token(first, headers({{"authorization", "Bearer three"}})));
  first.config->with([](PhotoServerConfig& c) { c.accessToken = ""; });
  EXPECT_FALSE(check_access_token(first, headers({})));
  EXPECT_TRUE(check_access_token(second, headers({})));
}

// Registers clients under a clock the test controls. The clock callback captures this, so TearDown
// has to remove it before the fixture is destroyed.
class ClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = build_state(tmp.path(), PhotoServerConfig{}, {});
    testing::set_clock([this] { return now; });
  }
  void TearDown() override { testing::set_clock(nullptr); }
  std::vector<std::string> service_log() {
    std::vector<std::string> lines;
    // The limit of 5000 is far above what these tests log, so the sizes they compare are not cut
    // short by the reader.
    for (const auto& item : read_server_logs(tmp.path(), std::nullopt, std::string("service"), 5000).items) {
      lines.push_back(item.message);
    }
    return lines;
  }
  test::TempDir tmp;
  PhotoServerState state;
  TimePoint now = std::chrono::system_clock::now();
};

// A caller without an id is keyed by its address. Once a named client registers from that address
// it takes the anonymous record's place, so the registry stays at one entry.
TEST_F(ClientRegistryTest, AnonymousThenNamedThenAnonymousAgain) {
  auto first = register_client(state, headers({}), "192.168.1.20", "/api/health");
  EXPECT_EQ(first.client_key, "ip:192.168.1.20");
  EXPECT_EQ(service_log(), (std::vector<std::string>{"客户端开始连接... -> (192.168.1.20)",
                                                     "客户端连接OK -> 未命名客户端 (192.168.1.20)"}));

  auto named = register_client(
      state, headers({{"x-client-id", "A1"}, {"x-client-name", "%E5%BC%A0%E4%B8%89"},
                      {"x-client-version", "2.0%201"}}),
      "192.168.1.20", "/api/photos/upload");
  EXPECT_EQ(named.client_key, "A1");
  EXPECT_EQ(named.client_name, "张三");
  EXPECT_EQ(state.clients->records.size(), 1u);
  // Only the name is percent-decoded; the version is stored as it was sent.
  EXPECT_EQ(state.clients->records.at("A1").version, "2.0%201");
  EXPECT_EQ(service_log().back(), "客户端连接OK -> 张三 (192.168.1.20)");

  auto again = register_client(state, headers({}), "192.168.1.20", "/api/health");
  EXPECT_EQ(again.client_key, "ip:192.168.1.20");
  EXPECT_EQ(again.client_name, "");
  EXPECT_EQ(state.clients->records.size(), 1u);
  // Two lines each from the first two calls. The third adds neither a record nor a line, because a
  // named client already stands for that address.
  EXPECT_EQ(service_log().size(), 4u);

  // A raw UTF-8 header value reads as empty and keeps the stored name.
  register_client(state, headers({{"x-client-id", "A1"}, {"x-client-name", "李四"}}), "192.168.1.20", "/x");
  EXPECT_EQ(state.clients->records.at("A1").clientName, "张三");
  EXPECT_EQ(state.clients->records.at("A1").lastPath, "/x");
}

TEST_F(ClientRegistryTest, ClientListStaysJsonWhenAPathHoldsRawBytes) {
  // Targets may hold bytes above 0x7F that are no UTF-8; the list shows them replaced.
  register_client(state, headers({{"x-client-id", "A1"}}), "10.0.0.5", "/api/\xff\xfe/x");
  // 0xFF and 0xFE can never begin a character, so each becomes its own U+FFFD. The cut-off
  // sequence E7 85 below becomes a single one.
  EXPECT_EQ(state.clients->records.at("A1").lastPath, "/api/\uFFFD\uFFFD/x");
  register_client(state, headers({}), "10.0.0.6", "/\xe7\x85");
  http::Request request;
  request.method = "GET";
  request.path = "/api/clients";
  auto answer = handle_clients(state, request);
  ASSERT_EQ(answer.status, 200u);
  ASSERT_TRUE(text::is_valid_utf8(answer.body)) << answer.body;
  auto list = nlohmann::json::parse(answer.body);
  ASSERT_EQ(list.size(), 2u);
  // Both clients were last seen at the same instant, so the paths are compared as a set and not by
  // position.
  std::set<std::string> paths{list[0]["lastPath"], list[1]["lastPath"]};
  EXPECT_EQ(paths, (std::set<std::string>{"/api/\uFFFD\uFFFD/x", "/\uFFFD"}));
}

TEST_F(ClientRegistryTest, SweepMarksSilentClientsOfflineAndTheyReturn) {
  register_client(state, headers({{"x-client-id", "A1"}}), "10.0.0.5", "/a");
  // 60.9 seconds of silence still counts as online and 61 seconds does not. The time is passed in,
  // so the fixture's own clock has not moved yet.
  sweep_offline_clients_once(state, now + std::chrono::milliseconds(60900));
  EXPECT_TRUE(state.clients->records.at("A1").online);
  sweep_offline_clients_once(state, now + std::chrono::seconds(61));
  EXPECT_FALSE(state.clients->records.at("A1").online);
  // Without a name, the log shows the client id.
  EXPECT_EQ(service_log().back(), "客户端已断开: A1 (10.0.0.5)");
  now += std::chrono::seconds(90);
  // %0A decodes to a line break, which would split the log entry if it were written as is.
  register_client(state, headers({{"x-client-id", "A1"}, {"x-client-name", "Front%0Adesk"}}), "10.0.0.5", "/b");
  EXPECT_TRUE(state.clients->records.at("A1").online);
  // The stored name keeps what was sent; the log line cannot be split by it.
  EXPECT_EQ(state.clients->records.at("A1").clientName, "Front\ndesk");
  EXPECT_EQ(service_log().back(), "客户端重新连接: Front desk (10.0.0.5)");
}

TEST_F(ClientRegistryTest, ListPutsOnlineFirstNewestFirstAndHidesShadowedAnonymous) {
  register_client(state, headers({}), "10.0.0.1", "/a");
  register_client(state, headers({{"x-client-id", "old"}}), "10.0.0.2", "/a");
  now += std::chrono::seconds(5);
  register_client(state, headers({{"x-client-id", "new"}}), "10.0.0.3", "/a");
  // An anonymous record for an address that a named client also uses.
  state.clients->records["ip:10.0.0.3"] = ClientRecord{"ip:10.0.0.3", "", "", "10.0.0.3", "", "/a", now, now, true};
  // "new" has now been silent for 64 seconds and the first two for 69, so all of them go offline;
  // only "old" comes back below.
  sweep_offline_clients_once(state, now + std::chrono::seconds(64));
  register_client(state, headers({{"x-client-id", "old"}}), "10.0.0.2", "/b");
  auto list = list_clients(state);
  std::vector<std::string> ids;
  for (const auto& v : list) ids.push_back(v.clientId + (v.online ? "+" : "-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"old+", "new-", "ip:10.0.0.1-"}));
}

// Texts a client sends are kept and logged at most 256 bytes long, cut where
// a character begins; longer ones made the registry, the list and the log
// grow with every request.
TEST_F(ClientRegistryTest, ClientTextsAreCutAtACharacterBoundary) {
  const std::string han = "%E5%BC%A0";  // three bytes once decoded
  std::string name;
  for (int i = 0; i < 100; ++i) name += han;  // 300 bytes: 85 whole characters fit
  const std::string id(300, 'i');
  const std::string version(400, 'v');
  // The limit applies to the decoded text: the name is 900 bytes on the wire and 300 decoded, and
  // 85 x 3 = 255 bytes remain because an 86th character would end at 258. Cutting the encoded form
  // at 256 would have left only 28 characters.
  auto got = register_client(state,
                             headers({{"x-client-id", id},
                                      {"x-client-name", name},
                                      {"x-client-user", "u%F0%9F%98%80" + std::string(254, 'x')},
                                      {"x-client-version", version}}),
                             "10.0.0.5", "/api/health/" + std::string(300, 'p'));
  EXPECT_EQ(got.client_key, std::string(256, 'i'));
  std::string cut_name;
  for (int i = 0; i < 85; ++i) cut_name += "张";
  EXPECT_EQ(got.client_name, cut_name);
  const ClientRecord& r = state.clients->records.at(got.client_key);
  EXPECT_EQ(r.clientName, cut_name);
  // One byte for u and four for the emoji leave 251 of the 256 for the x characters.
  EXPECT_EQ(r.userName, "u😀" + std::string(251, 'x'));
  EXPECT_EQ(r.version, std::string(256, 'v'));
  // The prefix takes 12 bytes, so 244 of the 300 p characters are kept.
  EXPECT_EQ(r.lastPath, ("/api/health/" + std::string(300, 'p')).substr(0, 256));
  EXPECT_EQ(service_log().back(), "客户端连接OK -> " + cut_name + " (10.0.0.5)");
  // The same id, cut, finds the same record; a short one is kept whole.
  register_client(state, headers({{"x-client-id", id + "more"}}), "10.0.0.5", "/a");
  EXPECT_EQ(state.clients->records.size(), 1u);
  // Exactly 256 bytes is still within the limit and is kept unchanged.
  register_client(state, headers({{"x-client-id", std::string(256, 'k')}}), "10.0.0.6", "/a");
  EXPECT_TRUE(state.clients->records.contains(std::string(256, 'k')));
}

TEST_F(ClientRegistryTest, RegistryKeepsAtMost1024ClientsDroppingTheLongestOfflineFirst) {
  auto key = [](int i) { return "c" + std::to_string(i); };
  // The clock advances a second per client, so c0 has been silent the longest and c1023 the
  // shortest. No sweep runs, so they all remain online.
  for (int i = 0; i < 1024; ++i) {
    register_client(state, headers({{"x-client-id", key(i)}}), "10.0.0.1", "/a");
    now += std::chrono::seconds(1);
  }
  ASSERT_EQ(state.clients->records.size(), 1024u);
  // c5 and c9 go offline, c9 first; c5 comes back and goes offline again
  // later, so c9 has been offline the longest.
  auto set_offline = [&](int i) { state.clients->records.at(key(i)).online = false; };
  // Only the flag is changed; the last-seen time stays, and that is what ranks the offline
  // clients. c9 was seen at second 9, while c5 is seen again at 1024 + 10 = 1034.
  set_offline(9);
  now += std::chrono::seconds(10);
  register_client(state, headers({{"x-client-id", key(5)}}), "10.0.0.1", "/b");
  set_offline(5);

  register_client(state, headers({{"x-client-id", "n1"}}), "10.0.0.2", "/a");
  EXPECT_EQ(state.clients->records.size(), 1024u);
  EXPECT_FALSE(state.clients->records.contains(key(9)));
  EXPECT_TRUE(state.clients->records.contains(key(5)));
  register_client(state, headers({{"x-client-id", "n2"}}), "10.0.0.2", "/a");
  // c5 was seen more recently than the clients still online, yet it goes first: being offline
  // outweighs the length of the silence.
  EXPECT_FALSE(state.clients->records.contains(key(5)));
  // With every client online, the one silent the longest makes room.
  register_client(state, headers({{"x-client-id", "n3"}}), "10.0.0.2", "/a");
  EXPECT_FALSE(state.clients->records.contains(key(0)));
  EXPECT_TRUE(state.clients->records.contains(key(1)));
  // A known client is updated, not counted again.
  register_client(state, headers({{"x-client-id", key(1)}}), "10.0.0.1", "/c");
  EXPECT_EQ(state.clients->records.size(), 1024u);
  EXPECT_TRUE(state.clients->records.contains("n3"));
  // All of these clients have ids, so none is hidden from the list.
  EXPECT_EQ(list_clients(state).size(), 1024u);
}

// Each step offers a group of lines at a given time and states what admit() returns. A group is
// written whole or left out whole, and the lines left out are counted until a later group gets
// through.
TEST(ClientLogBudget, ABurstThenAFewASecondAndTheCountOfTheLeftOutGoesFirst) {
  using std::chrono::milliseconds;
  const TimePoint t0 = std::chrono::system_clock::now();
  const std::vector<std::string> pair = {"开始", "OK"};
  struct Step {
    milliseconds at;
    std::vector<std::string> lines;
    std::vector<std::string> written;
  };
  // Burst 4 lines, 2 lines a second.
  const Step steps[] = {
      {milliseconds(0), pair, pair},
      {milliseconds(0), pair, pair},
      {milliseconds(0), pair, {}},
      {milliseconds(0), {"one"}, {}},
      // Half a second refills one line: not enough for a pair.
      {milliseconds(500), pair, {}},
      {milliseconds(1000), pair, {left_out_client_lines(5), "开始", "OK"}},
      {milliseconds(1000), {}, {}},
      // A clock set back refills nothing.
      {milliseconds(-60000), {"back"}, {}},
      // Long quiet fills no more than the burst.
      {milliseconds(3600000), pair, {left_out_client_lines(1), "开始", "OK"}},
      {milliseconds(3600000), pair, pair},
      {milliseconds(3600000), pair, {}},
  };
  // The first two pairs use up the burst of 4. Left out next are 2 + 1 + 2 = 5 lines, the number
  // reported at 1000 ms. Two lines have been refilled by then and the pair takes both, so the
  // count line itself costs nothing.
  ClientLogBudget budget(4, 2);
  int i = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(budget.admit(step.lines, t0 + step.at), step.written) << "step " << i;
    ++i;
  }
  // The count of a burst that has ended is told once a line may be written.
  EXPECT_EQ(budget.overdue_count(t0 + milliseconds(3600000)), std::nullopt);
  // At 3600000 ms two pairs have emptied the budget, so the count of 2 has to wait. Half a second
  // refills one line, enough to tell it; after that there is nothing left to report.
  EXPECT_EQ(budget.overdue_count(t0 + milliseconds(3600500)), left_out_client_lines(2));
  EXPECT_EQ(budget.overdue_count(t0 + milliseconds(3610000)), std::nullopt);
}

TEST_F(ClientRegistryTest, AFloodOfNewClientsLogsABurstThenAFewLinesASecond) {
  // The clock stands still here, so nothing is refilled: 1000 clients offer 2000 lines, the burst
  // takes 100 and 1900 are left out.
  for (int i = 0; i < 1000; ++i) {
    register_client(state, headers({{"x-client-id", "flood-" + std::to_string(i)}}), "10.0.0.9", "/a");
  }
  // Every client is registered; the log holds the burst: 50 new clients.
  EXPECT_EQ(state.clients->records.size(), 1000u);
  auto lines = service_log();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClientLogBudget::kBurst));
  // Client numbers start at 0, so the 50th and last pair to fit belongs to flood-49.
  EXPECT_EQ(lines.back(), "客户端连接OK -> flood-49 (10.0.0.9)");
  now += std::chrono::seconds(1);
  register_client(state, headers({{"x-client-id", "late"}}), "10.0.0.8", "/a");
  lines = service_log();
  // 100 lines from the burst, then the count, then the pair for "late", which fits into one
  // second's refill.
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(lines[100], "客户端连接日志过于频繁，已略去 1900 行");
  EXPECT_EQ(lines[101], "客户端开始连接... -> (10.0.0.8)");
  EXPECT_EQ(lines[102], "客户端连接OK -> late (10.0.0.8)");

  // They go offline together: a burst of their lines, then the count at the
  // next pass with nothing else to say.
  now += std::chrono::seconds(61);
  // "late" has been silent for exactly 61 seconds and the others for 62, so all 1001 go offline.
  // After the quiet minute the budget is full again: 100 lines are written and 901 are left out.
  sweep_offline_clients_once(state, now);
  lines = service_log();
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_TRUE(lines[202].starts_with("客户端已断开: ")) << lines[202];
  sweep_offline_clients_once(state, now + std::chrono::seconds(15));
  lines = service_log();
  ASSERT_EQ(lines.size(), 204u);
  EXPECT_EQ(lines[203], "客户端连接日志过于频繁，已略去 901 行");
  // The count was told at the previous pass and is not repeated.
  sweep_offline_clients_once(state, now + std::chrono::seconds(30));
  EXPECT_EQ(service_log().size(), 204u);
}

TEST(CallerIp, DropsTheMappedPrefix) {
  EXPECT_EQ(caller_ip_text("::ffff:10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(caller_ip_text("::1"), "::1");
  // %zz is no valid escape and stays as written, %41 becomes A, and a plus sign is not turned into
  // a space. The incomplete sequence E7 85 becomes one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode_text("%zz%41+%E7%85"), "%zzA+\xEF\xBF\xBD");
  EXPECT_EQ(client_display_name("", ""), "");
  // An anonymous key without a name is shown under a fixed label and not by its address.
  EXPECT_EQ(client_display_name("ip:1", ""), "未命名客户端");
}

TEST(TransferRing, KeepsTheNewest500AndReplacesInPlace) {
  test::TempDir tmp;
  std::vector<TransferRecord> history;
  for (int i = 0; i < 600; ++i) history.push_back(TransferRecord{.id = "t" + std::to_string(i)});
  auto state = build_state(tmp.path(), PhotoServerConfig{}, history);
  // Loading does not trim; the ring is cut to size only when a transfer is recorded.
  EXPECT_EQ(state.transfers->records.size(), 600u);
  record_transfer(state, TransferRecord{.id = "new"});
  EXPECT_EQ(state.transfers->records.size(), 500u);
  // 601 records minus the newest 500 drops t0 to t100.
  EXPECT_EQ(state.transfers->records.front().id, "t101");
  record_transfer(state, TransferRecord{.id = "t200", .status = "replaced"});
  EXPECT_EQ(state.transfers->records.size(), 500u);
  // t200 sits at index 200 - 101 = 99. A record with a known id overwrites that slot instead of
  // moving to the end.
  EXPECT_EQ(state.transfers->records[99].status, "replaced");
  auto file = load_transfer_history(tmp.path());
  ASSERT_EQ(file.size(), 500u);
  EXPECT_EQ(file.back().id, "new");

  // Without a limit 200 records are returned, a limit of 0 is raised to 1, and 1000 yields the 500
  // there are. The newest comes first, the reverse of the stored order.
  EXPECT_EQ(recent_transfers(state, std::nullopt).size(), 200u);
  EXPECT_EQ(recent_transfers(state, 0).size(), 1u);
  EXPECT_EQ(recent_transfers(state, 0)[0].id, "new");
  EXPECT_EQ(recent_transfers(state, 1000).size(), 500u);
}

TEST(TransferRecordStart, CarriesWhatEveryDirectionSharesAndTheTimeTaken) {
  // Elapsed time comes from the steady clock, apart from the start time kept as text, so a wall
  // clock change cannot distort it. The lower bound is exact; the upper one leaves room for a slow
  // machine.
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  auto [record, elapsed_ms] = finished_transfer(
      "id-1", "export", TransferStart{started, "2024-01-02 03:04:05", Registration{"k", "名", "1.2.3.4"}});
  EXPECT_GE(elapsed_ms, 1500);
  EXPECT_LT(elapsed_ms, 60000);
  EXPECT_EQ(record.id, "id-1");
  EXPECT_EQ(record.time, "2024-01-02 03:04:05");
  EXPECT_TRUE(record.finishedAt && !record.finishedAt->empty());
  EXPECT_EQ(record.direction, "export");
  EXPECT_EQ(record.clientId, "k");
  EXPECT_EQ(record.clientName, "名");
  EXPECT_EQ(record.ip, "1.2.3.4");
  // Counts, status, message and file name start out blank, for the code of each direction to fill
  // in.
  EXPECT_EQ(record.count, 0u);
  EXPECT_EQ(record.bytes, 0u);
  EXPECT_TRUE(record.status.empty() && record.message.empty() && record.fileName.empty());
}

TEST(TransferHistory, ReadsOnlyWellFormedFiles) {
  test::TempDir tmp;
  auto file = tmp.path() / "data" / "transfers.json";
  const std::string record =
      R"({"id":"a","time":"t","direction":"upload","clientId":"c","clientName":"","ip":"1",)"
      R"("orderId":"o","orderLineId":"l","fileName":"f","count":1,"bytes":2,"status":"success","message":"m"})";
  // The file is accepted or rejected as a whole: one malformed record beside a good one yields 0.
  // A record may also be a plain array with its fields in order, where the third is finishedAt.
  // count has to fit 32 unsigned bits, so -1 and 4294967296 (2 to the power of 32) are both
  // rejected.
  const std::pair<std::string, std::size_t> cases[] = {
      {" \n\t", 0},
      {"{}", 0},
      {"[" + record + "]", 1},
      {"[" + record + "," + R"(["b","t",null,"upload","c","","1","o","l","f",1,2,"success","m"])" + "]", 2},
      {"[" + record + R"(,{"id":"b"}])", 0},
      {"[" + std::string(record).replace(record.find("\"count\":1"), 9, "\"count\":-1") + "]", 0},
      {"[" + std::string(record).replace(record.find("\"count\":1"), 9, "\"count\":4294967296") + "]", 0},
  };
  for (const auto& [text, count] : cases) {
    test::write_text(file, text);
    EXPECT_EQ(load_transfer_history(tmp.path()).size(), count) << text;
  }
  // The offset is found in record and applied to a copy of it, so record itself stays unchanged.
  // The 10 characters replaced are exactly "time":"t" with its quotes.
  test::write_text(file, "[" + std::string(record).replace(record.find("\"time\":\"t\""), 10, "\"time\":\"t\",\"finishedAt\":null") + "]");
  auto loaded = load_transfer_history(tmp.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].finishedAt);
  // A null finishedAt loads as unset and is written back as null; the key is not dropped.
  EXPECT_NE(json::to_compact(loaded[0]).find(R"("finishedAt":null)"), std::string::npos);
}

}  // namespace
}  // namespace ruk
