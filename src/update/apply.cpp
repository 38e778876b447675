#include "update/apply.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/logs.hpp"
#include "core/process.hpp"
#include "core/text/shell_word.hpp"
#include "core/text/utf8.hpp"
#include "update/program_path.hpp"

namespace ruk::update {

namespace {

std::mutex exit_mutex;
std::function<void()> exit_override;

VoidResult log_update(const std::filesystem::path& data_dir, std::string_view line) {
  return append_log(data_dir, "update", line);
}

Result<std::string> utf8_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text::is_valid_utf8(text)) {
    return fail("path is not valid UTF-8: " + text::to_valid_utf8_lossy(text));
  }
  return text;
}

}  // namespace

void testing::set_exit_after_apply(std::function<void()> exit) {
  std::lock_guard lock(exit_mutex);
  exit_override = std::move(exit);
}

std::string escape_for_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[](){}*+?|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> build_replacement_script(const std::filesystem::path& target,
                                             const std::filesystem::path& package,
                                             const std::filesystem::path& backup, pid_t pid) {
  auto target_text = utf8_path(target);
  if (!target_text) return fail(target_text.error());
  auto package_text = utf8_path(package);
  if (!package_text) return fail(package_text.error());
  auto backup_text = utf8_path(backup);
  if (!backup_text) return fail(backup_text.error());

  // The wait tests the server's own id as well as the path: `pgrep -f` reads
  // the path as a regular expression against command lines, which name the
  // program as it was started (maybe relative, maybe through a link). The
  // copy goes through a temporary file and a rename, so that a failed copy
  // never leaves half a program in place.
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  line("#!/bin/sh");
  line("TARGET=" + text::shell_single_quoted(*target_text));
  line("NEW=" + text::shell_single_quoted(*package_text));
  line("BACKUP=" + text::shell_single_quoted(*backup_text));
  line("PID=" + text::shell_single_quoted(std::to_string(pid)));
  line("PAT=" + text::shell_single_quoted(escape_for_pattern(*target_text)));
  line("resign() {");
  line("  APP=$(dirname \"$(dirname \"$(dirname \"$1\")\")\")");
  line("  case \"$APP\" in");
  line("    *.app) if [ -x /usr/bin/codesign ]; then /usr/bin/codesign --force --deep --sign - "
       "\"$APP\" >/dev/null 2>&1 || true; fi ;;");
  line("  esac");
  line("}");
  line("while kill -0 \"$PID\" 2>/dev/null || pgrep -f \"$PAT\" > /dev/null 2>&1; do");
  line("  sleep 1");
  line("done");
  line("cp \"$NEW\" \"$TARGET.$$\" && mv -f \"$TARGET.$$\" \"$TARGET\"");
  line("chmod +x \"$TARGET\"");
  line("resign \"$TARGET\"");
  line("nohup \"$TARGET\" --background >/dev/null 2>&1 &");
  line("sleep 5");
  line("if ! pgrep -f \"$PAT\" > /dev/null 2>&1; then");
  line("  cp \"$BACKUP\" \"$TARGET.$$\" && mv -f \"$TARGET.$$\" \"$TARGET\"");
  line("  chmod +x \"$TARGET\"");
  line("  resign \"$TARGET\"");
  line("  nohup \"$TARGET\" --background >/dev/null 2>&1 &");
  line("fi");
  line("exit 0");
  return s;
}

VoidResult apply_update(const std::filesystem::path& data_dir, const PendingUpdate& pending) {
  auto target = current_exe_path();
  std::filesystem::path package(pending.packagePath);
  std::filesystem::path backup(pending.backupPath);
  if (auto made = fs::create_private_directories(backup.parent_path()); !made) {
    return fail("创建备份目录失败: " + made.error());
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) {
    std::filesystem::remove(backup, ec);
  }
  if (auto copied = fs::copy_file_replacing(target, backup); !copied) {
    return fail("备份旧版本失败: " + copied.error());
  }
  if (auto logged = log_update(data_dir, "旧版本已备份: " + pending.backupPath); !logged) return logged;

  auto script_path = data_dir / "update" /
                     fmt::format("apply-{}.{}", format_local_time(clock_now(), "%Y%m%d%H%M%S"), "sh");
  auto script = build_replacement_script(target, package, backup, ::getpid());
  if (!script) return fail("写入替换脚本失败: " + script.error());
  // A script of an earlier attempt in the same second may still be read by
  // its shell: the new one replaces the name, never the text being read.
  if (auto written = fs::replace_file(script_path, *script, {.mode = fs::kPrivateFileMode});
      !written) {
    return fail("写入替换脚本失败: " + written.error());
  }
  auto started = process::spawn_detached({"sh", script_path.string()});
  if (!started) return fail("启动替换脚本失败: " + started.error());
  if (auto logged = log_update(data_dir, "替换脚本已启动，进程即将退出以释放文件句柄"); !logged) {
    return logged;
  }
  try {
    std::thread(exit_after_apply).detach();
  } catch (const std::system_error&) {
    // The script already waits for this process to end; it must end.
    exit_after_apply();
  }
  return {};
}

void apply_update_worker(PhotoServerState state, PendingUpdate pending) {
  auto applied = apply_update(state.data_dir, pending);
  if (applied) return;
  (void)log_update(state.data_dir, "应用更新失败: " + applied.error());
  state.update_state->with([&](UpdateState& s) {
    s.phase = UpdatePhase::kReady;
    s.pending = std::move(pending);
  });
}

void exit_after_apply() {
  std::function<void()> replaced;
  {
    std::lock_guard lock(exit_mutex);
    replaced = exit_override;
  }
  if (replaced) {
    replaced();
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  // Static destructors must not run while the other threads still use what
  // they destroy.
  ::_exit(0);
}

}  // namespace ruk::update
