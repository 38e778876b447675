#pragma once

// What the update tests share: a bounded wait, a data folder with the shared
// state, a window that records what it was asked, and the update log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_support.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "core/startup.hpp"
#include "shell/app_shell.hpp"

namespace ruk::test {

// Polls until `predicate` holds or `deadline` has passed; the last answer.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

}  // namespace ruk::test
