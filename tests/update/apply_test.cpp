// The apply step: the replacement script's text and how `sh` and `pgrep`
// read it, the apply with a stub `sh` first on PATH, and the checks before it.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "backup/task_records.hpp"
#include "core/process.hpp"
#include "update/apply.hpp"
#include "update/program_path.hpp"
#include "update/status.hpp"
#include "update_test_support.hpp"

// Checks the step that swaps the running program for a downloaded one, from the text of the shell
// script to the request that starts it. The script tests compare the generated text, then run its
// variable lines under the real `sh` and `pgrep`. The apply tests put a recording stub in place of
// `sh` and a counter in place of the process exit, so an apply can run to its end inside the test
// process. The table-driven tests give each row its own UpdateWorld, but the stub, PATH and exit
// counter are shared by all rows of a test.
extern char** environ;

namespace ruk::update {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The whole text is compared, so a change to a line, its order or its quoting shows up here. The
// apostrophe traces the quoting: the string is closed, an escaped quote added and the string
// reopened, so `it's` is written `it'\''s`.
TEST(ReplacementScript, TwentySevenLinesByteForByte) {
  auto text = build_replacement_script("/opt/ruk it's/server", "/d/update/download/1.3.0/server",
                                       "/d/update/backup/server.1.3.0.bak", 4242);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The wait loop ends only when the old pid is gone and no command line matches PAT. Each copy
  // goes to a temporary name beside TARGET and is then renamed over it, so TARGET is not seen half
  // written. Five seconds after the start, no match for PAT means the new program has died, and
  // the backup goes through the same steps. In `resign`, three dirname calls take
  // `/X.app/Contents/MacOS/server` to `/X.app`; other layouts fall through the case.
  const std::string expected =
      "#!/bin/sh\n"
      "TARGET='/opt/ruk it'\\''s/server'\n"
      "NEW='/d/update/download/1.3.0/server'\n"
      "BACKUP='/d/update/backup/server.1.3.0.bak'\n"
      "PID='4242'\n"
      "PAT='/opt/ruk it'\\''s/server'\n"
      "resign() {\n"
      "  APP=$(dirname \"$(dirname \"$(dirname \"$1\")\")\")\n"
      "  case \"$APP\" in\n"
      "    *.app) if [ -x /usr/bin/codesign ]; then /usr/bin/codesign --force --deep --sign - \"$APP\" "
      ">/dev/null 2>&1 || true; fi ;;\n"
      "  esac\n"
      "}\n"
      "while kill -0 \"$PID\" 2>/dev/null || pgrep -f \"$PAT\" > /dev/null 2>&1; do\n"
      "  sleep 1\n"
      "done\n"
      "cp \"$NEW\" \"$TARGET.$$\" && mv -f \"$TARGET.$$\" \"$TARGET\"\n"
      "chmod +x \"$TARGET\"\n"
      "resign \"$TARGET\"\n"
      "nohup \"$TARGET\" --background >/dev/null 2>&1 &\n"
      "sleep 5\n"
      "if ! pgrep -f \"$PAT\" > /dev/null 2>&1; then\n"
      "  cp \"$BACKUP\" \"$TARGET.$$\" && mv -f \"$TARGET.$$\" \"$TARGET\"\n"
      "  chmod +x \"$TARGET\"\n"
      "  resign \"$TARGET\"\n"
      "  nohup \"$TARGET\" --background >/dev/null 2>&1 &\n"
      "fi\n"
      "exit 0\n";
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 27);

  // `pgrep -f` reads PAT as an extended regular expression, so each special character needs a
  // backslash: unescaped, `(x86)` would be a group and match `x86` without its parentheses.
  // Slashes and blanks stay as they are.
  auto pattern = build_replacement_script("/Program Files (x86)/a.b+c[1]/{x}*?|^$\\", "/n", "/b", 1);
  ASSERT_TRUE(pattern.has_value());
  EXPECT_NE(pattern->find("\nPAT='/Program Files \\(x86\\)/a\\.b\\+c\\[1\\]/\\{x\\}\\*\\?\\|\\^\\$\\\\'\n"),
            std::string::npos)
      << *pattern;

