// The network repair's steps with stub firewall managers on PATH: a
// firewall-cmd that keeps its zones in files, ufw behind a stub pkexec, and
// no manager at all.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/record.hpp"
#include "network/repair.hpp"
#include "network_test_support.hpp"

namespace ruk {
namespace {

using namespace std::chrono_literals;

// Checks the network repair at two levels. The first test feeds made-up process results straight
// to the two functions that turn a command's outcome into a step, so it starts nothing. The others
// set up a firewall state with stub scripts, call run_network_fix, and compare its three steps, in
// places also the call log, with what is expected. The stubs write each change to files, because
// the last step reads the state again and passes only if the change shows there. Those files and
// the log grow with each run, so they are reset before the next.
TEST(NetworkFix, OutcomesOfTheCommandsThatChangeTheFirewall) {
  auto ran = [](std::optional<int> code, std::string out, std::string err) {
    process::Captured c;
    c.exit_code = code;
    c.out = std::move(out);
    c.err = std::move(err);
    return Result<process::Captured>(c);
  };
  const Result<process::Captured> not_started = fail("No such file or directory (os error 2)");
  // One outcome goes to both functions, and the verdicts may differ: a command that cannot be
  // started fails the rule step but counts as skipped, and so as ok, for the network type.
  struct Case {
    const char* what;
    Result<process::Captured> outcome;
    bool rule_ok;
    std::string rule;
    bool type_ok;
    std::string type;
  };
  const std::string rule_rights = "需要以管理员身份运行才能添加防火墙规则";
  const std::string type_rights = "需要以管理员身份运行才能设置网络类型";
  // Exit code 0 wins over any text. Otherwise the step fails, and without a recognised phrase its
  // message is both outputs, trimmed and joined by one space: " out " and " err " give "out err",
  // two blank outputs give an empty message. In these rows 权限不足 leads to the rights message only
  // for the rule, 拒绝访问 only for the type. Text saying that the rule exists still leaves the step
  // failed.
  const Case cases[] = {
      {"cannot be started", not_started, false, "执行失败: No such file or directory (os error 2)", true,
       "跳过（No such file or directory (os error 2)）"},
      {"done", ran(0, "Warning: ALREADY_ENABLED: 18765:tcp", ""), true, "入站规则已添加", true, "已将网络设为专用"},
      {"pkexec's prompt dismissed", ran(126, "", "Error executing command as another user: Request dismissed"),
       false, rule_rights, false, type_rights},
      {"pkexec not authorised", ran(127, "", "Error executing command as another user: Not authorized"), false,
       rule_rights, false, type_rights},
      {"polkit refused firewall-cmd",
       ran(253, "", "Authorization failed.\n    Make sure polkit agent is running or run the application as superuser."),
       false, rule_rights, false, type_rights},
      {"rights asked for and already there: rights win", ran(1, "权限不足", "规则已存在"), false, rule_rights,
       false, "权限不足 规则已存在"},
      {"already there", ran(1, "对象已存在", ""), false, "规则已存在", false, "对象已存在"},
      {"refused in words on standard error", ran(1, "other", "拒绝访问"), false, "other 拒绝访问", false,
       type_rights},
      {"only white space on both outputs", ran(1, " \n", "\t\n"), false, "", false, ""},
      {"text on standard error only", ran(5, "", "  Error: INVALID_PORT: x \n"), false, "Error: INVALID_PORT: x",
       false, "Error: INVALID_PORT: x"},
      {"text on both", ran(5, " out ", " err "), false, "out err", false, "out err"},
      {"killed at its limit after its text", ran(std::nullopt, "规则已存在", ""), false, "规则已存在", false,
       "规则已存在"},
  };
  for (const auto& c : cases) {
    NetworkFixStep rule = add_rule_outcome(c.outcome);
    EXPECT_EQ(rule.step, "防火墙规则") << c.what;
    EXPECT_EQ(rule.ok, c.rule_ok) << c.what;
    EXPECT_EQ(rule.message, c.rule) << c.what;
    NetworkFixStep type = network_type_outcome(c.outcome);
    EXPECT_EQ(type.step, "网络类型") << c.what;
    EXPECT_EQ(type.ok, c.type_ok) << c.what;
    EXPECT_EQ(type.message, c.type) << c.what;
  }
}

struct Step {
  bool ok;
  std::string message;
};

void expect_steps(const NetworkFixResult& result, const Step (&expected)[3], bool success,
                  const std::string& what) {
  // Asserted first because the loop indexes the steps. A failed ASSERT leaves only this helper, so
  // the calling test goes on.
  ASSERT_EQ(result.steps.size(), 3u) << what;
  const char* names[] = {"防火墙规则", "网络类型", "自检"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result.steps[i].step, names[i]) << what;
    EXPECT_EQ(result.steps[i].ok, expected[i].ok) << what << " step " << i;
    EXPECT_EQ(result.steps[i].message, expected[i].message) << what << " step " << i;
  }
  EXPECT_EQ(result.success, success) << what;
  EXPECT_EQ(result.message, success ? "网络修复完成" : "部分修复失败，请查看详情") << what;
}

// A firewall-cmd whose zones live in files beside the call log: zone_<iface>
// names an interface's zone, runtime_<zone> and permanent_<zone> hold the
// ports added. `refuse` runs before any change (after the arguments are
// read into $perm, $zone, $ports and $iface).
std::string stateful_firewall_cmd(const std::string& refuse = "") {
  // Queries for the state and the default zone exit inside the argument loop; the rest waits until
  // all arguments are read and falls back to the default zone. The listing shows runtime ports
  // only, and a permanent move leaves the interface's zone file alone, so a change made only with
  // --permanent stays invisible to the repair's self-check. An exit in refuse ends the script
  // before it writes anything.
  return R"sh(D="$CALLS.fw"; mkdir -p "$D"
perm=; zone=; ports=; iface=; action=
for a in "$@"; do case "$a" in
  --state) echo running; exit 0;;
  --get-default-zone) cat "$D/default"; exit 0;;
  --permanent) perm=1;;
  --zone=*) zone=${a#*=};;
  --add-port=*) action=add; ports="$ports ${a#*=}";;
  --change-interface=*) action=move; iface=${a#*=};;
  --get-zone-of-interface=*) action=which; iface=${a#*=};;
  --list-all) action=list;;
