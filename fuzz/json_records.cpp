// The strict record reader on arbitrary bytes: the stored files (config.json,
// photos.json, transfers.json, the task files) and the JSON request bodies
// all go through it. The first byte picks the record type.
//
// Properties: no crash; the tracked reader agrees with the plain one, and so
// does a read of the text handed out a few bytes at a time (large task files
// are read so, and a piece may end anywhere); a value
// read from text equals the value read from the same document parsed by
// nlohmann::json; whatever is read writes back, in both forms, to text that
// reads again to the same value and writes again to the same text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/task_records.hpp"
#include "core/config.hpp"
#include "core/json/record.hpp"
#include "fuzz_support.hpp"
#include "photos/photo_meta.hpp"
#include "photos/tasks.hpp"
#include "services/transfer_record.hpp"
#include "support/text_pieces.hpp"

namespace {

using ruk::json::Parsed;

template <class T>
void check_round_trip(const T& value) {
  for (const std::string& text : {ruk::json::to_compact(value), ruk::json::to_pretty(value)}) {
    Parsed<T> again = ruk::json::read_text<T>(text);
    RUK_FUZZ_CHECK_MSG(again.has_value(), text + " -> " + again.error().to_string());
    RUK_FUZZ_CHECK_MSG(*again == value, text);
    RUK_FUZZ_CHECK_MSG(ruk::json::to_compact(*again) == ruk::json::to_compact(value), text);
    RUK_FUZZ_CHECK_MSG(ruk::json::to_pretty(*again) == ruk::json::to_pretty(value), text);

    // What this server writes, every JSON reader must take.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    RUK_FUZZ_CHECK_MSG(!parsed.is_discarded(), text);
    Parsed<T> from_value = ruk::json::read_value<T>(parsed);
    RUK_FUZZ_CHECK_MSG(from_value.has_value(), text + " -> " + from_value.error().to_string());
    RUK_FUZZ_CHECK_MSG(*from_value == value, text);
  }
}

bool same_error(const ruk::json::Error& a, const ruk::json::Error& b) {
  return a.message == b.message && a.line == b.line && a.column == b.column &&
         a.syntax == b.syntax;
}

// Hooks for what a record type goes through after reading.
template <class T>
void after_read(const T&) {}

void after_read(const ruk::PhotoServerConfig& config) {
  // Start-up normalises every loaded configuration; doing it twice changes nothing.
  ruk::PhotoServerConfig once = ruk::normalize_config(config);
  RUK_FUZZ_CHECK(ruk::normalize_config(once) == once);
  // The configuration file holds the pretty form, which this reads back.
  check_round_trip(once);
}

template <class T>
void check_record(std::string_view text) {
  Parsed<T> plain = ruk::json::read_text<T>(text);
  Parsed<T> tracked = ruk::json::read_text_tracked<T>(text);
  RUK_FUZZ_CHECK(plain.has_value() == tracked.has_value());
  for (std::size_t step : {std::size_t{1}, std::size_t{3}}) {
    ruk::test::TextPieces source(text, step);
    ruk::json::TextReader reader(source);
    Parsed<T> pieces = ruk::json::read_from<T>(reader);
    RUK_FUZZ_CHECK(plain.has_value() == pieces.has_value());
    if (plain) {
      RUK_FUZZ_CHECK(*plain == *pieces);
    } else {
      RUK_FUZZ_CHECK_MSG(same_error(plain.error(), pieces.error()),
                         plain.error().to_string() + " vs " + pieces.error().to_string());
    }
  }
  if (plain) {
    RUK_FUZZ_CHECK(*plain == *tracked);
    check_round_trip(*plain);
    after_read(*plain);
  } else {
    // Tracking adds the member's path and changes nothing else.
    const ruk::json::Error& a = plain.error();
    const ruk::json::Error& b = tracked.error();
    RUK_FUZZ_CHECK_MSG(same_error(a, b), a.to_string() + " vs " + b.to_string());
    RUK_FUZZ_CHECK(a.path.empty());
    RUK_FUZZ_CHECK(!a.to_string().empty());
    (void)b.to_string_with_path();
  }

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  Parsed<T> from_value = ruk::json::read_value<T>(document);
  if (!from_value) {
    RUK_FUZZ_CHECK(!from_value.error().message.empty());
    return;
  }
  check_round_trip(*from_value);
  after_read(*from_value);
  // Both readers see the same document: where both accept it, they agree.
  if (plain) RUK_FUZZ_CHECK(*plain == *from_value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check_record<ruk::PhotoServerConfig>(text); break;
    case 1: check_record<std::vector<ruk::PhotoMeta>>(text); break;
    case 2: check_record<std::vector<ruk::TransferRecord>>(text); break;
    case 3: check_record<std::vector<ruk::MigrationTask>>(text); break;
    case 4: check_record<std::vector<ruk::BackupTask>>(text); break;
    case 5: check_record<std::vector<ruk::PhotoTask>>(text); break;
  }
  return 0;
}