  // A path that is not UTF-8 would be written as another path.
  for (auto [target, package, backup] :
       {std::tuple{"/opt/\xFF/server", "/n", "/b"}, std::tuple{"/t", "/n/\xC3", "/b"},
        std::tuple{"/t", "/n", "/b\x80"}}) {
    // One bad path of the three is enough for a refusal. 0xFF does not occur in UTF-8, 0xC3 opens
    // a two-byte sequence that is not finished, and 0x80 continues one that was not begun.
    auto refused = build_replacement_script(target, package, backup, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("path is not valid UTF-8: ")) << refused.error();
  }
}

// Starts a process whose command line begins with `path`, as a server
// started by its path has; ended by its id.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& path) {
    std::string sleep = "/bin/sleep";
    std::string seconds = "60";
    // The file that runs is /bin/sleep, but argv[0] is the wanted path, and argv is what `pgrep
    // -f` matches against. The 60 seconds bound its life should the test die before ending it.
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, sleep.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~NamedProcess() { end(); }
  void end() {
    // kill with -1 would signal every process this user may signal, and with 0 the whole process
    // group, so a failed spawn has to stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit end(), do nothing; by then
    // the id could belong to another process.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Each folder name holds characters that the shell or a regular expression would read as its own
// syntax. For each, the script's variables are printed back and PAT is tried three times: with
// only a decoy running, with the server running, and after the server has ended.
TEST(ReplacementScript, AwkwardPathsReachTheShellLiterallyAndPgrepFindsThem) {
  test::TempDir dir;
  const std::string names[] = {
      "it's here",        "say \"hi\"",      "cost $HOME $(id) ${x}", "back`tick`",
      "back\\slash \\n",  "Program Files (x86)", "c++ server",          "tag [1]",
      "a.b*c?d|e^f{2}",   "  lead and trail  ",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string target = (dir.path() / name / "ruk-photo-server").string();
    auto script = build_replacement_script(target, dir.path() / name / "new", dir.path() / "b.bak", 1);
    ASSERT_TRUE(script.has_value());
    // The value lines as the script has them, then a probe instead of the rest.
    std::string head;
    std::size_t pos = 0;
    // Six steps pass the shebang, TARGET, NEW, BACKUP, PID and PAT, leaving `pos` at the start of
    // `resign`. A line added to or removed from the head of the script changes this count.
    for (int line = 0; line < 6; ++line) pos = script->find('\n', pos) + 1;
    head = script->substr(0, pos);
    auto probe = dir.path() / "probe.sh";
    test::write_text(probe, head +
                                "printf '%s|%s|%s|%s\\n' \"$TARGET\" \"$NEW\" \"$BACKUP\" \"$PID\"\n"
                                "if pgrep -f \"$PAT\" > /dev/null 2>&1; then echo found; else echo missing; fi\n");
    // `sh` gets the probe as a file, so its own command line holds the probe's path and not the
    // target, which PAT would otherwise find.
    auto run = [&] { return process::run_captured({"sh", probe.string()}); };

    // The same path with each `r` as `R` (`Ruk-photo-seRveR`): it must not count as the server, so
    // the match has to respect case. The decoy runs until the end of the iteration.
    std::string decoy_path = target;
    std::replace(decoy_path.begin(), decoy_path.end(), 'r', 'R');
    NamedProcess decoy(decoy_path);
    auto alone = run();
    ASSERT_TRUE(alone.has_value()) << alone.error();
    std::string values = target + "|" + (dir.path() / name / "new").string() + "|" +
                         (dir.path() / "b.bak").string() + "|1\n";
    EXPECT_EQ(alone->out, values + "missing\n");

    NamedProcess server(target);
    // Without this check a failed spawn would show up below as a pattern that does not match.
    ASSERT_GT(server.pid(), 0);
    auto found = run();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->out, values + "found\n");
    server.end();
    // Finding nothing once the server has ended is what lets the script's wait loop finish.
    EXPECT_EQ(run()->out, values + "missing\n");
  }
}