esac; done
[ -n "$zone" ] || zone=$(cat "$D/default")
case $action in
  which) cat "$D/zone_$iface" 2>/dev/null || { echo 'no zone' >&2; exit 2; };;
  list) printf '%s\n  target: default\n  ports:%s\n' "$zone" "$(cat "$D/runtime_$zone" 2>/dev/null)";;
  add) )sh" + refuse + R"sh(
    f=runtime; [ -n "$perm" ] && f=permanent
    for p in $ports; do printf ' %s' "$p" >> "$D/${f}_$zone"; done;;
  move) )sh" + refuse + R"sh(
    [ -n "$perm" ] || echo "$zone" > "$D/zone_$iface"
    echo "The interface is under control of NetworkManager, setting zone to '$zone'.";;
esac)sh";
}

class NetworkFixWith : public ::testing::Test {
 protected:
  NetworkFixWith() : env(test::stub_firewall_environment(files.path())) { env.privileged = false; }
  // Must name the same folder as D in the stub's script, or the stub misses the state written
  // here.
  std::filesystem::path zones() const { return stubs.log().string() + ".fw"; }
  // The firewalld state before the repair: eth0's zone and the ports open in it.
  void firewalld(const std::string& zone, const std::string& open_ports,
                 const std::string& refuse = "") {
    std::filesystem::remove_all(zones());
    std::filesystem::create_directories(zones());
    test::write_text(zones() / "default", "public\n");
    test::write_text(zones() / "zone_eth0", zone + "\n");
    // With nothing open there is no file, which the stub lists as an empty port line. The leading
    // space matches the way the stub appends, giving "ports: 18765/tcp".
    if (!open_ports.empty()) test::write_text(zones() / ("runtime_" + zone), " " + open_ports);
    stubs.add("firewall-cmd", stateful_firewall_cmd(refuse));
    stubs.clear_calls();
  }

  test::StubCommands stubs;
  // Must stay above env: members are initialised in this order, and env is built from the path of
  // files.
  test::TempDir files;
  FirewallEnvironment env;
};

