/*
 * Keeps one shared handle behind a mutex, so it can be read while another thread fills it.
 */
#include "core/state.hpp"

namespace ruk {

void AppHandleCell::set(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(mutex_);
  // A null handle leaves the cell open for a later call.
  if (!handle_) handle_ = std::move(handle);
}

std::shared_ptr<AppHandle> AppHandleCell::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

}  // namespace ruk
