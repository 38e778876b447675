#pragma once

// One record per peer address for a count of the whole server that gives
// each address a share of it: shared by what that address holds (its
// connections, the requests and bodies they brought), and gone with the last.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace ruk::http {

template <class Record>
class PeerRegistry {
 public:
  // The record of `address`, made from `args` when there is none. `owner`,
  // who holds this registry, lives at least as long as the record.
  template <class... Args>
  std::shared_ptr<Record> of(const std::string& address, std::shared_ptr<const void> owner,
                             Args&&... args) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<Record>& slot = records_[address];
    if (auto held = slot.lock()) return held;
    std::shared_ptr<Record> made(new Record(std::forward<Args>(args)...),
                                 [this, owner = std::move(owner), address](Record* record) {
                                   forget(address);
                                   delete record;
                                 });
    slot = made;
    return made;
  }

 private:
  void forget(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    // A newer record may have taken the place of the one that went.
    if (it != records_.end() && it->second.expired()) records_.erase(it);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Record>> records_;
};

}  // namespace ruk::http
