// The backup and migration task files as a disk may hold them after a crash,
// a full disk or an edit by hand, read by everything that reads them: the
// loads, the status summaries, the test for a running migration, the repair
// at start-up, the preparation of a resumption, and a save of what was read.
//
// Input: a byte that picks the file and the step, a byte that picks the task
// to resume, then the file's bytes.
//
// Properties: the load agrees with the reader's rules (not UTF-8: a read
// failure; only white space: no tasks; else the records or "解析数据失败: "
// with the reader's message), every message is valid UTF-8; the summaries
// fail exactly when the load does and keep their percentages within 100; a
// save writes what reads back the same; the repair marks exactly the tasks
// left "running" or "resuming" without `finishedAt` and touches no other, and
// rewrites nothing when none is; a resumption changes only its own task; and
// nothing deletes any file but a task's own temporary copy (whatever paths
// the file names, deletions outside this target's folder are only noted).

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "backup/file_copy.hpp"
#include "backup/status.hpp"
#include "backup/task_records.hpp"
#include "backup/task_repair.hpp"
#include "core/data_file.hpp"
#include "core/json/record.hpp"
#include "core/state.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

namespace stdfs = std::filesystem;

const ruk::fuzz::ScratchFolder& scratch() {
  static ruk::fuzz::ScratchFolder folder("ruk-fuzz-task-files", true);
  return folder;
}

// While a step runs, every unlink is noted; only one inside the scratch
// folder is carried out. Outside a step (libFuzzer's own files) unlink is
// the system's.
bool watching = false;
std::vector<std::string> unlinked;

bool inside_scratch(const char* path) {
  stdfs::path p = stdfs::path(path).is_absolute() ? stdfs::path(path) : stdfs::current_path() / path;
  std::string normal = p.lexically_normal().native();
  std::string root = scratch().path().native() + "/";
  return normal.starts_with(root);
}

}  // namespace

