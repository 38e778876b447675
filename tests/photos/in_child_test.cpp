// Work that needs a process of its own, done by a child of this test
// program: ImageMagick reads its policy once per process, and a variant
// task's peak memory is its own only in a process that does nothing else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "../support/eventually.hpp"
#include "../support/test_data.hpp"
#include "../support/test_support.hpp"
#include "photos/image_pipeline.hpp"
#include "photos/image_policy.hpp"
#include "photos/image_variants.hpp"

extern char** environ;

namespace ruk {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kJobVariable = "RUK_TEST_CHILD_JOB";
constexpr const char* kFolderVariable = "RUK_TEST_CHILD_FOLDER";

// Runs this program again with only the test below, which does `job` in
// `folder`; gives what the job wrote to folder/result once the child has
// ended. `env` adds to this process's environment or replaces its entries
// (HOME is the folder's "home", never this process's).
std::string run_in_child(const std::string& job, const stdfs::path& folder,
                         const std::vector<std::string>& env = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto replaced = [&](const std::string& e) { return entry.starts_with(e.substr(0, e.find('=') + 1)); };
    if (entry.starts_with("HOME=") || entry.starts_with("MAGICK_") || entry.starts_with("RUK_TEST_CHILD") ||
        std::any_of(env.begin(), env.end(), replaced)) {
      continue;
    }
    entries.emplace_back(entry);
  }
  stdfs::create_directories(folder / "home");
  entries.push_back(std::string(kJobVariable) + "=" + job);
  entries.push_back(std::string(kFolderVariable) + "=" + folder.string());
  entries.push_back("HOME=" + (folder / "home").string());
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = stdfs::read_symlink("/proc/self/exe").string();
  std::string also = "--gtest_also_run_disabled_tests", only = "--gtest_filter=DISABLED_InChild.Job";
  char* argv[] = {exe.data(), also.data(), only.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string output = (folder / "output").string();
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(120));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::slurp(folder / "output");
  return test::slurp(folder / "result");
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// The job: what a variant task adds to the process's peak resident memory.
std::string variant_task_memory(const stdfs::path& folder) {
  if (!init_image_libraries()) return "no libvips";
  // Forget the peak of start-up, where the kernel lets us.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_kb("VmRSS:");
  VariantOutcome outcome = generate_variants((folder / "IMG_0001.cr3").string(),
                                             (folder / "p.jpg").string(), (folder / "t.jpg").string(), 80, 50);
  long peak = status_kb("VmHWM:");
  std::ostringstream out;
  out << outcome.kind << " " << (peak - before) << " " << outcome.text;
  return out.str();
}

// The job: what ImageMagick lets itself be asked under the policy set up
// as at start-up ("ours") or under the system's alone ("none").
std::string image_policy_rights(const stdfs::path& folder) {
  if (std::getenv("RUK_TEST_CHILD_OURS") != nullptr && !use_image_policy(folder / "policy")) {
    return "policy not written";
  }
  if (!init_image_libraries()) return "no libvips";
  std::ostringstream out;
  out << "in_force=" << image_policy_in_force() << "\n";
  // Straight to ImageMagick, past the signature check: its own policy must
  // refuse what the check keeps from it.
  for (const auto& [label, file] : {std::pair{"svg", (folder / "drawing.bmp").string()},
                                    std::pair{"list", "@" + (folder / "list.txt").string()}}) {
    try {
      vips::VImage out_image;
      vips::VImage::call("magickload",
                         vips::VImage::option()->set("filename", file.c_str())->set("out", &out_image));
      out << label << "=read " << out_image.avg() << "\n";
    } catch (const vips::VError& e) {
      out << label << "=refused " << e.what() << "\n";
      vips_error_clear();
    }
  }
  auto bmp = decode_original((folder / "real.bmp").string(), 1);
  if (bmp) {
    out << "bmp=" << bmp->full.width << "x" << bmp->full.height << "\n";
  } else {
    out << "bmp=" << bmp.error() << "\n";
  }
  return out.str();
}

TEST(DISABLED_InChild, Job) {
  const char* job = std::getenv(kJobVariable);
  const char* folder = std::getenv(kFolderVariable);
  ASSERT_TRUE(job != nullptr && folder != nullptr) << "run by run_in_child only";
  std::string result = std::string(job) == "variant-memory" ? variant_task_memory(folder)
                                                             : image_policy_rights(folder);
  test::write_text(stdfs::path(folder) / "result", result);
}

TEST(InChild, AMarkerFilledOriginalKeepsTheVariantTaskSmall) {
  // 160 MiB of nothing but JPEG start markers: more than the bound itself,
  // so not even one copy of the file may be held.
  test::TempDir tmp;
  {
    std::string piece;
    for (int i = 0; i < 1024 * 1024 / 4; ++i) piece += "\xFF\xD8\xFF\xD8";
    std::ofstream out(tmp.path() / "IMG_0001.cr3", std::ios::binary);
    for (int i = 0; i < 160; ++i) out << piece;
  }
  std::vector<std::string> env;
#if defined(RUK_SANITIZE)
  // AddressSanitizer keeps freed memory aside to catch later use of it; the
  // EXIF reader frees a good deal while it looks at such a file. What counts
  // here is what the task holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  std::istringstream result(run_in_child("variant-memory", tmp.path(), env));
  int kind = -1;
  long grown_kb = -1;
  result >> kind >> grown_kb;
  EXPECT_EQ(kind, VariantOutcome::kPlaceholders) << result.str();
  EXPECT_GE(grown_kb, 0) << result.str();
  EXPECT_LT(grown_kb, 150 * 1024) << "kB of peak memory for the task";
}

TEST(InChild, ImageMagickRefusesEverythingButBmpUnderOurPolicy) {
  struct Case {
    const char* label;
    bool ours;
    std::string user_policy;  // in HOME/.config/ImageMagick, read after ours
    const char* expected;
  };
  const std::string permissive =
      R"(<policymap><policy domain="coder" rights="read" pattern="SVG" /></policymap>)";
  const Case cases[] = {
      {"ours", true, "", "in_force=1"},
      {"ours, then a user's policy that allows SVG", true, permissive, "in_force=0"},
      {"the system's alone", false, "", "in_force=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir tmp;
    test::write_text(tmp.path() / "real.bmp", test::bmp_of(8, 6, 10, 20, 30));
    test::write_text(tmp.path() / "drawing.bmp",
                     R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="red"/></svg>)");
    test::write_text(tmp.path() / "list.txt", (tmp.path() / "real.bmp").string());
    if (!c.user_policy.empty()) {
      test::write_text(tmp.path() / "home" / ".config" / "ImageMagick" / "policy.xml", c.user_policy);
    }
    std::vector<std::string> env;
    if (c.ours) env.push_back("RUK_TEST_CHILD_OURS=1");
    std::string result = run_in_child("image-policy", tmp.path(), env);
    EXPECT_NE(result.find(c.expected), std::string::npos) << result;
    if (c.ours && c.user_policy.empty()) {
      EXPECT_NE(result.find("svg=refused"), std::string::npos) << result;
      EXPECT_NE(result.find("not allowed by the security policy `SVG'"), std::string::npos) << result;
      EXPECT_NE(result.find("list=refused"), std::string::npos) << result;
      EXPECT_NE(result.find("bmp=8x6"), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find("bmp=ImageMagick 安全策略未生效，不解码 BMP 图片"), std::string::npos) << result;
    }
  }
}

}  // namespace
}  // namespace ruk
