// Days of the studio's work in minutes: the services started on one shared
// state as the set-up starts them, and a clock that runs fast and leaps over
// the quiet hours. Clients upload and delete photos over HTTP, look for the
// server on the network and ask for update checks against a loopback update
// server; the settings page polls its commands; the scheduler backs up every
// night, and one day the photo directory moves. At the end every photo the
// index lists is where it says with its MD5, the last backup holds every
// file of the photo directory, and the process's memory and open files are
// back at the level they had after the first day.
//
// RUK_SOAK_DAYS, RUK_SOAK_PHOTOS (per day) and RUK_SOAK_RATE (how much faster
// the clock runs) size it; scripts/soak.sh runs the long form and
// RUK_SOAK_REPORT names a file for its figures.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../commands/command_client.hpp"
#include "../support/eventually.hpp"
#include "../support/server_process.hpp"
#include "../support/test_data.hpp"
#include "../update/loopback_server.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "backup/power.hpp"
#include "backup/task_records.hpp"
#include "core/clock.hpp"
#include "core/config_file.hpp"
#include "core/version.hpp"
#include "photos/photo_index.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string md5_of_file(const stdfs::path& p) {
  return test::md5_of(test::slurp(p));
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// Runs `rate` times faster than real time from where it was last set.
class FastClock {
 public:
  explicit FastClock(double rate) : rate_(rate) {}
  TimePoint now() const {
    std::lock_guard lock(mutex_);
    auto real = std::chrono::steady_clock::now() - real_origin_;
    return origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * rate_);
  }
  void set(TimePoint t) {
    std::lock_guard lock(mutex_);
    origin_ = t;
    real_origin_ = std::chrono::steady_clock::now();
  }

 private:
  mutable std::mutex mutex_;
  const double rate_;
  TimePoint origin_{};
  std::chrono::steady_clock::time_point real_origin_ = std::chrono::steady_clock::now();
};

// What the process holds: resident memory, its peak, and open descriptors.
struct Resources {
  long rss_kib = 0;
  long peak_kib = 0;
  long fds = 0;
};

