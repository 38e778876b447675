#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "core/guarded.hpp"
#include "core/semaphore.hpp"

namespace ruk {

// The handles' types belong to the folders that work with them; the state
// only carries them, so core knows nothing above itself.
struct PhotoCache;      // photos/photo_meta.hpp
struct UpdateState;     // update/update_state.hpp
struct ClientRegistry;  // services/clients.hpp
struct TransferRing;    // services/transfers.hpp
class AppHandle;        // shell/app_shell.hpp

// Holds the application handle once the shell has filled it.
class AppHandleCell {
 public:
  // Fills the cell; later calls change nothing.
  void set(std::shared_ptr<AppHandle> handle);
  std::shared_ptr<AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

// The one value through which every thread, handler and command reaches the
// data directory and the shared resources. Copies share every handle.
struct PhotoServerState {
  std::filesystem::path data_dir;
  std::shared_ptr<Guarded<PhotoServerConfig>> config;
  // Held around every read-modify-write of the photo index.
  std::shared_ptr<std::mutex> photo_index_lock;
  std::shared_ptr<PhotoCache> photo_cache;
  // Only ever tried: a second run is refused, never queued. Taken by the
  // backup and migration runs when they land (src/backup).
  std::shared_ptr<std::mutex> backup_run_lock;
  std::shared_ptr<std::mutex> migration_run_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> active_uploads;
  // Filled by the update checker and read by the update endpoints and
  // commands when they land (src/update).
  std::shared_ptr<Guarded<UpdateState>> update_state;
  std::shared_ptr<Semaphore> upload_permits;
  std::shared_ptr<Semaphore> variant_permits;
  std::shared_ptr<AppHandleCell> app_handle;
  std::shared_ptr<ClientRegistry> clients;
  std::shared_ptr<TransferRing> transfers;

  PhotoServerState clone() const { return *this; }
};

}  // namespace ruk
