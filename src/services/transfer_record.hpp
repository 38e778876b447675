#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace ruk {

// One upload of an original or raw file, or one export.
struct TransferRecord {
  std::string id;
  std::string time;
  std::optional<std::string> finishedAt;
  std::string direction;
  std::string clientId;
  std::string clientName;
  std::string ip;
  std::string orderId;
  std::string orderLineId;
  std::string fileName;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  std::string status;
  std::string message;

  bool operator==(const TransferRecord&) const = default;
};

// "transfers.json" of the folder "data".
std::filesystem::path transfers_file(const std::filesystem::path& data_dir);

// Every record of "transfers.json" in file order; any failure is an empty list.
std::vector<TransferRecord> load_transfer_history(const std::filesystem::path& data_dir);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<TransferRecord> {
  static constexpr std::string_view name = "TransferRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &TransferRecord::id), field("time", &TransferRecord::time),
      field("finishedAt", &TransferRecord::finishedAt),
      field("direction", &TransferRecord::direction), field("clientId", &TransferRecord::clientId),
      field("clientName", &TransferRecord::clientName), field("ip", &TransferRecord::ip),
      field("orderId", &TransferRecord::orderId),
      field("orderLineId", &TransferRecord::orderLineId),
      field("fileName", &TransferRecord::fileName), field("count", &TransferRecord::count),
      field("bytes", &TransferRecord::bytes), field("status", &TransferRecord::status),
      field("message", &TransferRecord::message));
};

}  // namespace ruk::json
