#pragma once

// What the update tests share: a data folder with the shared
// state, a window that records what it was asked, and the update log.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/test_support.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "app/state.hpp"
#include "core/startup.hpp"
#include "shell/app_shell.hpp"
#include "update/apply.hpp"
#include "update/program_path.hpp"

namespace ruk::test {

class RecordingWindow : public AppHandle {
 public:
  void show_main_window() override {
    std::lock_guard lock(mutex);
    ++shown;
  }
  void hide_main_window() override {}
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), std::move(payload)});
  }
  bool request_exit(int) override { return false; }
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  Result<bool> build_tray(const TrayLayout&) override { return true; }

  std::mutex mutex;
  int shown = 0;
  std::vector<std::pair<std::string, std::string>> events;
};

// A data folder under a temporary folder and the state built on it.
struct UpdateWorld {
  explicit UpdateWorld(PhotoServerConfig config = {}) {
    state = build_state(dir.path() / "data", std::move(config), {});
  }
  const std::filesystem::path& data_dir() const { return state.data_dir; }
  std::vector<std::string> log_lines(const std::string& category) const {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir() / "logs", ec)) {
      if (!e.path().filename().string().starts_with("ruk-photo-" + category + "-")) continue;
      std::string text = slurp(e.path());
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        // Past the local time "YYYY-MM-DD HH:MM:SS " that every line begins with.
        lines.push_back(line.size() > 20 ? line.substr(20) : line);
        pos = nl == std::string::npos ? text.size() : nl + 1;
      }
    }
    return lines;
  }

  TempDir dir;
  PhotoServerState state;
};

// Makes an apply harmless: the program it replaces is a file of the test's,
// `sh` is a stub first on PATH that records its arguments, and the exit
// after the apply only counts.
class StubbedApply {
 public:
  StubbedApply() {
    program = dir.path() / "prog dir" / "ruk-photo-server";
    write_text(program, "old program");
    ::chmod(program.c_str(), 0750);
    update::testing::set_current_exe_path(program);
    write_text(dir.path() / "bin" / "sh",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + calls_file().string() + "'\n");
    ::chmod((dir.path() / "bin" / "sh").c_str(), 0755);
    saved_path_ = std::getenv("PATH");
    stub_first_on_path();
    update::testing::set_exit_after_apply([this] { ++exits; });
  }
  ~StubbedApply() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    update::testing::set_exit_after_apply({});
    update::testing::set_current_exe_path({});
  }
  StubbedApply(const StubbedApply&) = delete;
  StubbedApply& operator=(const StubbedApply&) = delete;

  void stub_first_on_path() { ::setenv("PATH", ((dir.path() / "bin").string() + ":" + saved_path_).c_str(), 1); }
  // Each argument the stub `sh` was started with, one a line.
  std::string sh_calls() const { return slurp(calls_file()); }
  std::filesystem::path calls_file() const { return dir.path() / "sh-calls"; }

  TempDir dir;
  std::filesystem::path program;
  std::atomic<int> exits{0};

 private:
  std::string saved_path_;
};

}  // namespace ruk::test
