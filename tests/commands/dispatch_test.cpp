// The dispatcher as the shell meets it: which names it takes, how it reads
// and refuses arguments, that every call it takes is answered once, and that
// no command holds the thread that delivers the page's calls.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "../support/eventually.hpp"
#include "../support/stub_commands.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "backup/task_records.hpp"
#include "command_client.hpp"
#include "core/fs.hpp"

namespace ruk {
namespace {

using nlohmann::json;

const std::vector<std::string> kCommandNames = {
    "load_photo_server_config", "save_photo_server_config", "add_photo_directory",
    "add_backup_directory",     "remove_photo_directory",   "remove_backup_directory",
    "set_current_directory",    "choose_directory",         "open_directory",
    "start_directory_migration", "resume_directory_migration", "load_migration_statuses",
    "load_backup_status",       "start_backup_now",         "resume_backup_task",
    "ping_test",                "fix_network",              "check_firewall",
    "get_network_info",         "load_clients",             "load_transfers",
    "load_server_logs",         "get_concurrency_status",   "get_update_logs",
    "get_update_config",        "set_update_config",        "get_update_status",
    "trigger_update_check",     "trigger_update_apply",
};

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    photos = tmp.path() / "photos";
    std::filesystem::create_directories(photos);
    test::write_text(photos / "a.jpg", "jpeg bytes");
    PhotoServerConfig config;
    config.photoDirectories = {{"p1", "photo", photos.string(), true, "2024-01-01 00:00:00"}};
    // No check may leave the machine.
    config.update.enabled = false;
    state = build_state(tmp.path() / "data", config, {});
    stubs.add("xdg-open", "exit 0");
    stubs.add("ping", "echo 'Reply from 127.0.0.1: bytes=32 time=1ms TTL=64'");
    stubs.add("hostname", "echo studio");
  }
  ~Dispatcher() override { fs::testing::set_fault_hook({}); }

  // What each command needs to run its body.
  json good_args(const std::string& name) const {
    if (name == "save_photo_server_config") return {{"config", json::parse(current_config())}};
    if (name == "add_photo_directory" || name == "add_backup_directory") {
      return {{"dirType", "photo"}, {"path", (tmp.path() / "more").string()}};
    }
    if (name == "remove_photo_directory" || name == "remove_backup_directory") {
      return {{"id", "none"}};
    }
    if (name == "set_current_directory") return {{"id", "p1"}, {"directoryKind", "photo"}};
    if (name == "open_directory") return {{"path", photos.string()}};
    if (name == "start_directory_migration") {
      return {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", (tmp.path() / "moved").string()}};
    }
    if (name == "resume_directory_migration" || name == "resume_backup_task") {
      return {{"taskId", "unknown"}};
    }
    if (name == "ping_test") return {{"target", "127.0.0.1"}};
    if (name == "set_update_config") {
      return {{"config", {{"enabled", false}, {"updateUrl", "http://127.0.0.1:9/latest.json"},
                          {"checkIntervalHours", 24}}}};
    }
    return json::object();
  }

  std::string current_config() const {
    return test::call_command(state, "load_photo_server_config").value();
  }

  test::TempDir tmp;
  test::StubCommands stubs;
  std::filesystem::path photos;
  PhotoServerState state;
};

TEST_F(Dispatcher, TakesExactlyTheTwentyNineNamesAndLeavesEveryOtherCallToTheShell) {
  for (const auto& name : kCommandNames) {
    SCOPED_TRACE(name);
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& other : {upper, name + " ", " " + name, name + "s", name.substr(1)}) {
      bool replied = false;
      CommandCall call{json{{"path", "/"}}, [&](Result<std::string>) { replied = true; }};
      EXPECT_FALSE(dispatch_settings_command(state, other, call)) << other;
      // Untouched: the shell still holds its channel and answers it itself.
      ASSERT_TRUE(call.reply);
      EXPECT_EQ(call.args, (json{{"path", "/"}}));
      call.reply(fail("Command " + other + " not found"));
      EXPECT_TRUE(replied);
    }
  }
  for (const char* other : {"", "open", "OPEN_DIRECTORY", "ping_test\n", "load_clients\t"}) {
    CommandCall call{json::object(), [](Result<std::string>) {}};
    EXPECT_FALSE(dispatch_settings_command(state, other, call)) << other;
  }
}