TEST_F(NetworkFixWith, FirewalldOpensThePortsAndMovesTheInterfaceHome) {
  firewalld("public", "");
  expect_steps(run_network_fix(env),
               {{true, "入站规则已添加"}, {true, "已将网络设为专用"}, {true, "防火墙规则已生效"}}, true,
               "public, nothing open");
  // Three calls read the state, two open the ports in public, two open them in home, two move
  // eth0, and three read again for the self-check. Home gets its ports before the interface moves,
  // so the move does not put eth0 in a zone where they are closed. The last listing asks for home
  // because the stub now names that zone for eth0.
  EXPECT_EQ(stubs.calls(),
            "firewall-cmd [--state]\n"
            "firewall-cmd [--get-zone-of-interface=eth0]\n"
            "firewall-cmd [--zone=public] [--list-all]\n"
            "firewall-cmd [--permanent] [--zone=public] [--add-port=18765/tcp] [--add-port=18766/udp]\n"
            "firewall-cmd [--zone=public] [--add-port=18765/tcp] [--add-port=18766/udp]\n"
            "firewall-cmd [--permanent] [--zone=home] [--add-port=18765/tcp] [--add-port=18766/udp]\n"
            "firewall-cmd [--zone=home] [--add-port=18765/tcp] [--add-port=18766/udp]\n"
            "firewall-cmd [--permanent] [--zone=home] [--change-interface=eth0]\n"
            "firewall-cmd [--zone=home] [--change-interface=eth0]\n"
            "firewall-cmd [--state]\n"
            "firewall-cmd [--get-zone-of-interface=eth0]\n"
            "firewall-cmd [--zone=home] [--list-all]\n");
  // Only these files show that the rules were kept: the stub lists runtime ports, so the
  // self-check would pass without the permanent calls.
  EXPECT_EQ(test::slurp(zones() / "permanent_public"), " 18765/tcp 18766/udp");
  EXPECT_EQ(test::slurp(zones() / "permanent_home"), " 18765/tcp 18766/udp");

  // Open already in a public zone: the move takes the ports along.
  firewalld("public", "18765/tcp 18766/udp");
  // The first step is skipped, yet the self-check passes in home, whose port file the reset
  // removed; the second step must have opened the ports there.
  expect_steps(run_network_fix(env),
               {{true, "入站规则已存在并启用，跳过"}, {true, "已将网络设为专用"}, {true, "防火墙规则已生效"}},
               true, "public, both open");
  EXPECT_EQ(stubs.calls().find("--zone=public] [--add-port"), std::string::npos) << stubs.calls();

  firewalld("work", "18765/tcp 18766/udp");
  expect_steps(run_network_fix(env),
               {{true, "入站规则已存在并启用，跳过"}, {true, "跳过（已在专用区域 work）"}, {true, "防火墙规则已生效"}},
               true, "work, both open");

  // The HTTP port alone is not enough: both are added in the zone it has.
  firewalld("internal", "18765/tcp");
  expect_steps(run_network_fix(env),
               {{true, "入站规则已添加"}, {true, "跳过（已在专用区域 internal）"}, {true, "防火墙规则已生效"}},
               true, "internal, HTTP only");
}

TEST_F(NetworkFixWith, FirewalldRefusingTheAuthorisation) {
  const std::string refuse =
      "echo 'Authorization failed.' >&2; echo '    Make sure polkit agent is running or run the "
      "application as superuser.' >&2; exit 253";
  firewalld("public", "", refuse);
  expect_steps(run_network_fix(env),
               {{false, "需要以管理员身份运行才能添加防火墙规则"},
                {false, "需要以管理员身份运行才能设置网络类型"},
                {false, "防火墙规则未生效，请以管理员身份重试"}},
               false, "refused");
  // One prompt refused is not asked again within the step.
  std::string calls = stubs.calls();
  // Three reads of the state, one refused change in the rule step, one in the type step, and three
  // reads for the self-check.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3 + 1 + 1 + 3) << calls;

  // Refused for the kept configuration only: the running one stays as it was.
  firewalld("public", "", "[ -n \"$perm\" ] && { echo 'Authorization failed.' >&2; exit 253; }");
  expect_steps(run_network_fix(env),
               {{false, "需要以管理员身份运行才能添加防火墙规则"},
                {false, "需要以管理员身份运行才能设置网络类型"},
                {false, "防火墙规则未生效，请以管理员身份重试"}},
               false, "permanent refused");
  // No such file was written at the start, as nothing was open; finding one would mean that a
  // runtime change ran after the permanent one was refused.
  EXPECT_FALSE(std::filesystem::exists(zones() / "runtime_public"));

  firewalld("public", "", "echo 'Error: INVALID_PORT: 18765/tcp' >&2; exit 102");
  // An error that is not about rights is passed on in firewalld's own words by both steps, while
  // the self-check keeps its fixed message.
  expect_steps(run_network_fix(env),
               {{false, "Error: INVALID_PORT: 18765/tcp"},
                {false, "Error: INVALID_PORT: 18765/tcp"},
                {false, "防火墙规则未生效，请以管理员身份重试"}},
               false, "firewalld's own error");
}

