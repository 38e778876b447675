#include "photos/upload_gate.hpp"

#include <set>

namespace ruk {

namespace {

// Process-wide, like the photo directories themselves: one process serves
// one data directory.
struct Gate {
  std::shared_mutex mutex;
  std::multiset<std::string> closed;  // guarded by mutex
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

std::optional<UploadLeave> ask_upload_leave(const std::string& directory,
                                            const DirectoryMoveCheck& moving) {
  Gate& g = gate();
  std::shared_lock hold(g.mutex);
  if (g.closed.contains(directory) || moving(directory)) return std::nullopt;
  return UploadLeave{std::move(hold)};
}

ClosedToUploads::ClosedToUploads(std::string directory) : directory_(std::move(directory)) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed.insert(directory_);
}

ClosedToUploads::~ClosedToUploads() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.closed.erase(g.closed.find(directory_));
}

}  // namespace ruk
