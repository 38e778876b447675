/*
 * Locates the stored transfer history below the data directory and reads it back, moving the
 * parsed list out instead of copying it.
 */
#include "services/transfer_record.hpp"

#include "core/data_file.hpp"

namespace ruk {

std::filesystem::path transfers_file(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "transfers.json";
}

std::vector<TransferRecord> load_transfer_history(const std::filesystem::path& data_dir) {
  auto records = read_data_list<TransferRecord>(transfers_file(data_dir));
  if (!records) return {};
  return std::move(*records);
}

}  // namespace ruk
