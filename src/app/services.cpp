#include "app/services.hpp"

#include <string>
#include <thread>
#include <vector>

#include "app/http_server.hpp"
#include "backup/backup_schedule.hpp"
#include "backup/task_repair.hpp"
#include "core/atomic_file.hpp"
#include "core/logs.hpp"
#include "core/threads.hpp"
#include "network/discovery.hpp"
#include "photos/upload.hpp"
#include "photos/upload_records.hpp"
#include "photos/variants.hpp"
#include "update/checker.hpp"
#include "update/cleanup.hpp"

namespace ruk {

void start_services(const PhotoServerState& state) {
  // A save cut off by the end of the last process left its new text beside
  // the file it was to replace; nothing of this one writes there yet.
  fs::remove_abandoned_temp_files(state.data_dir);
  fs::remove_abandoned_temp_files(state.data_dir / "data");
  // Before the first request can read the index: uploads a killed process
  // left between their rename and the index save are written in.
  std::vector<std::string> variants_due = settle_upload_records(state);
  // One "service" line per step, in the order of the steps: the threads'
  // own lines come whenever they get to them.
  auto step = [&](const std::string& what) {
    (void)append_log(state.data_dir, "service", "启动步骤: " + what);
  };
  start_http_server_thread(state);
  step("HTTP 服务线程已启动");
  // Before any run can start: tasks a previous process left running become
  // interrupted, and their half-written copies go.
  mark_interrupted_backup_tasks(state);
  mark_interrupted_migration_tasks(state);
  step("未完成任务已检查");
  std::thread(run_backup_scheduler, state.clone()).detach();
  step("定时备份线程已启动");
  start_discovery_thread(state.data_dir, state.config, discovery_port_from_environment());
  step("局域网发现线程已启动");
  update::start_update_checker(state);
  step("更新检测线程已启动");
  update::start_temp_cleanup(state);
  step("临时资源清理线程已启动");
  // The server-made variants of originals settled above still show the
  // former bytes: made anew, as the upload would have had them made (the
  // qualities it asked for are not recorded).
  if (!variants_due.empty()) {
    auto started = threads::start_detached([state = state.clone(), ids = std::move(variants_due)] {
      for (const auto& id : ids) {
        run_variant_task(state, id, kDefaultPreviewQuality, kDefaultThumbQuality);
      }
    });
    if (!started) {
      (void)append_log(state.data_dir, "variant", "补做变体失败: " + started.error());
    }
  }
}

}  // namespace ruk
