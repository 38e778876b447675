/*
 * Assembles the shared state once at start-up from the data directory, the loaded configuration
 * and the stored transfer history. Locks, caches, counters and registries sit behind shared
 * pointers, so whoever copies a pointer works with the same object.
 */
#include "app/state.hpp"

#include <algorithm>

#include "photos/photo_meta.hpp"
#include "services/clients.hpp"
#include "services/transfers.hpp"
#include "update/update_state.hpp"

namespace ruk {

PhotoServerState build_state(std::filesystem::path data_dir, PhotoServerConfig config,
                             std::vector<TransferRecord> transfers) {
  // Both counts are read before `config` is moved away below. At least one permit is kept: a
  // configured 0 becomes 1 and a 4 stays 4, since a semaphore without permits would let no work
  // start.
  std::uint64_t upload_permits = std::max<std::uint64_t>(1, config.concurrency.maxUploadConcurrency);
  std::uint64_t variant_permits =
      std::max<std::uint64_t>(1, config.limits.imageWorkerConcurrency);
  PhotoServerState state;
  state.data_dir = std::move(data_dir);
  state.config = std::make_shared<Guarded<PhotoServerConfig>>(std::move(config));
  state.photo_index_lock = std::make_shared<std::mutex>();
  state.photo_cache = std::make_shared<PhotoCache>();
  state.backup_run_lock = std::make_shared<std::mutex>();
  state.migration_run_lock = std::make_shared<std::mutex>();
  state.active_uploads = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.update_state = std::make_shared<Guarded<UpdateState>>();
  // A configured count beyond what one semaphore can hold is capped there.
  state.upload_permits = std::make_shared<Semaphore>(upload_permits);
  state.variant_permits = std::make_shared<Semaphore>(variant_permits);
  state.app_handle = std::make_shared<AppHandleCell>();
  state.clients = std::make_shared<ClientRegistry>();
  state.transfers = std::make_shared<TransferRing>();
  state.transfers->records.assign(std::make_move_iterator(transfers.begin()),
                                  std::make_move_iterator(transfers.end()));
  return state;
}

}  // namespace ruk
