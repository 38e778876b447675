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
bool is_done(FileStatus status);

// The counter of a task that a file status feeds, or null.
std::uint32_t* counter_for(StoredBackupTask& task, FileStatus status);
std::uint32_t* counter_for(StoredMigrationTask& task, FileStatus status);

// Changes one file's status and keeps the task's counts in step, so that a
// step costs the same whatever the task's size (a recount walks every file).
template <class Task>
void set_file_status(Task& task, FileItems& files, std::size_t i, FileStatus status) {
  if (std::uint32_t* before = counter_for(task, files.status(i)); before && *before > 0) --*before;
  files.set_status(i, status);
  if (std::uint32_t* after = counter_for(task, status)) ++*after;
}

// A run's task and its items, or `missing` when the task is gone.
template <class Stored>
struct Found {
  Stored* task;
  FileItems* files;
};
template <class Stored>
Result<Found<Stored>> find_with_items(TaskList<Stored>& list, const std::string& id,
                                      const char* missing) {
  Stored* task = list.find(id);
  if (task == nullptr) return fail(missing);
  auto files = list.items(*task);
  if (!files) return fail(files.error());
  return Found<Stored>{task, *files};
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
std::optional<Begun> begin_next_file(Task& task, FileItems& files, std::size_t from,
                                     bool restart = true) {
  auto find = [&](std::size_t start) -> std::optional<std::size_t> {
    for (std::size_t i = start; i < files.size(); ++i) {
      if (!is_done(files.status(i))) return i;
    }
    return std::nullopt;
  };
  auto next = find(from);
  if (!next && restart && from > 0) next = find(0);
  if (!next) return std::nullopt;
  set_file_status(task, files, *next, FileStatus::kCopying);
  files.set_message(*next, std::nullopt);
  Begun begun{*next, files.at(*next)};
  task.currentFileName = last_component(begun.item.sourcePath);
  return begun;
}

// Puts the files whose status `requeue` picks back to "waiting", without
// their temporary copies and messages (the repair, the resumptions).
template <class Pred>
void requeue_files(FileItems& files, Pred&& requeue) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!requeue(files.status(i))) continue;
    remove_temp_copy(files.at(i));
    files.set_status(i, FileStatus::kWaiting);
    files.set_message(i, std::nullopt);
  }
}

}  // namespace ruk::run_steps