Resources resources_now() {
  Resources r;
  std::istringstream status(test::slurp("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss_kib = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) r.peak_kib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = stdfs::directory_iterator("/proc/self/fd", ec); it != stdfs::directory_iterator();
       it.increment(ec)) {
    ++r.fds;
  }
  return r;
}

// The same once the allocator has given back the free pages it keeps for
// reuse, so that what is left is what the process holds.
Resources resources_trimmed() {
  ::malloc_trim(0);
  return resources_now();
}

// The file items of every task ever made: the task files keep them all, and
// the process keeps the files' lists in memory.
long task_file_items(const stdfs::path& data_dir) {
  long items = 0;
  auto backups = load_backup_tasks(data_dir);
  auto migrations = load_migration_tasks(data_dir);
  for (const auto& t : backups.value()) items += static_cast<long>(t.files.size());
  for (const auto& t : migrations.value()) items += static_cast<long>(t.files.size());
  return items;
}

// The update server runs in a process of its own, so that its threads and
// buffers are not counted with the services' memory. It writes one line per
// request it answers into `requests`.
class UpdateServerProcess {
 public:
  explicit UpdateServerProcess(const stdfs::path& requests) {
    int ports[2];
    EXPECT_EQ(::pipe(ports), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      test::LoopbackServer server;
      std::mutex m;
      server.route("/latest.json", [&](const test::SeenRequest& r) {
        std::lock_guard lock(m);
        std::ofstream(requests, std::ios::app) << r.path << '\n';
        return test::Reply{
            .body = fmt::format(
                R"({{"version":"{}","notes":"soak","platforms":{{"linux-x86_64":{{"url":"pkg","sha256":"00"}}}}}})",
                kServerVersion)};
      });
      std::uint16_t port = server.port();
      (void)!::write(ports[1], &port, sizeof port);
      ::close(ports[1]);
      while (true) ::pause();
    }
    ::close(ports[1]);
    EXPECT_EQ(::read(ports[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
    ::close(ports[0]);
  }
  ~UpdateServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Photo {
  std::string id;
  std::string order;
  std::string line;
  std::string file_name;
  std::string original_md5;
};

class Soak : public ::testing::Test {
 protected:
  Soak() : clock(env_int("RUK_SOAK_RATE", 30)) {}

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    update_server.emplace(root.path() / "update-requests");
    photos_dir = root.path() / "photos";
    moved_dir = root.path() / "photos-moved";
    backups_dir = root.path() / "backups";
    data_dir = root.path() / "data";
    stdfs::create_directories(photos_dir);
    stdfs::create_directories(backups_dir);
    port = test::free_port();
    discovery_port = test::free_udp_port();
    ::setenv("RUK_DISCOVERY_PORT", std::to_string(discovery_port).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);

    PhotoServerConfig config;
    config.bindHost = "127.0.0.1";
    config.port = port;
    config.accessToken = "soak-token";
    config.photoDirectories = {
        DirectoryConfig{"p1", "photo", photos_dir.string(), true, "2024-06-01 00:00:00"}};
    config.backupDirectories = {
        DirectoryConfig{"b1", "photo", backups_dir.string(), true, "2024-06-01 00:00:00"}};
    config.backup = BackupConfig{true, {"photo"}, "02:00", false};
    config.update = UpdateConfig{true, update_server->url("/latest.json"), 1};
    config.cleanup = CleanupConfig{true, 1, 2};
    config.updateDefaultOnMigrated = true;
    ASSERT_TRUE(save_config(data_dir, config).has_value());
    power::testing::set_shutdown_command({"true"});

    clock.set(test::local_time(2024, 6, 3, 8, 0, 0));
    testing::set_clock([this] { return clock.now(); });
    testing::set_clock_rate(env_int("RUK_SOAK_RATE", 30));
    state = build_state(data_dir, config, {});
    start_services(state);
    ASSERT_TRUE(test::eventually([&] { return get("/api/health").status == 200; }, 30s));
  }

  void TearDown() override {
    stop_page_polls();
    // The services live on with the process: quiet them, and give them back
    // the real clock, before the folders go.
    state.config->with([](PhotoServerConfig& c) {
      c.backup.enabled = false;
      c.update.enabled = false;
      c.cleanup.enabled = false;
    });
    testing::set_clock_rate(1);
    testing::set_clock({});
    power::testing::set_shutdown_command({});
  }

  std::vector<std::string> auth() const { return {"-H", "Authorization: Bearer soak-token"}; }

  test::CurlResult get(const std::string& path) const {
    auto args = auth();
    args.push_back(url(path));
    return test::curl_request(args);
  }
  test::CurlResult send(const std::string& method, const std::string& path) const {
    auto args = auth();
    args.insert(args.end(), {"-X", method, url(path)});
    return test::curl_request(args);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // One photo as a client sends it: thumbnail, preview, then the original,
  // which completes it.
  bool upload(const Photo& photo, const std::string& original, int client) {
    const std::pair<const char*, std::string> parts[] = {
        {"thumb", test::pattern_bytes(8000, static_cast<unsigned>(original.size()))},
        {"preview", test::pattern_bytes(60000, static_cast<unsigned>(original.size() + 1))},
        {"original", original},
    };
    auto body = root.path() / ("body-" + std::to_string(client));
    for (const auto& [kind, bytes] : parts) {
      test::write_text(body, test::form_body("SoakBoundary",
                                             {{"kind", kind},
                                              {"orderId", photo.order},
                                              {"orderLineId", photo.line},
                                              {"photoId", photo.id},
                                              {"fileName", photo.file_name},
                                              {"directoryType", "photo"}},
                                             bytes));
      auto args = auth();
      args.insert(args.end(),
                  {"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=SoakBoundary",
                   "--data-binary", "@" + body.string(), url("/api/photos/upload")});
      auto answer = test::curl_request(args);
      if (answer.status != 200) {
        ADD_FAILURE() << photo.id << " " << kind << ": " << answer.status << " " << answer.body;
        return false;
      }
    }
    return true;
  }

  // A client looking for the server on the network.
  bool discover() const {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(discovery_port);
    const std::string request = "RUK-DISCOVER";
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::string reply;
    test::eventually([&] {
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
      return n > 0;
    });
    ::close(fd);
    return reply.find("\"port\":" + std::to_string(port) + ",") != std::string::npos;
  }

  // The settings page: the commands it polls while it is open.
  void start_page() {
    page = std::thread([this] {
      const char* polled[] = {"load_backup_status",     "load_migration_statuses",
                              "get_concurrency_status", "load_clients",
                              "load_transfers",         "get_update_status",
                              "load_server_logs",       "get_update_logs"};
      std::unique_lock pause(page_pause_mutex);
      while (!stop_page) {
        pause.unlock();
        for (const char* command : polled) {
          auto answer = test::call_command(state, command);
          ++page_calls;
          if (!answer) {
            std::lock_guard lock(page_mutex);
            page_failures.push_back(std::string(command) + ": " + answer.error());
          }
        }
        // The page polls about five times a second; a stop ends the pause.
        pause.lock();
        page_wake.wait_for(pause, 200ms, [&] { return stop_page; });
      }
    });
  }

  void stop_page_polls() {
    {
      std::lock_guard lock(page_pause_mutex);
      stop_page = true;
    }
    page_wake.notify_all();
    if (page.joinable()) page.join();
  }

  // The backup that the scheduler starts at 02:00 of `date` has ended well.
  bool nightly_backup_done(const std::string& date) const {
    auto tasks = load_backup_tasks(data_dir);
    if (!tasks) return false;
    for (const auto& t : *tasks) {
      if (t.startedAt.starts_with(date + " 02:00")) return t.taskStatus == "success";
    }
    return false;
  }

  stdfs::path current_photo_dir() const {
    return state.config->snapshot().photoDirectories.at(0).path;
  }

  test::TempDir root;
  std::optional<UpdateServerProcess> update_server;
  stdfs::path photos_dir, moved_dir, backups_dir, data_dir;
  std::uint16_t port = 0, discovery_port = 0;
  FastClock clock;
  PhotoServerState state;

  std::thread page;
  std::mutex page_pause_mutex;
  std::condition_variable page_wake;
  bool stop_page = false;
  std::atomic<long> page_calls{0};
  std::mutex page_mutex;
  std::vector<std::string> page_failures;
};

TEST_F(Soak, DaysOfWorkLoseNothingAndGiveBackWhatTheyTook) {
  const int days = env_int("RUK_SOAK_DAYS", 2);
  const int photos_per_day = env_int("RUK_SOAK_PHOTOS", 24);
  const int migration_day = std::max(1, days / 2);
  constexpr int kClients = 3;
  const auto started = std::chrono::steady_clock::now();
  start_page();

  std::map<std::string, Photo> kept;  // by id
  std::set<std::string> deleted;
  long uploads = 0, deletions = 0, discoveries = 0, update_checks = 0;
  std::optional<Resources> resting;
  long resting_items = 0;
  std::string nights;  // resident and trimmed resident MiB after each night

  for (int day = 1; day <= days; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    clock.set(test::local_time(2024, 6, 2 + day, 9, 0, 0));

    // The day's photos, from several clients side by side.
    std::vector<Photo> today;
    std::vector<std::string> originals;
    for (int i = 0; i < photos_per_day; ++i) {
      std::string id = fmt::format("d{}p{}", day, i);
      std::string bytes = test::pattern_bytes(150000 + static_cast<std::size_t>(i % 7) * 50000,
                                              static_cast<unsigned>(day * 1000 + i));
      today.push_back(Photo{id, fmt::format("O{}", day), fmt::format("L{}", i % 3 + 1),
                            fmt::format("IMG_{:04}.jpg", i), test::md5_of(bytes)});
      originals.push_back(std::move(bytes));
    }
    std::atomic<long> sent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < photos_per_day; i += kClients) {
          if (upload(today[static_cast<std::size_t>(i)], originals[static_cast<std::size_t>(i)], c))
            ++sent;
        }
      });
    }
    // Meanwhile clients find the server and ask for update checks.
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(discover());
      ++discoveries;
      EXPECT_EQ(send("POST", "/api/service/update/check").status, 200);
      ++update_checks;
    }
    for (auto& c : clients) c.join();
    uploads += sent;
    for (const auto& p : today) kept[p.id] = p;

    // Every eighth photo of the day is deleted again, and one of the day before.
    std::vector<std::string> to_delete;
    for (int i = 0; i < photos_per_day; i += 8)
      to_delete.push_back(today[static_cast<std::size_t>(i)].id);
    if (day > 1) to_delete.push_back(fmt::format("d{}p{}", day - 1, 5));
    for (const auto& id : to_delete) {
      if (!kept.contains(id)) continue;
      auto answer = send("DELETE", "/api/photos/" + id);
      EXPECT_EQ(answer.status, 204) << id << " " << answer.body;
      kept.erase(id);
      deleted.insert(id);
      ++deletions;
    }

    if (day == migration_day) {
      // The window moves the photo directory; clients see the server busy
      // until it is done.
      auto answer = test::call_command(
          state, "start_directory_migration",
          {{"id", "p1"}, {"directoryKind", "photo"}, {"targetPath", moved_dir.string()}});
      ASSERT_TRUE(answer.has_value()) << answer.error();
      ASSERT_TRUE(test::eventually(
          [&] {
            auto statuses = test::call_command(state, "load_migration_statuses");
            return statuses && statuses->find(R"("taskStatus":"success")") != std::string::npos;
          },
          120s, 200ms));
      EXPECT_EQ(current_photo_dir(), moved_dir);
      EXPECT_EQ(get("/api/health").status, 200);
    }

    // The night: the scheduler's backup at 02:00.
    const std::string next_date = fmt::format("2024-06-{:02}", 3 + day);
    clock.set(test::local_time(2024, 6, 3 + day, 1, 59, 40));
    ASSERT_TRUE(test::eventually([&] { return nightly_backup_done(next_date); }, 120s, 100ms))
        << "no backup at 02:00 of " << next_date;

    const long rss_kib = resources_now().rss_kib;
    Resources night = resources_trimmed();
    nights +=
        fmt::format("{}{} / {}", nights.empty() ? "" : ", ", rss_kib / 1024, night.rss_kib / 1024);
    if (day == 1) {
      // The level the process rests at once it has done a day's work.
      resting = night;
      resting_items = task_file_items(data_dir);
    }
  }
  stop_page_polls();

  // Every photo the index lists is where it says, whole; the deleted ones are gone.
  auto index = load_photo_index(state);
  ASSERT_TRUE(index.has_value()) << index.error();
  std::set<std::string> listed;
  for (const auto& p : *index) {
    SCOPED_TRACE(p.photoId);
    listed.insert(p.photoId);
    EXPECT_EQ(md5_of_file(p.originalPath), p.md5);
    EXPECT_EQ(stdfs::file_size(p.originalPath), p.fileSize);
    EXPECT_TRUE(stdfs::exists(p.previewPath));
    EXPECT_TRUE(stdfs::exists(p.thumbPath));
    EXPECT_TRUE(stdfs::path(p.originalPath).native().starts_with(current_photo_dir().native()))
        << p.originalPath;
    if (kept.contains(p.photoId)) {
      EXPECT_EQ(p.md5, kept[p.photoId].original_md5);
    }
  }
  std::set<std::string> expected;
  for (const auto& [id, p] : kept) expected.insert(id);
  EXPECT_EQ(listed, expected);

  // The last night's backup holds every file of the photo directory.
  std::size_t backed_up = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(current_photo_dir())) {
    if (!e.is_regular_file()) continue;
    auto copy = backups_dir / stdfs::relative(e.path(), current_photo_dir());
    EXPECT_TRUE(stdfs::exists(copy) && md5_of_file(copy) == md5_of_file(e.path())) << e.path();
    ++backed_up;
  }
  auto backups = load_backup_tasks(data_dir).value();
  ASSERT_FALSE(backups.empty());
  EXPECT_EQ(backups.back().taskStatus, "success");
  EXPECT_EQ(backups.back().failCount, 0u);

  {
    std::lock_guard lock(page_mutex);
    EXPECT_EQ(page_failures, std::vector<std::string>{});
  }
  const std::string served = test::slurp(root.path() / "update-requests");
  const long update_requests = static_cast<long>(std::count(served.begin(), served.end(), '\n'));
  EXPECT_GE(update_requests, days);

  // Back at rest: the open files at once; the memory that the process holds
  // (what the allocator keeps for reuse given back) within what the task
  // history made since then takes (the task files keep every task with its
  // files, and their lists stay in memory), two KiB per file item (about
  // 1.5 measured), and a margin for caches that fill as the day goes.
  ASSERT_TRUE(resting.has_value());
  Resources end;
  bool fds_back = test::eventually(
      [&] {
        end = resources_trimmed();
        return end.fds <= resting->fds + 2;
      },
      30s, 200ms);
  EXPECT_TRUE(fds_back) << "open files: " << resting->fds << " at rest, " << end.fds
                        << " at the end";
  const long history_items = task_file_items(data_dir) - resting_items;
