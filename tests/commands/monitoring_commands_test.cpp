// The monitoring commands answer what the monitoring routes answer, without
// a token, with the limits of their Part.

#include <gtest/gtest.h>

#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "command_client.hpp"
#include "core/logs.hpp"
#include "photos/concurrency.hpp"
#include "services/clients.hpp"
#include "services/transfers.hpp"

namespace ruk {
namespace {

using nlohmann::json;

// Runs the client, transfer, log and concurrency commands against a state built over a temporary
// directory. The tests put their data straight into that state or its log folder, then compare the
// answered JSON with the expected text. An access token is configured but none is ever passed
// along, so each answer also shows that the command does not ask for one.
class MonitoringCommands : public ::testing::Test {
 protected:
  MonitoringCommands() {
    PhotoServerConfig config;
    config.accessToken = "secret";
    state = build_state(tmp.path() / "data", config, {});
  }
  Result<std::string> call(std::string_view name, json args = json::object()) {
    return test::call_command(state, name, std::move(args));
  }
  // Dereferences the answer unchecked, so it suits only commands expected to succeed with a JSON
  // array.
  std::size_t count_of(std::string_view name, json args) {
    return json::parse(*call(name, std::move(args))).size();
  }

  // Declared before state, so it is destroyed after it and the directory outlives everything that
  // uses it.
  test::TempDir tmp;
  PhotoServerState state;
};

TEST_F(MonitoringCommands, ClientsAndTransfersAreTheListsOfTheRoutes) {
  http::Headers headers;
  headers.add("x-client-id", "c-1");
  headers.add("x-client-name", "front desk");
  register_client(state, headers, "192.0.2.7", "/api/health");
  auto clients = call("load_clients");
  EXPECT_EQ(*clients, ruk::json::to_compact(list_clients(state)));
  // Only the start is compared, because firstSeen holds the time of the run.
  EXPECT_TRUE(clients->starts_with(R"([{"clientId":"c-1","clientName":"front desk","userName":"",)"
                                   R"("ip":"192.0.2.7","version":"","online":true,"firstSeen":")"))
      << *clients;

  // 600 records are pushed, so the 500 answered to a limit of 1000 below is a cap and not a
  // shortage of input.
  for (int i = 0; i < 600; ++i) {
    TransferRecord r;
    r.id = "t" + std::to_string(i);
    r.status = "success";
    state.transfers->records.push_back(r);
    if (state.transfers->records.size() > kTransferRingLimit) state.transfers->records.pop_front();
  }
  // A missing or null limit means 200, zero is raised to 1, and 50 is taken as given.
  EXPECT_EQ(count_of("load_transfers", json::object()), 200u);
  EXPECT_EQ(count_of("load_transfers", {{"limit", nullptr}}), 200u);
  EXPECT_EQ(count_of("load_transfers", {{"limit", 0}}), 1u);
  EXPECT_EQ(count_of("load_transfers", {{"limit", 50}}), 50u);
  EXPECT_EQ(count_of("load_transfers", {{"limit", 1000}}), 500u);
  // t599 was pushed last, so a limit of 1 takes from the newest end.
  auto newest = call("load_transfers", {{"limit", 1}});
  EXPECT_EQ(*newest,
            R"([{"id":"t599","time":"","finishedAt":null,"direction":"","clientId":"","clientName":"",)"
            R"("ip":"","orderId":"","orderLineId":"","fileName":"","count":0,"bytes":0,)"
            R"("status":"success","message":""}])");
}

TEST_F(MonitoringCommands, ServerLogsFollowTheLogReadersRules) {
  const auto logs = state.data_dir / "logs";
  test::write_text(logs / "ruk-photo-backup-2024-01-05.log",
                   "2024-01-05 10:00:00 first\nshort\n\n2024-01-05 09:00:00 \n");
  test::write_text(logs / "ruk-photo-tray-2024-01-05.log", "2024-01-05 11:00:00 saved\n");
  // The padded date is trimmed, and lines of both files are merged by time. "short" has no
  // timestamp, so its time is empty and sorts first; the blank line is dropped; 09:00:00 moves
  // ahead of the 10:00:00 written before it.
  auto day = call("load_server_logs", {{"date", " 2024-01-05 "}});
  EXPECT_EQ(*day,
            R"({"date":"2024-01-05","kinds":["backup","tray"],"items":[)"
            R"({"time":"","kind":"backup","message":"short"},)"
            R"({"time":"2024-01-05 09:00:00","kind":"backup","message":""},)"
            R"({"time":"2024-01-05 10:00:00","kind":"backup","message":"first"},)"
            R"({"time":"2024-01-05 11:00:00","kind":"tray","message":"saved"}]})");
  EXPECT_EQ(*call("load_server_logs", {{"date", "2024-01-05"}, {"kind", "tray"}, {"limit", 0}}),
            R"({"date":"2024-01-05","kinds":["tray"],"items":[{"time":"2024-01-05 11:00:00","kind":"tray","message":"saved"}]})");
  // Kinds are case-sensitive: "ALL" is neither the wildcard nor a known kind, so nothing matches.
  EXPECT_EQ(*call("load_server_logs", {{"date", "2024-01-05"}, {"kind", "ALL"}}),
            R"({"date":"2024-01-05","kinds":[],"items":[]})");
  // The digits have the right form, so this counts as a day without logs and is echoed back,
  // although no such day exists.
  EXPECT_EQ(*call("load_server_logs", {{"date", "2024-13-45"}}),
            R"({"date":"2024-13-45","kinds":[],"items":[]})");
  // Not the date form: today's lines.
  auto today = json::parse(*call("load_server_logs", {{"date", "2024-1-5"}, {"kind", "all"}}));
  EXPECT_EQ(today["date"], read_server_logs(state.data_dir, std::nullopt, std::nullopt, std::nullopt).date);
}

TEST_F(MonitoringCommands, ConcurrencyStatusComparesTheConfiguredMaximumWithTheFreePermits) {
  EXPECT_EQ(*call("get_concurrency_status"), R"({"idle":true,"max":8,"used":0})");
  // Both permits stay held to the end of the test, which makes two of the eight used.
  auto a = state.upload_permits->try_acquire();
  auto b = state.upload_permits->try_acquire();
  EXPECT_EQ(*call("get_concurrency_status"), R"({"idle":false,"max":8,"used":2})");
  // The maximum drops to 0 while two permits are still held; used must come out as 0, not negative
  // or wrapped round.
  state.config->with([](PhotoServerConfig& c) { c.concurrency.maxUploadConcurrency = 0; });
  EXPECT_EQ(*call("get_concurrency_status"), R"({"idle":true,"max":0,"used":0})");
}

}  // namespace
}  // namespace ruk
