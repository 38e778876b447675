/*
 * Declares the record kept for a task in "tasks.json", its JSON mapping, and the functions that
 * load, save, show and cancel tasks. Loading and saving both deal in the whole list, so a change
 * is a load, an edit in memory and a save. The caller keeps task_file_lock() across all three
 * steps, since a list saved between them by another thread would otherwise be overwritten.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "core/state.hpp"
#include "http/message.hpp"

namespace ruk {

// One finished export.
struct PhotoTask {
  std::string id;
  std::string taskType;
  std::string taskStatus;
  std::uint32_t totalCount = 0;
  std::uint32_t successCount = 0;
  std::uint32_t failCount = 0;
  std::string message;
  std::string startedAt;
  std::optional<std::string> finishedAt;

  // Compares every member, so two records with one id but different counts or messages are
  // unequal.
  bool operator==(const PhotoTask&) const = default;
};

// "tasks.json": a file whose metadata cannot be read holds no tasks.
Result<std::vector<PhotoTask>> load_photo_tasks(const std::filesystem::path& data_dir);
VoidResult save_photo_tasks(const std::filesystem::path& data_dir,
                            const std::vector<PhotoTask>& tasks);

// Held around every load, change and save of "tasks.json".
std::mutex& task_file_lock();

http::Response get_task(const PhotoServerState& state, std::string_view task_id,
                        const http::Request& request);
http::Response cancel_task(const PhotoServerState& state, std::string_view task_id,
                           http::Request& request);

}  // namespace ruk

namespace ruk::json {
template <>
struct RecordTraits<ruk::PhotoTask> {
  using T = ruk::PhotoTask;
  static constexpr std::string_view name = "PhotoTask";
  // These strings are the JSON keys, so changing one changes the stored format.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("taskType", &T::taskType), field("taskStatus", &T::taskStatus),
      field("totalCount", &T::totalCount), field("successCount", &T::successCount),
      field("failCount", &T::failCount), field("message", &T::message),
      field("startedAt", &T::startedAt), field("finishedAt", &T::finishedAt));
};
}  // namespace ruk::json
