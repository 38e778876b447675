/*
 * Shows and cancels the export tasks kept as one list in "tasks.json". Both handlers load the
 * whole list from the file on each request, under one process-wide lock; a cancel edits the
 * matching entry and writes the list back.
 */
#include "photos/tasks.hpp"

#include "core/clock.hpp"
#include "core/data_file.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {

// The cancel body has no fields: any object, or an empty array.
struct CancelTaskRequest {};

std::filesystem::path tasks_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "tasks.json";
}

}  // namespace
}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::CancelTaskRequest> {
  static constexpr std::string_view name = "CancelTaskRequest";
  static constexpr auto fields = std::tuple<>();
};
}  // namespace ruk::json

namespace ruk {

// The mutex is made on the first call, which the language keeps to a single thread.
// load_photo_tasks and save_photo_tasks do not take it themselves, so a caller that changes the
// list holds it around both.
std::mutex& task_file_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::vector<PhotoTask>> load_photo_tasks(const std::filesystem::path& data_dir) {
  return read_data_list<PhotoTask>(tasks_file(data_dir), Absence::kAnyMetadataFailure);
}

VoidResult save_photo_tasks(const std::filesystem::path& data_dir,
                            const std::vector<PhotoTask>& tasks) {
  return write_data_list(tasks_file(data_dir), tasks);
}

http::Response get_task(const PhotoServerState& state, std::string_view task_id,
                        const http::Request& request) {
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  std::lock_guard lock(task_file_lock());
  auto tasks = load_photo_tasks(state.data_dir);
  // An unreadable file is reported rather than shown as a missing task.
  if (!tasks) return http::plain_answer(500, tasks.error());
  for (const auto& t : *tasks) {
    if (t.id == task_id) return http::json_answer(t);
  }
  return http::plain_answer(404, "任务不存在");
}

http::Response cancel_task(const PhotoServerState& state, std::string_view task_id,
                           http::Request& request) {
  // The body is read first: one that cannot be extracted is answered with the extractor's own
  // response, before the token is checked.
  auto body = http::extract_json<CancelTaskRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  // Held from the load to the save: the save writes the whole list, so a change another holder
  // made in between would be lost.
  std::lock_guard lock(task_file_lock());
  auto tasks = load_photo_tasks(state.data_dir);
  if (!tasks) return http::plain_answer(500, tasks.error());
  for (auto& t : *tasks) {
    if (t.id != task_id) continue;
    // A cancelled task is stored as failed, and the message tells why. t refers into *tasks, so
    // the save below writes these changes.
    t.taskStatus = "failed";
    t.message = "已取消";
    t.finishedAt = now_local_string();
    // A cancel that could not be saved did not happen; say so.
    if (auto saved = save_photo_tasks(state.data_dir, *tasks); !saved) {
      return http::plain_answer(500, saved.error());
    }
    return http::empty_answer(204);
  }
  return http::plain_answer(404, "任务不存在");
}

}  // namespace ruk
