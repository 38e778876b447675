#pragma once

// What the backup tests share: a data directory with one photo directory and
// one backup directory, a shutdown command that only records that it ran,
// and a bounded wait for states that other threads reach.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_data.hpp"
#include "../support/eventually.hpp"
#include "../support/test_support.hpp"
#include "backup/power.hpp"
#include "backup/task_records.hpp"
#include "core/clock.hpp"
#include "core/crash_point.hpp"
#include "core/fs.hpp"
#include "app/state.hpp"
#include "core/startup.hpp"

namespace ruk::test {


// Every ".ruk-backup-tmp" file under a folder.
inline std::vector<std::filesystem::path> temp_copies(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().string().ends_with(".ruk-backup-tmp")) out.push_back(it->path());
  }
  return out;
}

inline std::string md5_of_file(const std::filesystem::path& p) {
  return md5_of(slurp(p));
}

// Every original (relative path to MD5) is whole at its source or at its
// copy's place. A backup keeps every source; once its task has ended well
// every copy is in place, and a migration has left no source behind.
inline void expect_originals_kept(const std::map<std::string, std::string>& originals,
                                  const std::filesystem::path& source_root,
                                  const std::filesystem::path& target_root, bool backup,
                                  bool ended) {
  for (const auto& [rel, md5] : originals) {
    SCOPED_TRACE(rel);
    bool at_source =
        std::filesystem::exists(source_root / rel) && md5_of_file(source_root / rel) == md5;
    bool at_target =
        std::filesystem::exists(target_root / rel) && md5_of_file(target_root / rel) == md5;
    EXPECT_TRUE(at_source || at_target);
    if (backup) {
      EXPECT_TRUE(at_source);
    }
    if (ended) {
      EXPECT_TRUE(at_target);
    }
    if (ended && !backup) {
      EXPECT_FALSE(std::filesystem::exists(source_root / rel));
    }
  }
}

inline DirectoryConfig directory(std::string id, std::string type,
                                 const std::filesystem::path& path, bool current = true) {
  return DirectoryConfig{std::move(id), std::move(type), path.string(), current,
                         "2024-01-01 00:00:00"};
}

class BackupFixture : public ::testing::Test {
 protected:
  BackupFixture() {
    photos = tmp.path() / "photos";
    backups = tmp.path() / "backups";
    std::filesystem::create_directories(photos);
    std::filesystem::create_directories(backups);
    config.photoDirectories = {directory("p1", "photo", photos)};
    config.backupDirectories = {directory("b1", "photo", backups)};
    config.backup.enabled = true;
    config.backup.types = {"photo"};
    config.backup.time = "02:00";
    data_dir = tmp.path() / "data";
    state = build_state(data_dir, config, {});
    // Never the real one: a shutdown only leaves a line in a file.
    shutdown_marker = tmp.path() / "shutdown-called";
    power::testing::set_shutdown_command(
        {"sh", "-c", "echo \"$*\" >> '" + shutdown_marker.string() + "'", "sh", "poweroff"});
  }
  ~BackupFixture() override {
    fs::testing::set_fault_hook({});
    crash_point::testing::set_hook({});
    testing::set_clock({});
    power::testing::set_shutdown_command({});
  }

  void set_config(const std::function<void(PhotoServerConfig&)>& change) {
    state.config->with([&](PhotoServerConfig& c) { change(c); });
    config = state.config->snapshot();
  }

  // The day's lines of a log category, whatever day the clock says.
  std::string log_text(const std::string& category) const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir / "logs", ec)) {
      if (e.path().filename().string().starts_with("ruk-photo-" + category + "-"))
        out += slurp(e.path());
    }
    return out;
  }

  std::vector<BackupTask> backup_tasks() const { return load_backup_tasks(data_dir).value(); }
  std::vector<MigrationTask> migration_tasks() const {
    return load_migration_tasks(data_dir).value();
  }
  std::string tasks_file_text(const char* name = "backup-tasks.json") const {
    return slurp(data_dir / "data" / name);
  }

  // The stub's shell makes the file before it writes the line, so a wait
  // for the shutdown waits for the line, and a check that none came looks
  // for the file.
  bool shutdown_requested() const { return std::filesystem::exists(shutdown_marker); }
  bool shutdown_recorded() const { return slurp(shutdown_marker) == "poweroff\n"; }

  // Waits until no backup task is running or resuming any more.
  bool backups_settled() const {
    return eventually([&] {
      auto tasks = load_backup_tasks(data_dir);
      return tasks && std::none_of(tasks->begin(), tasks->end(), [](const BackupTask& t) {
               return t.taskStatus == "running" || t.taskStatus == "resuming";
             });
    });
  }

  TempDir tmp;
  std::filesystem::path photos, backups, data_dir, shutdown_marker;
  PhotoServerConfig config;
  PhotoServerState state;
};

}  // namespace ruk::test