TEST_F(Dispatcher, EveryCommandIsAnsweredExactlyOnceWhetherItsBodySucceedsOrFails) {
  std::vector<test::Sent> sent;
  for (const auto& name : kCommandNames) {
    sent.push_back(test::send_command(state, name, good_args(name)));
    EXPECT_TRUE(sent.back().handled) << name;
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(kCommandNames[i]);
    ASSERT_TRUE(sent[i].reply->wait());
  }
  // Some of them failed by their own rules.
  EXPECT_EQ(test::error_of(sent[14].reply->first()), "备份任务不存在");
  // Nothing to apply (or, while the migration runs, a busy server).
  EXPECT_FALSE(sent[28].reply->first().has_value());
  EXPECT_EQ(sent[7].reply->first().value_or(""), "null");  // no shell: no picker

  // The migration started above has ended; nothing else runs now.
  ASSERT_TRUE(test::eventually([&] {
    auto tasks = load_migration_tasks(state.data_dir);
    return tasks && !tasks->empty() && tasks->back().taskStatus == "success";
  }));

  // A body that throws half-way is answered with a failure, once: a task
  // command whose save throws, and a direct one whose read does.
  test::write_text(state.data_dir / "data" / "backup-tasks.json", "[ ]");
  fs::testing::set_fault_hook([](std::string_view, const fs::Path&) -> int {
    throw std::runtime_error("disk on fire");
  });
  auto thrown = test::send_command(state, "save_photo_server_config",
                                   good_args("save_photo_server_config"));
  auto thrown_direct = test::send_command(state, "load_backup_status");
  ASSERT_TRUE(thrown.reply->wait());
  ASSERT_TRUE(thrown_direct.reply->wait());
  fs::testing::set_fault_hook({});
  EXPECT_EQ(test::error_of(thrown.reply->first()), "命令执行失败: disk on fire");
  EXPECT_EQ(test::error_of(thrown_direct.reply->first()), "命令执行失败: disk on fire");

  // Calls sent after everything above was answered: every earlier call has
  // had every chance to answer a second time by then.
  ASSERT_TRUE(test::call_command(state, "load_backup_status").has_value());
  ASSERT_TRUE(test::call_command(state, "load_clients").has_value());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].reply->count(), 1u) << kCommandNames[i];
  }
  EXPECT_EQ(thrown.reply->count(), 1u);
  EXPECT_EQ(thrown_direct.reply->count(), 1u);
}

struct ArgumentCase {
  const char* command;
  json args;
  // The refusal, or empty when the call must get past its arguments.
  std::string refusal;
};