extern "C" int unlink(const char* path) {
  if (watching) {
    unlinked.emplace_back(path);
    if (!inside_scratch(path)) {
      errno = ENOENT;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace {

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const stdfs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Deletions a step made: inside the data folder (the writer's own temporary
// files) anything goes; elsewhere only the temporary copy of an item's
// target, and only of an item that the step put back to "waiting".
template <class Task>
void check_deletions(const stdfs::path& data_folder, const std::vector<Task>& before) {
  for (const auto& path : unlinked) {
    if (stdfs::path(path).parent_path() == data_folder) continue;
    RUK_FUZZ_CHECK_MSG(path.ends_with(".ruk-backup-tmp"), path);
    bool own = false;
    for (const auto& task : before) {
      for (const auto& f : task.files) {
        own = own || (f.tempPath == path && ruk::backup_temp_path(f.targetPath) == path);
      }
    }
    RUK_FUZZ_CHECK_MSG(own, path);
  }
}

bool unfinished_run(const std::string& status) { return status == "running" || status == "resuming"; }

template <class Task>
void check_repaired(const std::vector<Task>& before, const std::vector<Task>& after,
                    const std::string& message) {
  RUK_FUZZ_CHECK(before.size() == after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const Task& b = before[i];
    const Task& a = after[i];
    if (!unfinished_run(b.taskStatus) || b.finishedAt) {
      RUK_FUZZ_CHECK(a == b);
      continue;
    }
    RUK_FUZZ_CHECK(a.taskStatus == "interrupted" && a.interruptedAt && a.message == message);
    RUK_FUZZ_CHECK(a.id == b.id && a.startedAt == b.startedAt && a.files.size() == b.files.size());
    for (std::size_t j = 0; j < a.files.size(); ++j) {
      const auto& fa = a.files[j];
      const auto& fb = b.files[j];
      if (fb.status == "copying") {
        RUK_FUZZ_CHECK(fa.status == "waiting" && !fa.message);
      } else {
        RUK_FUZZ_CHECK(fa == fb);
      }
    }
    RUK_FUZZ_CHECK(a.totalCount == a.files.size());
  }
}

struct BackupKind {
  using Task = ruk::BackupTask;
  static constexpr const char* file = "backup-tasks.json";
  static constexpr const char* interrupted = "备份中断，点击继续备份";
  static auto load(const stdfs::path& d) { return ruk::load_backup_tasks(d); }
  static auto save(const stdfs::path& d, const std::vector<Task>& t) {
    return ruk::save_backup_tasks(d, t);
  }
  static void repair(const ruk::PhotoServerState& s) { ruk::mark_interrupted_backup_tasks(s); }
  static auto resume(const stdfs::path& d, std::string_view id) {
    return ruk::prepare_backup_resume(d, id);
  }
  static bool may_resume(const Task& t) { return t.taskStatus == "interrupted"; }

  static void summaries(const stdfs::path& d, const ruk::Result<std::vector<Task>>& loaded) {
    auto status = ruk::build_backup_status(d);
    RUK_FUZZ_CHECK(status.has_value() == loaded.has_value());
    if (!status) return;
    RUK_FUZZ_CHECK(status->progressPercent <= 100);
    std::string text = ruk::json::to_compact(*status);
    RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));
    auto again = ruk::json::read_text<ruk::BackupStatus>(text);
    RUK_FUZZ_CHECK(again.has_value() && *again == *status);
  }
};

struct MigrationKind {
  using Task = ruk::MigrationTask;
  static constexpr const char* file = "migration-tasks.json";
  static constexpr const char* interrupted = "迁移中断，点击继续迁移";
  static auto load(const stdfs::path& d) { return ruk::load_migration_tasks(d); }
  static auto save(const stdfs::path& d, const std::vector<Task>& t) {
    return ruk::save_migration_tasks(d, t);
  }
  static void repair(const ruk::PhotoServerState& s) { ruk::mark_interrupted_migration_tasks(s); }
  static auto resume(const stdfs::path& d, std::string_view id) {
    return ruk::prepare_migration_resume(d, id);
  }
  static bool may_resume(const Task& t) {
    return t.taskStatus == "interrupted" || t.taskStatus == "failed" ||
           t.taskStatus == "partial_success";
  }

  static void summaries(const stdfs::path& d, const ruk::Result<std::vector<Task>>& loaded) {
    auto statuses = ruk::build_migration_statuses(d);
    RUK_FUZZ_CHECK(statuses.has_value() == loaded.has_value());
    auto running = ruk::is_migration_running(d);
    RUK_FUZZ_CHECK(running.has_value() == loaded.has_value());
    if (!statuses) return;
    bool any = std::any_of(loaded->begin(), loaded->end(),
                           [](const Task& t) { return unfinished_run(t.taskStatus); });
    RUK_FUZZ_CHECK(*running == any);
    for (const auto& s : *statuses) RUK_FUZZ_CHECK(s.progressPercent <= 100);
    for (std::size_t i = 0; i < statuses->size(); ++i) {
      for (std::size_t j = i + 1; j < statuses->size(); ++j) {
        RUK_FUZZ_CHECK((*statuses)[i].directoryId != (*statuses)[j].directoryId ||
                       (*statuses)[i].directoryKind != (*statuses)[j].directoryKind);
      }
    }
    std::string text = ruk::json::to_compact(*statuses);
    RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));
  }
};

template <class Kind>
void run(std::uint8_t step, std::uint8_t pick, std::string_view bytes) {
  using Task = typename Kind::Task;
  const stdfs::path data_dir = scratch().path() / "d";
  const stdfs::path data_folder = data_dir / "data";
  const stdfs::path file = data_folder / Kind::file;
  stdfs::create_directories(data_folder);

  // A file written in place within one tick of the clock, at the same size,
  // may look unchanged to the readers, which keep what they parsed while the
  // file's identity holds; a load that finds no file forgets it.
  stdfs::remove(file);
  RUK_FUZZ_CHECK(Kind::load(data_dir).has_value());
  write_file(file, bytes);

  auto loaded = Kind::load(data_dir);
  if (!ruk::text::is_valid_utf8(bytes)) {
    RUK_FUZZ_CHECK(!loaded && loaded.error().starts_with("读取数据失败: "));
  } else if (ruk::is_blank_text(bytes)) {
    RUK_FUZZ_CHECK(loaded && loaded->empty());
  } else {
    auto parsed = ruk::json::read_text<std::vector<Task>>(bytes);
    RUK_FUZZ_CHECK(parsed.has_value() == loaded.has_value());
    if (parsed) {
      RUK_FUZZ_CHECK(*parsed == *loaded);
    } else {
      RUK_FUZZ_CHECK(loaded.error() == "解析数据失败: " + parsed.error().to_string());
    }
  }
  if (!loaded) RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(loaded.error()));
  Kind::summaries(data_dir, loaded);
  if (!loaded) return;

  const std::vector<Task> before = *loaded;
  unlinked.clear();
  switch (step % 3) {
    case 0: {
      ruk::PhotoServerState state;
      state.data_dir = data_dir;
      watching = true;
      Kind::repair(state);
      watching = false;
      auto after = Kind::load(data_dir);
      RUK_FUZZ_CHECK(after.has_value());
      check_repaired(before, *after, Kind::interrupted);
      bool any = std::any_of(before.begin(), before.end(), [](const Task& t) {
        return unfinished_run(t.taskStatus) && !t.finishedAt;
      });
      if (!any) RUK_FUZZ_CHECK(read_file(file) == bytes);
      break;
    }
    case 1: {
      std::string id = before.empty() ? std::string(bytes.substr(0, 40))
                                      : before[pick % before.size()].id;
      watching = true;
      auto resumed = Kind::resume(data_dir, id);
      watching = false;
      auto after = Kind::load(data_dir);
      RUK_FUZZ_CHECK(after.has_value() && after->size() == before.size());
      std::string trimmed(ruk::text::trim_unicode_whitespace(id));
      auto found = std::find_if(before.begin(), before.end(),
                                [&](const Task& t) { return !trimmed.empty() && t.id == trimmed; });
      RUK_FUZZ_CHECK(resumed.has_value() == (found != before.end() && Kind::may_resume(*found)));
      RUK_FUZZ_CHECK(resumed || ruk::text::is_valid_utf8(resumed.error()));
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (resumed && &before[i] == &*found) {
          RUK_FUZZ_CHECK((*after)[i].taskStatus == "resuming");
        } else if (!resumed || before[i].id != trimmed) {
          RUK_FUZZ_CHECK((*after)[i] == before[i]);
        }
      }
      if (!resumed) RUK_FUZZ_CHECK(read_file(file) == bytes);
      break;
    }
    case 2: {
      RUK_FUZZ_CHECK(Kind::save(data_dir, before).has_value());
      std::string written = read_file(file);
      RUK_FUZZ_CHECK(written == ruk::json::to_pretty(before));
      auto again = Kind::load(data_dir);
      RUK_FUZZ_CHECK(again.has_value() && *again == before);
      break;
    }
  }
  check_deletions(data_folder, before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruk::fuzz::Bytes in(data, size);
  std::uint8_t step = in.byte();
  std::uint8_t pick = in.byte();
  if (step & 0x80) {
    run<MigrationKind>(step, pick, in.rest());
  } else {
    run<BackupKind>(step, pick, in.rest());
  }
  return 0;
}
