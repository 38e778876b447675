// The firewall check with stub netsh and powershell.

#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "network/firewall.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

constexpr CommandLimits kShort{1s, 1s};

TEST(Firewall, SixOutcomesOfTheVerdict) {
  struct Case {
    bool exists, enabled, is_private;
    const char* message;
  };
  const Case cases[] = {
      {true, true, true, "网络状态正常"},
      {true, true, false, "建议将网络设为专用"},
      {true, false, true, "防火墙规则已禁用"},
      {true, false, false, "防火墙规则已禁用；建议将网络设为专用"},
      {false, false, true, "防火墙未配置入站规则"},
      {false, false, false, "防火墙未配置入站规则；建议将网络设为专用"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewall_verdict(c.exists, c.enabled, c.is_private), c.message);
  }
}

TEST(Firewall, RuleQueryAndNetworkCategoryFromTheCommands) {
  test::StubCommands stubs;
  struct Case {
    const char* what;
    const char* netsh;       // body; empty: no netsh
    const char* powershell;  // body; empty: no powershell
    bool exists, enabled, is_private;
  };
  const Case cases[] = {
      {"neither command can be started", "", "", false, false, true},
      {"named, Yes, Private between blanks", "printf 'Rule Name: 柏翎系统服务端\\nEnabled: Yes\\n'",
       "printf '  Private  \\n'", true, true, true},
      {"named, 启用, PRIVATE", "printf '规则名称: 柏翎系统服务端\\n已启用: 启用\\n'", "echo PRIVATE",
       true, true, true},
      {"named, neither word, Public", "printf '柏翎系统服务端\\nEnabled: No\\n'", "echo Public", true,
       false, false},
      {"启用 without the name", "echo '已启用: 启用 Yes'", "echo Private", false, false, true},
      {"lower-case yes is not enabled", "echo '柏翎系统服务端 yes'", "echo private", true, false,
       true},
      {"netsh fails with the right text", "echo '柏翎系统服务端 Yes'; exit 1", "echo Private", false,
       false, true},
      {"the text on standard error only", "echo '柏翎系统服务端 Yes' >&2", "echo Private", false,
       false, true},
      {"several networks", "exit 1", "printf 'Private\\nPublic\\n'", false, false, false},
      {"an empty category", "exit 1", "exit 0", false, false, false},
      {"powershell fails: counted private", "exit 1", "echo Public; exit 1", false, false, true},
      {"netsh killed at its limit: rule missing", "echo '柏翎系统服务端 Yes'; exec sleep 30",
       "echo Public", false, false, false},
      {"powershell killed at its limit: private", "exit 1", "echo Public; exec sleep 30", false,
       false, true},
  };
  for (const auto& c : cases) {
    for (auto [name, body] : {std::pair{"netsh", c.netsh}, std::pair{"powershell", c.powershell}}) {
      if (*body) {
        stubs.add(name, body);
      } else {
        stubs.remove(name);
      }
    }
    stubs.clear_calls();
    bool hangs = std::string_view(c.netsh).find("sleep") != std::string_view::npos ||
                 std::string_view(c.powershell).find("sleep") != std::string_view::npos;
    FirewallStatus status = check_firewall_status(hangs ? kShort : CommandLimits{});
    EXPECT_EQ(status.ruleExists, c.exists) << c.what;
    EXPECT_EQ(status.ruleEnabled, c.enabled) << c.what;
    EXPECT_EQ(status.profilePrivate, c.is_private) << c.what;
    EXPECT_EQ(status.message, firewall_verdict(c.exists, c.enabled, c.is_private)) << c.what;
  }

  // The arguments exactly, quotes included, the rule query first.
  stubs.add("netsh", "exit 1");
  stubs.add("powershell", "exit 1");
  stubs.clear_calls();
  FirewallStatus status = check_firewall_status();
  EXPECT_EQ(stubs.calls(),
            "netsh [advfirewall] [firewall] [show] [rule] [name=\"柏翎系统服务端\"]\n"
            "powershell [-NoProfile] [-Command] [(Get-NetConnectionProfile).NetworkCategory]\n");
  EXPECT_EQ(json::to_compact(status),
            R"({"ruleExists":false,"ruleEnabled":false,"profilePrivate":true,)"
            R"("message":"防火墙未配置入站规则"})");
}

}  // namespace
}  // namespace ruk