TEST_F(NetworkFixWith, UfwThroughPkexec) {
  const auto rules = env.ufw_dir / "user.rules";
  // Stands in for ufw by appending the rule to user.rules: 18765/tcp is split at the slash and
  // becomes "allow tcp 18765". The expected logs hold no query to ufw, so the self-check can learn
  // of the rule only from the files.
  const std::string ufw =
      "[ \"$1\" = allow ] || exit 1\n"
      "echo \"### tuple ### allow ${2#*/} ${2%/*} 0.0.0.0/0 any 0.0.0.0/0 in\" >> '" + rules.string() + "'\n"
      "echo 'Rule added'";
  const std::string program = (stubs.dir() / "ufw").string();
  struct Case {
    const char* what;
    bool privileged;
    std::string pkexec;
    Step steps[3];
    bool success;
    std::string calls;
  };
  // Each port is a command of its own, so an authorised run logs pkexec and ufw twice. A refusal
  // at the first port ends the step, and the second is not tried. The type step is ok in all four
  // rows, but a failed rule step and self-check still fail the whole repair. In the last row
  // pkexec would exit with 1, so the success shows that it was not used.
  const Case cases[] = {
      {"authorised", false, "exec \"$@\"",
       {{true, "入站规则已添加"}, {true, "跳过（ufw 不区分网络类型）"}, {true, "防火墙规则已生效"}},
       true,
       "pkexec [" + program + "] [allow] [18765/tcp]\nufw [allow] [18765/tcp]\n"
       "pkexec [" + program + "] [allow] [18766/udp]\nufw [allow] [18766/udp]\n"},
      {"prompt dismissed", false, "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       {{false, "需要以管理员身份运行才能添加防火墙规则"}, {true, "跳过（ufw 不区分网络类型）"},
        {false, "防火墙规则未生效，请以管理员身份重试"}},
       false, "pkexec [" + program + "] [allow] [18765/tcp]\n"},
      {"no agent", false, "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       {{false, "需要以管理员身份运行才能添加防火墙规则"}, {true, "跳过（ufw 不区分网络类型）"},
        {false, "防火墙规则未生效，请以管理员身份重试"}},
       false, "pkexec [" + program + "] [allow] [18765/tcp]\n"},
      {"as root, without pkexec", true, "exit 1",
       {{true, "入站规则已添加"}, {true, "跳过（ufw 不区分网络类型）"}, {true, "防火墙规则已生效"}},
       true, "ufw [allow] [18765/tcp]\nufw [allow] [18766/udp]\n"},
  };
  for (const auto& c : cases) {
    // The stub appends to the rules, so ports allowed in one case would pass for open in the next.
    std::filesystem::remove_all(env.ufw_dir);
    test::write_text(env.ufw_dir / "ufw.conf", "ENABLED=yes\n");
    test::write_text(rules, "*filter\n### RULES ###\n");
    stubs.add("ufw", ufw);
    stubs.add("pkexec", c.pkexec);
    stubs.clear_calls();
    env.privileged = c.privileged;
    expect_steps(run_network_fix(env), c.steps, c.success, c.what);
    EXPECT_EQ(stubs.calls(), c.calls) << c.what;
  }
}

TEST_F(NetworkFixWith, NoFirewallManager) {
  // The input chain drops by default and there is no manager to add a rule through, so the repair
  // can only ask for the ports to be opened by hand.
  stubs.add("nft",
            "printf 'table inet filter {\\n\\tchain input {\\n\\t\\ttype filter hook input priority 0; "
            "policy drop;\\n\\t}\\n}\\n'");
  expect_steps(run_network_fix(env),
               {{false, "未运行防火墙管理程序（firewalld 或 ufw），请手动放行 TCP 18765 和 UDP 18766"},
                {true, "跳过（未运行防火墙管理程序）"},
                {false, "防火墙规则未生效，请以管理员身份重试"}},
               false, "a ruleset that drops");

  // With no ruleset to be seen, the repair takes it that nothing blocks the ports, and all three
  // steps are ok.
  stubs.remove("nft");
  NetworkFixResult result = run_network_fix(env);
  expect_steps(result,
               {{true, "入站规则已存在并启用，跳过"}, {true, "跳过（未运行防火墙管理程序）"},
                {true, "防火墙规则已生效"}},
               true, "nothing filters");
  // Pins the order of the keys and the compact form, with the Chinese text left unescaped.
  EXPECT_EQ(json::to_compact(result),
            R"({"success":true,"steps":[{"step":"防火墙规则","ok":true,"message":"入站规则已存在并启用，跳过"},)"
            R"({"step":"网络类型","ok":true,"message":"跳过（未运行防火墙管理程序）"},)"
            R"({"step":"自检","ok":true,"message":"防火墙规则已生效"}],"message":"网络修复完成"})");
}

}  // namespace
}  // namespace ruk
