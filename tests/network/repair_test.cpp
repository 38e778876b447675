// The network repair's steps and order with stub netsh and powershell.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/record.hpp"
#include "network/repair.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// netsh answers the rule query with `show` and the add-rule command with `add`.
std::string netsh(const std::string& show, const std::string& add) {
  return "if [ \"$3\" = show ]; then\n" + show + "\nexit 0\nfi\n" + add;
}
// powershell answers the category query with `query` and the change with `set`.
std::string powershell(const std::string& query, const std::string& set) {
  return "case \"$3\" in\n*Set-NetConnectionProfile*) " + set + ";;\n*) " + query + ";;\nesac";
}

const std::string kEnabled = "echo '柏翎系统服务端 Yes'";
const std::string kRuleAfterAdd = "[ -e \"$CALLS.added\" ] && " + kEnabled;
const std::string kRuleOnSecondQuery =
    "[ \"$(grep -c '^netsh.*\\[show\\]' \"$CALLS\")\" -ge 2 ] && " + kEnabled;

struct Step {
  bool ok;
  std::string message;
};

TEST(NetworkFix, StepsFromTheCommandsOutcomes) {
  test::StubCommands stubs;
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    const char* what;
    std::string netsh;       // empty: no netsh
    std::string powershell;  // empty: no powershell
    Step rule, category, check;
    bool success;
  };
  const Case cases[] = {
      {"neither command exists", "", "",
       {false, "执行失败: " + missing}, {true, "跳过（" + missing + "）"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
      {"rule already enabled; the change needs rights", netsh(kEnabled, "exit 0"),
       powershell("echo Private", "echo '拒绝访问' >&2; exit 1"),
       {true, "入站规则已存在并启用，跳过"}, {false, "需要以管理员身份运行才能设置网络类型"},
       {true, "防火墙规则已生效"}, true},
      {"rule added and in force", netsh(kRuleAfterAdd, "touch \"$CALLS.added\"; exit 0"),
       powershell("echo Private", "exit 0"),
       {true, "入站规则已添加"}, {true, "已将网络设为专用"}, {true, "防火墙规则已生效"}, true},
      {"rights asked for and already there: rights win",
       netsh("exit 1", "echo '权限不足'; echo '规则已存在' >&2; exit 1"),
       powershell("echo Private", "echo 'Access 权限' >&2; exit 1"),
       {false, "需要以管理员身份运行才能添加防火墙规则"},
       {false, "需要以管理员身份运行才能设置网络类型"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
      {"already there counts against success even when the check passes",
       netsh(kRuleOnSecondQuery, "echo '对象已存在'; exit 1"),
       powershell("echo Private", "echo '拒绝' ; echo other >&2; exit 1"),
       {false, "规则已存在"}, {true, "系统不支持或无需操作（Win7 请手动设置）"},
       {true, "防火墙规则已生效"}, false},
      {"only white space on both outputs", netsh("exit 1", "printf ' \\n'; printf '\\t\\n' >&2; exit 1"),
       "", {false, ""}, {true, "跳过（" + missing + "）"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
      {"text on standard error only", netsh("exit 1", "printf '  bad value \\n' >&2; exit 5"), "",
       {false, "bad value"}, {true, "跳过（" + missing + "）"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
      {"text on both", netsh("exit 1", "echo ' out '; echo ' err ' >&2; exit 5"), "",
       {false, "out err"}, {true, "跳过（" + missing + "）"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
      {"killed at its limit after its text", netsh("exit 1", "echo '规则已存在'; exec sleep 30"),
       powershell("echo Private", "exec sleep 30"),
       {false, "规则已存在"}, {true, "系统不支持或无需操作（Win7 请手动设置）"},
       {false, "防火墙规则未生效，请以管理员身份重试"}, false},
  };
  for (const auto& c : cases) {
    for (auto [name, body] : {std::pair{"netsh", &c.netsh}, std::pair{"powershell", &c.powershell}}) {
      if (body->empty()) {
        stubs.remove(name);
      } else {
        stubs.add(name, *body);
      }
    }
    stubs.clear_calls();
    std::filesystem::remove(stubs.log().string() + ".added");
    bool hangs = c.netsh.find("sleep") != std::string::npos;
    NetworkFixResult result = run_network_fix(hangs ? CommandLimits{1s, 1s} : CommandLimits{});
    ASSERT_EQ(result.steps.size(), 3u) << c.what;
    const Step* expected[] = {&c.rule, &c.category, &c.check};
    const char* names[] = {"防火墙规则", "网络类型", "自检"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(result.steps[i].step, names[i]) << c.what;
      EXPECT_EQ(result.steps[i].ok, expected[i]->ok) << c.what << " step " << i;
      EXPECT_EQ(result.steps[i].message, expected[i]->message) << c.what << " step " << i;
    }
    EXPECT_EQ(result.success, c.success) << c.what;
    EXPECT_EQ(result.message, c.success ? "网络修复完成" : "部分修复失败，请查看详情") << c.what;
  }
}

TEST(NetworkFix, CommandsInOrderWithTheirExactArguments) {
  test::StubCommands stubs;
  stubs.add("netsh", netsh(kRuleAfterAdd, "touch \"$CALLS.added\"; exit 0"));
  stubs.add("powershell", powershell("echo Public", "exit 0"));
  NetworkFixResult result = run_network_fix();
  EXPECT_TRUE(result.success);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(stubs.calls(),
            "netsh [advfirewall] [firewall] [show] [rule] [name=\"柏翎系统服务端\"]\n"
            "powershell [-NoProfile] [-Command] [(Get-NetConnectionProfile).NetworkCategory]\n"
            "netsh [advfirewall] [firewall] [add] [rule] [name=\"柏翎系统服务端\"] [dir=in] "
            "[action=allow] [program=\"" + exe + "\"] [protocol=tcp] [localport=18765] [enable=yes]\n"
            "powershell [-NoProfile] [-Command] "
            "[Get-NetConnectionProfile | Set-NetConnectionProfile -NetworkCategory Private]\n"
            "netsh [advfirewall] [firewall] [show] [rule] [name=\"柏翎系统服务端\"]\n"
            "powershell [-NoProfile] [-Command] [(Get-NetConnectionProfile).NetworkCategory]\n");
  EXPECT_EQ(json::to_compact(result),
            R"({"success":true,"steps":[{"step":"防火墙规则","ok":true,"message":"入站规则已添加"},)"
            R"({"step":"网络类型","ok":true,"message":"已将网络设为专用"},)"
            R"({"step":"自检","ok":true,"message":"防火墙规则已生效"}],"message":"网络修复完成"})");
}

}  // namespace
}  // namespace ruk
