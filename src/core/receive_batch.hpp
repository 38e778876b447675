#pragma once

#include <cstdint>

namespace ruk {

// Marks the work done on a thread for the bytes of one read from a socket:
// every request handled inside it had fully arrived before it began. A check
// of shared state made once inside it therefore holds for all of its
// requests (a change after that check is after their arrival too), and the
// next read makes the check anew. Outside any batch current() is 0 and
// nothing may be reused.
class ReceiveBatch {
 public:
  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // The batch running on this thread, unique on it; 0 when none.
  static std::uint64_t current();
};

}  // namespace ruk