// Holds a ready-made record whose package exists but whose backup does not, so a backup file found
// later shows that the backup step ran.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pending.version = "1.3.0";
    pending.notes = "n";
    pending.executableName = "ruk-photo-server";
    pending.packagePath = (world.data_dir() / "update" / "download" / "1.3.0" / "ruk-photo-server").string();
    pending.backupPath = (world.data_dir() / "update" / "backup" / "ruk-photo-server.1.3.0.bak").string();
    test::write_text(pending.packagePath, "new program");
  }
  std::string sh_calls() { return stub.sh_calls(); }
  std::vector<stdfs::path> scripts() {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // With `ec` a folder that is not there gives an empty list instead of an exception.
    for (const auto& e : stdfs::directory_iterator(world.data_dir() / "update", ec)) {
      if (e.path().filename().string().starts_with("apply-")) out.push_back(e.path());
    }
    return out;
  }
  // Sets phase and record together, because start_update_apply refuses kReady without a record.
  void make_ready() {
    world.state.update_state->with([&](UpdateState& s) {
      s.phase = UpdatePhase::kReady;
      s.pending = pending;
    });
  }

  test::StubbedApply stub;
  test::UpdateWorld world;
  // This and `program` refer into `stub`, which must stay declared above them: members are
  // initialised in the order of declaration.
  std::atomic<int>& exits = stub.exits;
  const stdfs::path& program = stub.program;
  PendingUpdate pending;
};

