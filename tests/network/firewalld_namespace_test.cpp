// The firewall check and the repair against a real firewalld: this test
// program runs itself again inside new mount, network and PID namespaces,
// with a private system bus, a private copy of /etc/firewalld and a veth
// interface carrying the server's address, so that nothing of the machine's
// own firewall or configuration is touched and every process ends with the
// namespace. Needs root and firewalld (which scripts/install-deps.sh does not
// install: on a desktop with systemd it would start at once).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../support/test_support.hpp"
#include "core/process.hpp"
#include "network/firewall.hpp"
#include "network/repair.hpp"

namespace ruk {
namespace {

constexpr const char* kInside = "RUK_TEST_INSIDE_FIREWALLD_NAMESPACE";

// Sets up the namespace and runs the program ($1) with its filter ($2).
const char* const kSetUp = R"sh(set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a /etc/firewalld "$work/etc"
mount --bind "$work/etc" /etc/firewalld
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 192.168.50.2/24 dev v0
ip link set v0 up
ip link set v1 up
dbus-daemon --system --fork --nopidfile --address=unix:path=/run/dbus/system_bus_socket
firewalld --nofork --nopid >"$work/firewalld.log" 2>&1 &
i=0
until firewall-cmd --state >/dev/null 2>&1; do
  i=$((i+1)); [ $i -lt 300 ] || { cat "$work/firewalld.log"; exit 1; }; sleep 0.1
done
RUK_TEST_INSIDE_FIREWALLD_NAMESPACE=1 "$1" "--gtest_filter=$2"
)sh";

std::string firewall_cmd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"firewall-cmd"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = process::run_captured(argv);
  return ran ? ran->out + ran->err : ran.error();
}

void expect_steps(const NetworkFixResult& result, const std::vector<std::string>& messages) {
  ASSERT_EQ(result.steps.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(result.steps[i].message, messages[i]) << i;
  }
}

TEST(FirewalldInANamespace, CheckAndRepairAgainstARealFirewalld) {
  if (std::getenv(kInside) == nullptr) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/firewalld") ||
        !std::filesystem::exists("/usr/bin/dbus-daemon")) {
      GTEST_SKIP() << "needs root, firewalld and dbus-daemon";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    process::CaptureOptions options;
    options.time_limit = std::chrono::seconds(120);
    auto ran = process::run_captured(
        {"unshare", "--mount", "--net", "--pid", "--fork", "--propagation", "private", "sh", "-c",
         kSetUp, "sh", std::filesystem::read_symlink("/proc/self/exe").string(), filter},
        options);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->succeeded()) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out << ran->err;
    return;
  }

  // A fresh firewalld: v0 is in no zone, so in the default "public" one,
  // which lets in ssh and dhcpv6-client only.
  FirewallReading reading = read_firewall();
  EXPECT_EQ(reading.manager, FirewallManager::firewalld);
  EXPECT_EQ(reading.interface, "v0");
  EXPECT_EQ(reading.zone, "public");
  EXPECT_EQ(json::to_compact(firewall_status_of(reading)),
            R"({"ruleExists":false,"ruleEnabled":false,"profilePrivate":false,)"
            R"("message":"防火墙未配置入站规则；建议将网络设为专用"})");

  NetworkFixResult fixed = run_network_fix();
  EXPECT_TRUE(fixed.success);
  expect_steps(fixed, {"入站规则已添加", "已将网络设为专用", "防火墙规则已生效"});
  EXPECT_EQ(firewall_cmd({"--get-zone-of-interface=v0"}), "home\n");
  for (const char* zone : {"--zone=public", "--zone=home"}) {
    EXPECT_EQ(firewall_cmd({zone, "--list-ports"}), "18765/tcp 18766/udp\n") << zone;
    EXPECT_EQ(firewall_cmd({"--permanent", zone, "--list-ports"}), "18765/tcp 18766/udp\n") << zone;
  }
  EXPECT_EQ(json::to_compact(check_firewall_status()),
            R"({"ruleExists":true,"ruleEnabled":true,"profilePrivate":true,"message":"网络状态正常"})");

  expect_steps(run_network_fix(),
               {"入站规则已存在并启用，跳过", "跳过（已在专用区域 home）", "防火墙规则已生效"});

  // Closed in the running configuration only: what is in force counts.
  firewall_cmd({"--zone=home", "--remove-port=18766/udp"});
  EXPECT_EQ(check_firewall_status().message, "防火墙未配置入站规则");

  // A service of its own in a public zone carries both ports.
  firewall_cmd({"--zone=public", "--change-interface=v0"});
  firewall_cmd({"--permanent", "--new-service=ruk"});
  firewall_cmd({"--permanent", "--service=ruk", "--add-port=18765/tcp", "--add-port=18766/udp"});
  firewall_cmd({"--permanent", "--zone=public", "--remove-port=18765/tcp", "--remove-port=18766/udp"});
  firewall_cmd({"--permanent", "--zone=public", "--add-service=ruk"});
  firewall_cmd({"--permanent", "--zone=home", "--remove-interface=v0"});
  firewall_cmd({"--reload"});
  firewall_cmd({"--zone=public", "--change-interface=v0"});
  EXPECT_EQ(firewall_cmd({"--zone=public", "--list-services"}), "dhcpv6-client ruk ssh\n");
  EXPECT_EQ(json::to_compact(check_firewall_status()),
            R"({"ruleExists":true,"ruleEnabled":true,"profilePrivate":false,)"
            R"("message":"建议将网络设为专用"})");
}

}  // namespace
}  // namespace ruk
