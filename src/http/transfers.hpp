#pragma once

#include <deque>
#include <mutex>

#include "http/transfer_record.hpp"

namespace ruk {

// The newest transfer records, oldest at the front.
struct TransferRing {
  std::mutex mutex;
  std::deque<TransferRecord> records;
};

}  // namespace ruk