// apply_update takes the data folder and the record, not the update state, so no phase has to be
// arranged.
TEST_F(ApplyTest, BacksUpWritesAndStartsTheScriptThenExits) {
  // A backup left by an earlier attempt has to be overwritten, or a rollback would bring back the
  // wrong program.
  test::write_text(pending.backupPath, "backup of an earlier attempt");
  ASSERT_TRUE(apply_update(world.data_dir(), pending));

  EXPECT_EQ(test::slurp(pending.backupPath), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(pending.backupPath.c_str(), &st), 0);
  // A plainly written file has no execute bits, so 0750 shows that the backup's mode is dealt with
  // as well as its bytes.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto written = scripts();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(std::regex_match(written[0].filename().string(), std::regex(R"(apply-\d{14}\.sh)")));
  // The apply runs inside this process, so the pid the script waits for is the test's own.
  auto expected = build_replacement_script(program, pending.packagePath, pending.backupPath, ::getpid());
  EXPECT_EQ(test::slurp(written[0]), *expected);
  ASSERT_EQ(::stat(written[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "started through sh, never made executable";
  // The stub may write its record after apply_update has returned, hence the polling.
  EXPECT_TRUE(test::eventually([&] { return sh_calls() == written[0].string() + "\n"; })) << sh_calls();
  EXPECT_TRUE(test::eventually([&] { return exits == 1; }));
  EXPECT_EQ(world.log_lines("update"),
            (std::vector<std::string>{"旧版本已备份: " + pending.backupPath,
                                      "替换脚本已启动，进程即将退出以释放文件句柄"}));
  EXPECT_EQ(test::slurp(program), "old program") << "the script, not the server, replaces it";
}

// The rows follow the order of the steps: backup folder, backup copy, script file, start of `sh`.
// `backup_made` turns true at the third row because the copy is already made when the script is
// written.
TEST_F(ApplyTest, FailuresPutTheRecordBackAsReady) {
  struct Case {
    const char* name;
    std::function<void(PendingUpdate&)> arrange;
    std::string error_prefix;
    bool backup_made;
  };
  const Case cases[] = {
      {"backup folder blocked by a file",
       [&](PendingUpdate& p) {
         // A plain file stands where the backup's parent folder should be, so the folder cannot be
         // created.
         test::write_text(world.data_dir() / "blocked", "file");
         p.backupPath = (world.data_dir() / "blocked" / "x.bak").string();
       },
       "创建备份目录失败: ", false},
      {"program gone",
       [&](PendingUpdate&) { testing::set_current_exe_path(stub.dir.path() / "missing"); },
       "备份旧版本失败: No such file or directory (os error 2)", false},
      {"package path not UTF-8",
       [&](PendingUpdate& p) { p.packagePath += "\xFF"; },
       "写入替换脚本失败: path is not valid UTF-8: ", true},
      {"no sh to start", [&](PendingUpdate&) { ::setenv("PATH", (stub.dir.path() / "empty").c_str(), 1); },
       "启动替换脚本失败: No such file or directory (os error 2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpdateWorld fresh;
    PendingUpdate record = pending;
    record.backupPath = (fresh.data_dir() / "update" / "backup" / "ruk-photo-server.1.3.0.bak").string();
    // Runs after the default backup path is set, so that a row can replace it.
    c.arrange(record);
    fresh.state.update_state->with([&](UpdateState& s) {
      s.phase = UpdatePhase::kApplying;
      s.pending = PendingUpdate{.version = "other"};
    });
    // Called directly instead of through start_update_apply, so the state can be read as soon as
    // it returns.
    apply_update_worker(fresh.state.clone(), record);
    UpdateState s = fresh.state.update_state->snapshot();
    EXPECT_EQ(s.phase, UpdatePhase::kReady);
    ASSERT_TRUE(s.pending.has_value());
    EXPECT_EQ(s.pending->version, "1.3.0") << "the worker's copy replaces what was there";
    EXPECT_EQ(s.pending->packagePath, record.packagePath);
    auto log = fresh.log_lines("update");
    ASSERT_FALSE(log.empty());
    // Only the last line is compared, since a row that got past the copy may have logged the
    // backup before the failure.
    EXPECT_TRUE(log.back().starts_with("应用更新失败: " + c.error_prefix)) << log.back();
    EXPECT_EQ(stdfs::exists(record.backupPath), c.backup_made);
    EXPECT_TRUE(scripts().empty());
    // Undoes what a row did to PATH and to the program's path; both outlive the row and would make
    // the next one fail for the wrong reason.
    stub.stub_first_on_path();
    testing::set_current_exe_path(program);
  }
  EXPECT_FALSE(stdfs::exists(stub.calls_file())) << "no script was started";
  // A failed apply must leave the server running.
  EXPECT_EQ(exits, 0);
}

// One record without its brackets: the file holds an array, so the rows add `[` and `]`, and a
// bare `{}` serves as the malformed case.
std::string backup_task(const std::string& status) {
  return R"({"id":"b1","taskType":"manual","taskStatus":")" + status +
         R"(","backupTypes":["photo"],"totalCount":0,"successCount":0,"failCount":0,"skippedCount":0,)"
         R"("currentFileName":null,"startedAt":"2024-05-01 10:00:00","finishedAt":null,"interruptedAt":null,)"
         R"("message":null,"files":[]})";
}
std::string migration_task(const std::string& status) {
  return R"({"id":"m1","directoryId":"d1","directoryKind":"photo","dirType":"photo","sourcePath":"/a",)"
         R"("targetPath":"/b","taskStatus":")" +
         status +
         R"(","totalCount":0,"successCount":0,"failCount":0,"currentFileName":null,)"
         R"("startedAt":"2024-05-01 10:00:00","finishedAt":null,"interruptedAt":null,"message":null,"files":[]})";
}

