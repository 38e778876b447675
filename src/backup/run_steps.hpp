#pragma once

// Steps that the backup run and the migration run take alike over their
// task's file items.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/file_copy.hpp"
#include "backup/task_records.hpp"

namespace ruk::run_steps {

// "success", "skipped" and "failed" end a file; any other text leaves it to do.
bool is_done(std::string_view status);

// The counter of a task that a file status feeds, or null.
std::uint32_t* counter_for(BackupTask& task, std::string_view status);
std::uint32_t* counter_for(MigrationTask& task, std::string_view status);

// Changes one file's status and keeps the task's counts in step, so that a
// step costs the same whatever the task's size (a recount walks every file).
template <class Task>
void set_file_status(Task& task, BackupFileItem& file, std::string status) {
  if (std::uint32_t* before = counter_for(task, file.status); before && *before > 0) --*before;
  file.status = std::move(status);
  if (std::uint32_t* after = counter_for(task, file.status)) ++*after;
}

// The file a run works on next, copied out of the task.
struct Begun {
  std::size_t position = 0;
  BackupFileItem item;
};

// Takes the next file that is not done, searching from `from` (where the run
// got to) and, when nothing is left there and `restart` allows it, once from
// the start, which finds anything a hand put back. Marks it "copying" with its
// message cleared and makes its name the task's `currentFileName`. None when
// every file is done.
template <class Task>
std::optional<Begun> begin_next_file(Task& task, std::size_t from, bool restart = true) {
  auto& files = task.files;
  auto find = [&](std::size_t start) -> std::optional<std::size_t> {
    for (std::size_t i = start; i < files.size(); ++i) {
      if (!is_done(files[i].status)) return i;
    }
    return std::nullopt;
  };
  auto next = find(from);
  if (!next && restart && from > 0) next = find(0);
  if (!next) return std::nullopt;
  BackupFileItem& file = files[*next];
  set_file_status(task, file, "copying");
  file.message.reset();
  task.currentFileName = last_component(file.sourcePath);
  return Begun{*next, file};
}

// Puts the files whose status `requeue` picks back to "waiting", without
// their temporary copies and messages (the repair, the resumptions).
template <class Task, class Pred>
void requeue_files(Task& task, Pred&& requeue) {
  for (auto& file : task.files) {
    if (!requeue(file.status)) continue;
    remove_temp_copy(file);
    file.status = "waiting";
    file.message.reset();
  }
}

}  // namespace ruk::run_steps
