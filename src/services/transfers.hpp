#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "http/message.hpp"
#include "services/clients.hpp"
#include "services/transfer_record.hpp"

namespace ruk {

// The newest transfer records, oldest at the front.
struct TransferRing {
  std::mutex mutex;
  std::deque<TransferRecord> records;
};

// The most records the ring keeps after a new one.
inline constexpr std::size_t kTransferRingLimit = 500;

// A transfer under way: when it began and for which client.
struct TransferStart {
  std::chrono::steady_clock::time_point started;
  std::string started_at;  // the local time text of its record's `time`
  Registration client;
};

// Begins the transfer of a request: takes the times and registers its caller
// under `path`.
TransferStart begin_transfer(const PhotoServerState& state, const http::Request& request,
                             const std::string& path);

// A transfer that has just ended: its record holds what every direction
// shares (id, start and end times, direction, the client), and the caller
// adds what moved and how it went, the time taken among it.
struct FinishedTransfer {
  TransferRecord record;
  std::int64_t elapsed_ms = 0;
};
FinishedTransfer finished_transfer(std::string id, std::string direction,
                                   const TransferStart& start);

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
