#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/state.hpp"
#include "http/message.hpp"
#include "http/transfer_record.hpp"

namespace ruk {

// The newest transfer records, oldest at the front.
struct TransferRing {
  std::mutex mutex;
  std::deque<TransferRecord> records;
};

// The most records the ring keeps after a new one.
inline constexpr std::size_t kTransferRingLimit = 500;

// Stores a record (replacing one with the same id in place), keeps the newest
// 500 and rewrites "transfers.json"; failures to write are silent.
void record_transfer(const PhotoServerState& state, TransferRecord record);

// Up to `limit` records (200 when absent, at least 1, at most 500), newest first.
std::vector<TransferRecord> recent_transfers(const PhotoServerState& state,
                                             std::optional<std::uint64_t> limit);

struct LimitQuery {
  std::optional<std::uint64_t> limit;
};

http::Response handle_transfers(const PhotoServerState& state, http::Request& request);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<LimitQuery> {
  static constexpr std::string_view name = "LimitQuery";
  static constexpr auto fields = std::make_tuple(field("limit", &LimitQuery::limit));
};

}  // namespace ruk::json
