/*
 * Follows a transfer from its start to its stored record and lists recent ones. The start taken by
 * begin_transfer goes into finished_transfer, whose record the caller completes and passes to
 * record_transfer. That updates the shared ring and rewrites the file from it, while listings read
 * the ring alone under the same mutex.
 */
#include "services/transfers.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/data_file.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "services/access.hpp"

namespace ruk {

namespace {
// Orders the writes of "transfers.json": the last snapshot written is the newest.
std::mutex transfers_file_lock;
}  // namespace

TransferStart begin_transfer(const PhotoServerState& state, const http::Request& request,
                             const std::string& path) {
  TransferStart start;
  start.started = std::chrono::steady_clock::now();
  start.started_at = now_local_string();
  start.client = register_client(state, request.headers, caller_ip_text(request.peer_ip), path);
  return start;
}

FinishedTransfer finished_transfer(std::string id, std::string direction,
                                   const TransferStart& start) {
  FinishedTransfer done;
  // The steady clock keeps the duration right even if the wall clock is set during the transfer.
  done.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start.started)
                        .count();
  TransferRecord& record = done.record;
  record.id = std::move(id);
  record.time = start.started_at;
  record.finishedAt = now_local_string();
  record.direction = std::move(direction);
  record.clientId = start.client.client_key;
  record.clientName = start.client.client_name;
  record.ip = start.client.ip;
  return done;
}

void record_transfer(const PhotoServerState& state, TransferRecord record) {
  // Taken before the ring's mutex and held through the write: otherwise two threads could take
  // snapshots 1 and 2 but write 2 first, leaving the older on disk.
  std::lock_guard file_lock(transfers_file_lock);
  std::vector<TransferRecord> snapshot;
  {
    // This lock ends with the block, so readers of the ring don't wait for the disk.
    std::lock_guard ring_lock(state.transfers->mutex);
    auto& ring = state.transfers->records;
    auto same = std::find_if(ring.begin(), ring.end(),
                             [&](const TransferRecord& r) { return r.id == record.id; });
    if (same != ring.end()) {
      *same = std::move(record);
    } else {
      // With 500 records held, a new id makes 501 and the front one is dropped.
      ring.push_back(std::move(record));
    }
    while (ring.size() > kTransferRingLimit) ring.pop_front();
    snapshot.assign(ring.begin(), ring.end());
  }
  (void)write_data_list(transfers_file(state.data_dir), snapshot);
}

std::vector<TransferRecord> recent_transfers(const PhotoServerState& state,
                                             std::optional<std::uint64_t> limit) {
  std::uint64_t n = limit.value_or(200);
  // A limit of 0 becomes 1 and 9000 becomes 500.
  n = std::clamp<std::uint64_t>(n, 1, kTransferRingLimit);
  std::lock_guard lock(state.transfers->mutex);
  const auto& ring = state.transfers->records;
  std::vector<TransferRecord> out;
  // For records A, B, C and a limit of 2 this gives C, B.
  for (auto it = ring.rbegin(); it != ring.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

http::Response handle_transfers(const PhotoServerState& state, http::Request& request) {
  auto query = http::extract_query<LimitQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  return http::json_answer(recent_transfers(state, query->limit));
}

}  // namespace ruk