TEST_F(Dispatcher, ReadsEachArgumentKindAndRefusesWhatItCannotRead) {
  const std::string missing_path =
      "invalid args `path` for command `open_directory`: command open_directory missing required key path";
  const std::vector<ArgumentCase> cases = {
      // text
      {"open_directory", json::object(), missing_path},
      {"open_directory", json::array(), missing_path},
      {"open_directory", {{"path", nullptr}},
       "invalid args `path` for command `open_directory`: invalid type: null, expected a string"},
      {"open_directory", {{"path", 5}},
       "invalid args `path` for command `open_directory`: invalid type: integer `5`, expected a string"},
      {"open_directory", {{"path", "/nowhere"}, {"other", 1}}, ""},
      {"ping_test", {{"target", true}},
       "invalid args `target` for command `ping_test`: invalid type: boolean `true`, expected a string"},
      // arguments are read in their order, the first bad one named
      {"start_directory_migration", {{"id", "p1"}, {"directoryKind", "photo"}},
       "invalid args `targetPath` for command `start_directory_migration`: command "
       "start_directory_migration missing required key targetPath"},
      {"start_directory_migration", {{"targetPath", 1}},
       "invalid args `id` for command `start_directory_migration`: command "
       "start_directory_migration missing required key id"},
      {"set_current_directory", {{"id", "p1"}, {"directoryKind", nullptr}},
       "invalid args `directoryKind` for command `set_current_directory`: invalid type: null, "
       "expected a string"},
      // optional count
      {"load_transfers", json::object(), ""},
      {"load_transfers", {{"limit", nullptr}}, ""},
      {"load_transfers", {{"limit", 50}}, ""},
      {"load_transfers", {{"limit", -1}},
       "invalid args `limit` for command `load_transfers`: invalid value: integer `-1`, expected u64"},
      {"load_transfers", {{"limit", 2.5}},
       "invalid args `limit` for command `load_transfers`: invalid type: floating point `2.5`, "
       "expected u64"},
      {"load_transfers", {{"limit", "5"}},
       "invalid args `limit` for command `load_transfers`: invalid type: string \"5\", expected u64"},
      {"get_update_logs", {{"limit", -1}},
       "invalid args `limit` for command `get_update_logs`: invalid value: integer `-1`, expected u64"},
      // optional text
      {"load_server_logs", {{"date", nullptr}, {"kind", "all"}}, ""},
      {"load_server_logs", {{"date", 20240105}},
       "invalid args `date` for command `load_server_logs`: invalid type: integer `20240105`, "
       "expected a string"},
      {"load_server_logs", {{"kind", "all"}, {"limit", 2.5}},
       "invalid args `limit` for command `load_server_logs`: invalid type: floating point `2.5`, "
       "expected u64"},
      // configuration objects
      {"save_photo_server_config", json::object(),
       "invalid args `config` for command `save_photo_server_config`: command "
       "save_photo_server_config missing required key config"},
      {"save_photo_server_config", {{"config", nullptr}},
       "invalid args `config` for command `save_photo_server_config`: invalid type: null, "
       "expected struct PhotoServerConfig"},
      {"set_update_config", {{"config", {{"enabled", true}, {"checkIntervalHours", 2}}}},
       "invalid args `config` for command `set_update_config`: missing field `updateUrl`"},
      {"set_update_config",
       {{"config", {{"enabled", true}, {"updateUrl", "x"}, {"checkIntervalHours", -2}}}},
       "invalid args `config` for command `set_update_config`: invalid value: integer `-2`, "
       "expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = test::call_command(state, c.command, c.args);
    if (c.refusal.empty()) {
      EXPECT_FALSE(!answer && answer.error().starts_with("invalid args")) << answer.error();
    } else {
      EXPECT_EQ(test::error_of(answer), c.refusal);
    }
  }
  // No task was made by the refused migrations.
  EXPECT_TRUE(load_migration_tasks(state.data_dir).value().empty());

  // Every text argument of every command, left out, is named.
  const std::vector<std::pair<const char*, const char*>> first_keys = {
      {"add_photo_directory", "dirType"},     {"add_backup_directory", "dirType"},
      {"remove_photo_directory", "id"},       {"remove_backup_directory", "id"},
      {"set_current_directory", "id"},        {"open_directory", "path"},
      {"start_directory_migration", "id"},    {"resume_directory_migration", "taskId"},
      {"resume_backup_task", "taskId"},       {"ping_test", "target"},
      {"save_photo_server_config", "config"}, {"set_update_config", "config"},
  };
  for (const auto& [command, key] : first_keys) {
    EXPECT_EQ(test::error_of(test::call_command(state, command)),
              fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                          key, command, command, key));
  }
}

TEST_F(Dispatcher, ASlowDirectCommandHoldsNeitherTheCallingThreadNorTheTaskCommands) {
  // A writer of the backup task file keeps its lock until told to let go,
  // as a long rewrite of a large file would.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::thread writer([&] {
    (void)change_backup_tasks(state.data_dir, [&](std::vector<BackupTask>&) -> Result<TaskSave> {
      holding = true;
      released.wait();
      return TaskSave::kNone;
    });
  });
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));

  std::vector<int> order;
  std::mutex order_mutex;
  auto noting = [&](int n) {
    return [&, n](Result<std::string>) {
      std::lock_guard lock(order_mutex);
      order.push_back(n);
    };
  };
  // This thread stands for the window's main thread: every dispatch returns
  // while the file stays locked.
  CommandCall slow{json::object(), noting(1)};
  ASSERT_TRUE(dispatch_settings_command(state, "load_backup_status", slow));
  CommandCall next_direct{json::object(), noting(2)};
  ASSERT_TRUE(dispatch_settings_command(state, "load_migration_statuses", next_direct));
  // Task commands go on beside it.
  EXPECT_TRUE(test::call_command(state, "load_photo_server_config").has_value());
  EXPECT_TRUE(test::call_command(state, "get_concurrency_status").has_value());
  {
    std::lock_guard lock(order_mutex);
    // The direct commands run one at a time in the order they came.
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  writer.join();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace ruk
