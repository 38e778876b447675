// Repairs asked for in a burst, as any web page on the studio's network can
// ask for them: against the real program, with a stand-in firewall-cmd whose
// changes wait until the test lets them go.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "../support/raw_connection.hpp"
#include "../support/sampling.hpp"
#include "../support/server_process.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// firewalld with both ports closed. Every change notes how many changes run
// at that moment, then waits for the file "release" (while the folder is
// there, two minutes at most, so that no stand-in outlives a failed test).
std::string firewalld_with_waiting_changes(const std::filesystem::path& dir) {
  const std::string d = "'" + dir.string() + "'";
  return "case \"$*\" in\n"
         "--state) echo running;;\n"
         "--get-zone-of-interface=*|--get-default-zone) echo public;;\n"
         "*--list-all) printf 'public\\n  target: default\\n  services: ssh\\n  ports: \\n';;\n"
         "--info-service=ssh) printf 'ssh\\n  ports: 22/tcp\\n';;\n"
         "*)\n"
         "  touch " + d + "/running.$$\n"
         "  ls " + d + " | grep -c '^running\\.' >> " + d + "/at-once\n"
         "  i=0\n"
         "  while [ -d " + d + " ] && [ ! -e " + d + "/release ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
         "  rm -f " + d + "/running.$$;;\n"
         "esac";
}

TEST(RepairBurst, AThousandRequestsMakeOneRepairOnAHandfulOfThreads) {
  // A thousand sockets of the test's own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);

  test::StubCommands stubs(false);
  stubs.add("firewall-cmd", firewalld_with_waiting_changes(stubs.dir()));
  const auto release = stubs.dir() / "release";
  // Whatever happens to the test, the stand-ins end.
  std::shared_ptr<void> released_at_end(nullptr, [&](void*) { test::write_text(release, ""); });
  test::ServerProcess server(test::seeded_config(), {"PATH=" + stubs.dir().string()});
  server.start();
  ASSERT_EQ(server.get("/api/health").status, 200);

  const pid_t pid = server.pid();
  // The allocator's purging threads come and go with the arenas of new
  // threads: counted apart, as they are no work of the program's.
  auto threads = [&] {
    return std::ranges::count_if(test::thread_names(pid),
                                 [](const std::string& name) { return name != "jemalloc_bg_thd"; });
  };
  const auto threads_before = threads();

  // From five addresses: one address may hold 256 connections.
  constexpr int kRequests = 1000;
  std::vector<std::unique_ptr<test::Connection>> clients;
  for (int i = 0; i < kRequests; ++i) {
    auto c = std::make_unique<test::Connection>(server.port(), 60'000, INADDR_LOOPBACK + 1 + i % 5);
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send_all("POST /api/network/fix HTTP/1.1\r\nHost: h\r\nx-client-id: fix-" +
                            std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n"))
        << i;
    clients.push_back(std::move(c));
  }
  // Every request has reached its handler once the registry holds its caller.
  auto registered = [&] {
    auto list = server.get("/api/clients");
    if (list.status != 200) return 0L;
    auto doc = nlohmann::json::parse(list.body, nullptr, false);
    if (!doc.is_array()) return 0L;
    return static_cast<long>(std::ranges::count_if(doc, [](const auto& c) {
      return c["clientId"].template get<std::string>().starts_with("fix-");
    }));
  };
  EXPECT_TRUE(test::eventually([&] { return registered() == kRequests; }, 30s)) << registered();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(stubs.dir() / "at-once"); }));

  // While the change waits: other requests are served at once, and the
  // program holds about the threads it had.
  long most_threads = threads();
  Clock::duration slowest{};
  test::sample_for(500ms, 100ms, [&] {
    slowest = std::max(slowest, test::manifest_answer_time(server.port()));
    most_threads = std::max<long>(most_threads, threads());
  });
  EXPECT_LT(slowest, test::scaled(1s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_LE(most_threads, threads_before + 16) << "threads before: " << threads_before;

  test::write_text(release, "");
  std::set<std::string> bodies;
  int answered = 0;
  for (auto& c : clients) {
    if (c->read_answer() != 200) continue;
    ++answered;
    bodies.insert(c->body());
  }
  EXPECT_EQ(answered, kRequests);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies.begin()->starts_with(R"({"success":false,"steps":[{"step":"防火墙规则","ok":true,)"))
      << *bodies.begin();

  // One repair's changes, one after the other.
  const std::string at_once = test::slurp(stubs.dir() / "at-once");
  EXPECT_EQ(at_once.find_first_not_of("1\n"), std::string::npos) << at_once;
  const std::string calls = stubs.calls();
  std::size_t opened = 0;
  for (auto at = calls.find("[--permanent] [--zone=public] [--add-port=18765/tcp]"); at != std::string::npos;
       at = calls.find("[--permanent] [--zone=public] [--add-port=18765/tcp]", at + 1)) {
    ++opened;
  }
  EXPECT_EQ(opened, 1u) << calls.substr(0, 2000);
  std::printf("threads %ld before, at most %ld while %d requests waited; slowest other request %lld ms\n",
              static_cast<long>(threads_before), most_threads, kRequests,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
}  // namespace ruk