TEST_F(ApplyTest, ChecksBeforeTheApplyInTheirOrder) {
  struct Case {
    const char* name;
    std::uint64_t uploads;
    std::string backups;
    std::string migrations;
    std::optional<UpdatePhase> phase;  // ready with the record unless set
    bool with_record;
    // Empty for a row whose apply is accepted.
    std::optional<ApplyRefusal::Kind> kind;
    // Compared as a prefix, because a parse error goes on with its details.
    std::string message;
  };
  const std::string busy = "存在正在运行任务，暂不能更新";
  // An upload count of 2 beside a cut-off migration file gives kBusy, not kTaskFile, so uploads
  // are looked at before that file is parsed. Running and resuming migrations block the apply,
  // interrupted ones do not.
  const Case cases[] = {
      {"upload in progress", 1, "", "", {}, true, ApplyRefusal::Kind::kBusy, busy},
      {"migration running", 0, "", "[" + migration_task("running") + "]", {}, true, ApplyRefusal::Kind::kBusy, busy},
      {"migration resuming", 0, "", "[" + migration_task("resuming") + "]", {}, true, ApplyRefusal::Kind::kBusy, busy},
      {"backup running", 0, "[" + backup_task("running") + "]", "", {}, true, ApplyRefusal::Kind::kBusy, busy},
      {"migration file malformed", 0, "", "[{", {}, true, ApplyRefusal::Kind::kTaskFile, "解析数据失败: "},
      {"backup file malformed", 0, "{}", "", {}, true, ApplyRefusal::Kind::kTaskFile, "解析数据失败: "},
      {"upload wins over a malformed file", 2, "", "[{", {}, true, ApplyRefusal::Kind::kBusy, busy},
      {"idle", 0, "", "", UpdatePhase::kIdle, false, ApplyRefusal::Kind::kState, "当前状态不可应用更新（idle）"},
      {"downloading", 0, "", "", UpdatePhase::kDownloading, false, ApplyRefusal::Kind::kState,
       "当前状态不可应用更新（downloading）"},
      {"applying", 0, "", "", UpdatePhase::kApplying, true, ApplyRefusal::Kind::kState,
       "当前状态不可应用更新（applying）"},
      {"ready without a record", 0, "", "", UpdatePhase::kReady, false, ApplyRefusal::Kind::kState,
       "没有待应用的更新"},
      {"interrupted tasks do not count", 0, "[" + backup_task("interrupted") + "]",
       "[" + migration_task("interrupted") + "]", {}, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UpdateWorld fresh;
    fresh.state.active_uploads->store(c.uploads);
    // Rows with empty text get no file at all, which has to count as having no tasks.
    if (!c.backups.empty()) test::write_text(fresh.data_dir() / "data" / "backup-tasks.json", c.backups);
    if (!c.migrations.empty()) test::write_text(fresh.data_dir() / "data" / "migration-tasks.json", c.migrations);
    PendingUpdate record = pending;
    record.backupPath = (fresh.data_dir() / "update" / "backup" / "ruk-photo-server.1.3.0.bak").string();
    fresh.state.update_state->with([&](UpdateState& s) {
      s.phase = c.phase.value_or(UpdatePhase::kReady);
      if (c.with_record) s.pending = record;
    });
    auto started = start_update_apply(fresh.state);
    if (!c.kind) {
      ASSERT_TRUE(started.has_value()) << started.error().message;
      EXPECT_EQ(fresh.state.update_state->snapshot().phase, UpdatePhase::kApplying);
      // `exits` belongs to the fixture and is not reset between rows, so 1 is right only while the
      // table has a single accepted row. Waiting also keeps `fresh` and its folder in place until
      // the apply reaches its exit.
      EXPECT_TRUE(test::eventually([&] { return exits == 1; }));
      continue;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, *c.kind);
    EXPECT_TRUE(started.error().message.starts_with(c.message)) << started.error().message;
    // A refusal leaves the phase as it was: an apply already under way stays kApplying.
    EXPECT_EQ(fresh.state.update_state->snapshot().phase, c.phase.value_or(UpdatePhase::kReady));
  }
}

// Testing for kReady and moving to kApplying must be one step. Were they separate, two of the
// eight threads could both see kReady and start two scripts; as it is, seven are told that the
// state is applying.
TEST_F(ApplyTest, OfTwoApplyRequestsAtOnceOneStarts) {
  make_ready();
  std::vector<std::thread> requests;
  std::vector<std::expected<void, ApplyRefusal>> results(8);
  // `r` refers to an element of `results`, so the capture stays valid after its loop step. Each
  // thread writes its own element and the vector is not resized, so no lock is needed.
  for (auto& r : results) requests.emplace_back([&] { r = start_update_apply(world.state); });
  // The results may be read only after every thread has been joined.
  for (auto& t : requests) t.join();
  int started = 0;
  for (const auto& r : results) {
    if (r) {
      ++started;
    } else {
      EXPECT_EQ(r.error().message, "当前状态不可应用更新（applying）");
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(test::eventually([&] { return exits == 1; }));
  UpdateState s = world.state.update_state->snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::kApplying);
  ASSERT_TRUE(s.pending.has_value()) << "the record stays while the apply runs";
}

}  // namespace
}  // namespace ruk::update