#if !defined(RUK_SANITIZE)
  // Under AddressSanitizer the resident memory is its quarantine of freed
  // blocks and its shadow, which say nothing about what the services hold.
  EXPECT_LE(end.rss_kib, resting->rss_kib + 2 * history_items + 32 * 1024)
      << "resident KiB: " << resting->rss_kib << " at rest, " << end.rss_kib << " at the end, "
      << history_items << " file items since";
#endif

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string figures = fmt::format(
      "days {} | photos uploaded {} (3 files each) | deleted {} | listed at the end {} | files "
      "backed up {} | "
      "nightly backups {} | migrations 1 | discovery requests {} | update checks asked {} / served "
      "{} | "
      "page commands {} | trimmed resident memory at rest {} KiB, at the end {} KiB, peak {} KiB | "
      "task file items since {} | open files at rest {}, at the end {} | "
      "after each night, resident / trimmed resident MiB: {} | real time {:.1f} s",
      days, uploads, deletions, listed.size(), backed_up, days, discoveries, update_checks,
      update_requests, page_calls.load(), resting->rss_kib, end.rss_kib, end.peak_kib,
      history_items, resting->fds, end.fds, nights, seconds);
  std::cout << figures << std::endl;
  if (const char* report = std::getenv("RUK_SOAK_REPORT"))
    std::ofstream(report, std::ios::app) << figures << '\n';
}

}  // namespace
}  // namespace ruk
