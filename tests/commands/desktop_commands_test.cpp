// The commands that reach the desktop: the shell's folder picker, awaited
// without a thread, and the file manager, started with a file URI.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "../support/eventually.hpp"
#include "../support/stub_commands.hpp"
#include "../support/test_support.hpp"
#include "app/state.hpp"
#include "command_client.hpp"

namespace ruk {
namespace {

using nlohmann::json;
using test::error_of;

// A shell whose picker stays open until the test answers it.
class PickerWindow : public AppHandle {
 public:
  using Done = std::function<void(std::optional<std::filesystem::path>)>;
  void show_main_window() override {}
  void hide_main_window() override {}
  void emit(std::string_view, std::string) override {}
  bool request_exit(int) override { return false; }
  void pick_folder(Done done) override {
    std::lock_guard lock(mutex);
    open.push_back(std::move(done));
  }
  Result<bool> build_tray(const TrayLayout&) override { return true; }
  std::size_t open_count() {
    std::lock_guard lock(mutex);
    return open.size();
  }
  Done take(std::size_t i) {
    std::lock_guard lock(mutex);
    return std::move(open.at(i));
  }

  std::mutex mutex;
  std::vector<Done> open;
};

class DesktopCommands : public ::testing::Test {
 protected:
  DesktopCommands() { state = build_state(tmp.path() / "data", PhotoServerConfig{}, {}); }

  test::TempDir tmp;
  PhotoServerState state;
};

TEST_F(DesktopCommands, ChooseDirectoryWaitsForTheOperatorWithoutHoldingAThread) {
  auto window = std::make_shared<PickerWindow>();
  state.app_handle->set(window);
  std::vector<test::Sent> pickers;
  // More open pickers than the commands have task threads.
  for (int i = 0; i < 6; ++i) pickers.push_back(test::send_command(state, "choose_directory"));
  ASSERT_TRUE(test::eventually([&] { return window->open_count() == 6; }));
  EXPECT_TRUE(test::call_command(state, "load_photo_server_config").has_value());
  for (auto& p : pickers) EXPECT_EQ(p.reply->count(), 0u);

  // Answered from the shell's own thread, as its main loop would.
  std::thread shell([&] {
    window->take(0)(std::filesystem::path("/Volumes/照片 \"盘\"/2024"));
    window->take(1)(std::nullopt);
    window->take(2)(std::filesystem::path("/media/\xff\xfe-disk"));
    window->take(3)(std::filesystem::path("/a\\b"));
    // The fifth picker's callback is dropped unanswered; the sixth stays open.
    window->take(4) = nullptr;
  });
  shell.join();
  // The pickers opened in whatever order the calls reached the shell.
  auto answered = [&] {
    return std::count_if(pickers.begin(), pickers.end(),
                         [](const test::Sent& p) { return p.reply->count() > 0; });
  };
  ASSERT_TRUE(test::eventually([&] { return answered() == 5; }));
  std::multiset<std::string> got;
  for (auto& p : pickers) {
    if (p.reply->count() > 0) got.insert(p.reply->first() ? *p.reply->first() : "error: " + p.reply->first().error());
  }
  EXPECT_EQ(got, (std::multiset<std::string>{
                     R"("/Volumes/照片 \"盘\"/2024")", "null",
                     "error: 所选文件夹路径不是有效的 UTF-8 文本: /media/\uFFFD\uFFFD-disk",
                     R"("/a\\b")", "error: 命令未返回结果"}));
  window->take(5)(std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return answered() == 6; }));
  for (auto& p : pickers) EXPECT_EQ(p.reply->count(), 1u);
}

TEST_F(DesktopCommands, TheHeadlessShellAnswersNullAsACancelledPicker) {
  // Without a shell at all: nothing to pick from.
  EXPECT_EQ(*test::call_command(state, "choose_directory"), "null");

  std::promise<Result<std::string>> chosen;
  ShellOptions options;
  options.setup = [&](std::shared_ptr<AppHandle> app) -> VoidResult {
    state.app_handle->set(app);
    std::thread([&, app] {
      chosen.set_value(test::call_command(state, "choose_directory"));
      app->request_exit(0);
    }).detach();
    return {};
  };
  auto code = run_shell(std::move(options), AppContext{}, {"--headless"}, tmp.path() / "data");
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*chosen.get_future().get(), "null");
}

TEST_F(DesktopCommands, OpenDirectoryHandsTheFileManagerAFileUriOfTheAbsolutePath) {
  test::StubCommands stubs;
  stubs.add("xdg-open", "exit 3");
  char* cwd = ::getcwd(nullptr, 0);
  const std::string here = cwd;
  std::free(cwd);
  struct Case {
    std::string path, uri;
  };
  const std::vector<Case> cases = {
      {"/srv/photos", "file:///srv/photos"},
      // Never an option, never another kind of address.
      {"-rf /x", "file://" + here + "/-rf%20/x"},
      {"/x/https:evil.example/a b", "file:///x/https%3Aevil.example/a%20b"},
      {"relative/dir", "file://" + here + "/relative/dir"},
      {"/照片/100%", "file:///%E7%85%A7%E7%89%87/100%25"},
      // A folder that does not exist is the file manager's to report.
      {"/does/not/exist", "file:///does/not/exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    stubs.clear_calls();
    EXPECT_EQ(*test::call_command(state, "open_directory", {{"path", c.path}}), "null");
    // The stub writes its line while the command has already answered.
    ASSERT_TRUE(test::eventually([&] { return stubs.calls().ends_with('\n'); }));
    EXPECT_EQ(stubs.calls(), "xdg-open [" + c.uri + "]\n");
  }

  stubs.remove("xdg-open");
  EXPECT_EQ(error_of(test::call_command(state, "open_directory", {{"path", "/srv"}})),
            "打开目录失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ruk
