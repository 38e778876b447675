// The reader of the settings commands' arguments: the window's page sends a
// JSON object per call, and the page is a web page, so its arguments are
// whatever a script in it puts there.
//
// Input: a byte that picks the command's name, then the argument document as
// JSON text (inputs that are no JSON are passed over: the shell refuses them
// before any command sees them).
//
// Properties: a text is taken exactly when the key holds a string, an
// optional text also when it is absent or null, an optional count exactly
// when the key holds an integer from 0 to 2^64-1 or is absent or null; every
// refusal is "invalid args `{key}` for command `{name}`: {reason}" in valid
// UTF-8, its reason "command {name} missing required key {key}" exactly when
// the key is absent; a configuration that is taken writes back to text that
// reads again to the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "core/config.hpp"
#include "core/json/record.hpp"
#include "core/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;
using ruk::commands::CommandArgs;

const std::vector<std::string> kCommands = {
    "save_photo_server_config", "add_photo_directory", "set_current_directory",
    "open_directory", "start_directory_migration", "resume_backup_task", "ping_test",
    "load_transfers", "load_server_logs", "get_update_logs", "set_update_config"};

const json* member(const json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <class T>
void check_refusal(const ruk::Result<T>& read, const CommandArgs& args, const std::string& key,
                   bool absent) {
  RUK_FUZZ_CHECK(!read.has_value());
  const std::string& message = read.error();
  const std::string head = "invalid args `" + key + "` for command `" + args.command() + "`: ";
  RUK_FUZZ_CHECK_MSG(message.starts_with(head), message);
  RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(message));
  std::string missing = "command " + args.command() + " missing required key " + key;
  RUK_FUZZ_CHECK_MSG((message.substr(head.size()) == missing) == absent, message);
  RUK_FUZZ_CHECK(message.size() > head.size());
}

void check_key(const CommandArgs& args, const json& document, const std::string& key) {
  const json* value = member(document, key);
  const bool absent = value == nullptr;
  const bool null = value != nullptr && value->is_null();

  auto text = args.text(key);
  if (value != nullptr && value->is_string()) {
    RUK_FUZZ_CHECK(text.has_value() && *text == value->get<std::string>());
  } else {
    check_refusal(text, args, key, absent);
  }

  auto optional_text = args.optional_text(key);
  if (absent || null) {
    RUK_FUZZ_CHECK(optional_text.has_value() && !optional_text->has_value());
  } else if (value->is_string()) {
    RUK_FUZZ_CHECK(optional_text.has_value() && **optional_text == value->get<std::string>());
  } else {
    check_refusal(optional_text, args, key, false);
  }

  auto count = args.optional_count(key);
  if (absent || null) {
    RUK_FUZZ_CHECK(count.has_value() && !count->has_value());
  } else if (value->is_number_unsigned() ||
             (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    RUK_FUZZ_CHECK_MSG(count.has_value() && count->has_value(), value->dump());
    RUK_FUZZ_CHECK(**count == value->get<std::uint64_t>());
  } else {
    // A fraction, an exponent, a negative number, any other type.
    check_refusal(count, args, key, false);
  }
}

template <class T>
void check_record(const CommandArgs& args, const json& document) {
  auto read = args.record<T>("config");
  const json* value = member(document, "config");
  if (!read) {
    check_refusal(read, args, "config", value == nullptr);
    return;
  }
  RUK_FUZZ_CHECK(value != nullptr);
  for (const std::string& text : {ruk::json::to_compact(*read), ruk::json::to_pretty(*read)}) {
    RUK_FUZZ_CHECK(ruk::text::is_valid_utf8(text));
    auto again = ruk::json::read_text<T>(text);
    RUK_FUZZ_CHECK_MSG(again.has_value(), text);
    RUK_FUZZ_CHECK_MSG(*again == *read, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  const std::string& name = kCommands[data[0] % kCommands.size()];
  CommandArgs args(name, document);
  RUK_FUZZ_CHECK(args.command() == name);

  static const std::vector<std::string> kKeys = {"id",   "directoryKind", "targetPath", "taskId",
                                                 "path", "target",        "limit",      "date",
                                                 "kind", "dirType",       "config"};
  for (const auto& key : kKeys) check_key(args, document, key);
  // And every key the document itself brings, whatever its bytes.
  if (document.is_object()) {
    for (const auto& [key, value] : document.items()) check_key(args, document, key);
  }
  check_record<ruk::PhotoServerConfig>(args, document);
  check_record<ruk::UpdateConfig>(args, document);
  return 0;
}
