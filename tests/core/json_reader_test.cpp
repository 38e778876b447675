/*
 * Pins down how a configuration is read and written, including the exact wording and column of
 * error messages. Text goes through parse_config_text(), which reports line and column; a value
 * already parsed by nlohmann::json goes through read_config_value(), whose messages carry no
 * position and which meets the keys in another order. Writing is checked in an indented and a
 * single-line form, and reading the indented text back must give an equal config. Many text cases
 * start from one valid set of seven keys and add the part under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"
#include "core/config_document.hpp"
#include "core/config_file.hpp"
#include "core/json/record.hpp"

namespace ruk {
namespace {

// The seven keys a file cannot do without. The closing brace is left off for with() to add after
// its tail, so a tail that adds keys begins with a comma.
const char* kSevenKeys =
    R"({"bindHost":"0.0.0.0","port":18765,"accessToken":"","photoDirectories":[],)"
    R"("backupDirectories":[],"backup":{"enabled":false,"types":["photo"],"time":"12:00",)"
    R"("shutdownAfterFinished":false},"limits":{"transferConcurrency":3,"imageWorkerConcurrency":2})";

std::string with(const std::string& tail) { return std::string(kSevenKeys) + tail + "}"; }

std::string config_error(const std::string& text) {
  auto parsed = parse_config_text(text);
  return parsed ? std::string("ok") : parsed.error().to_string();
}

// Where the reader reports a fault: the count of bytes it consumed on the
// line, which is the column just after the token it had read ...
std::string after(const std::string& text, const std::string& token) {
  // rfind counts from 0, so offset plus length is the column, counted from 1, of the token's last
  // byte: in {"port":7} the 7 lies at offset 8 and the result is column 9. The last occurrence
  // counts, and the text has to be a single line.
  return " at line 1 column " + std::to_string(text.rfind(token) + token.size());
}
// ... or, for a byte it only looked at, that byte's own column.
std::string at_byte(const std::string& text, const std::string& token) {
  return " at line 1 column " + std::to_string(text.rfind(token) + 1);
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;
};

TEST(ConfigFileReader, RejectsWithTheReadersMessage) {
  // Left open after the colon, so that a case supplies the value and the brace. The other required
  // keys may be absent, because a faulty value is reported as soon as it is read, before missing
  // keys are looked for.
  const std::string p = R"({"bindHost":"x","port":)";
  const std::string null_update = with(R"(,"update":null)");
  const std::string no_hour = with(R"(,"cleanup":{"enabled":true,"keepHours":1})");
  const std::string trailing = with("") + " x";
  const std::string second = with("") + "{}";
  // A config may also be an array in field order. This one stops after backup, the sixth element,
  // and limits, the seventh, is required, hence "invalid length 6".
  const std::string short_top =
      R"(["h",1,"",[],[],{"enabled":false,"types":[],"time":"","shutdownAfterFinished":false}])";
  const std::string short_section = with(R"(,"concurrency":[])");
  const std::string long_section = with(R"(,"concurrency":[1,2])");
  const std::string wide_hour = with(R"(,"cleanup":[true,1,4294967296])");
  const std::string wide_limit =
      R"({"bindHost":"a","port":1,"accessToken":"","photoDirectories":[],"backupDirectories":[],)"
      R"("backup":[true,[],"",true],"limits":[256,1]})";
  const std::string bad_element = R"({"bindHost":"a","port":1,"accessToken":"","photoDirectories":[1])";
  // The columns show when a fault is noticed. A duplicate key is noticed before its value: the
  // second "bindHost" ends at column 26. With a blank before the colon the column is 17, not 16,
  // as the blank is consumed on the way. A missing key is noticed at the closing brace, column 25
  // in the misspelt case, where Port is skipped as unknown. 18446744073709551616 is 2^64, one too
  // large for u64, so it is read as floating point and printed rounded.
  const ErrorCase cases[] = {
      {"port too wide", p + "70000}", "invalid value: integer `70000`, expected u16" + after(p + "70000}", "70000")},
      {"negative port", p + "-1}", "invalid value: integer `-1`, expected u16" + after(p + "-1}", "-1")},
      {"fraction", p + "18765.5}", "invalid type: floating point `18765.5`, expected u16" + after(p + "18765.5}", "18765.5")},
      {"integral fraction", p + "18765.0}", "invalid type: floating point `18765.0`, expected u16" + after(p + "18765.0}", "18765.0")},
      {"exponent", p + "3e0}", "invalid type: floating point `3.0`, expected u16" + after(p + "3e0}", "3e0")},
      {"string", p + "\"18765\"}", "invalid type: string \"18765\", expected u16" + after(p + "\"18765\"}", "\"18765\"")},
      {"beyond u64", p + "18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u16" + after(p + "18446744073709551616}", "616")},
      {"null section", null_update, "invalid type: null, expected struct UpdateConfig" + after(null_update, "null")},
      {"duplicate", R"({"bindHost":"a","bindHost":"b"})", "duplicate field `bindHost` at line 1 column 26"},
      {"duplicate with blank", R"({"port":1,"port" :2})", "duplicate field `port` at line 1 column 17"},
      {"missing first", "{}", "missing field `bindHost` at line 1 column 2"},
      {"misspelt key", R"({"bindHost":"a","Port":1})", "missing field `port` at line 1 column 25"},
      {"section member missing", no_hour, "missing field `hour`" + after(no_hour, "1}")},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"trailing text", trailing, "trailing characters" + at_byte(trailing, "x")},
      {"second value", second, "trailing characters" + at_byte(second, "{}")},
      {"not an object", "\"config\"", "invalid type: string \"config\", expected struct PhotoServerConfig at line 1 column 8"},
      {"short array", short_top, "invalid length 6, expected struct PhotoServerConfig with 11 elements" + after(short_top, "]")},
      {"short section array", short_section,
       "invalid length 0, expected struct ConcurrencyConfig with 1 element" + after(short_section, "[]")},
      {"long section array", long_section, "trailing characters" + at_byte(long_section, "2]")},
      {"u32 hour", wide_hour, "invalid value: integer `4294967296`, expected u32" + after(wide_hour, "4294967296")},
      {"u8 limit", wide_limit, "invalid value: integer `256`, expected u8" + after(wide_limit, "256")},
      {"wrong list element", bad_element, "invalid type: integer `1`, expected struct DirectoryConfig" + after(bad_element, "[1")},
      {"syntax in skipped key", R"({"x":[1,})", "expected value at line 1 column 9"},
      {"trailing comma", R"({"bindHost":"a",})", "trailing comma at line 1 column 17"},
      {"missing colon", R"({"bindHost" "a"})", "expected `:` at line 1 column 13"},
      {"key not a string", R"({bindHost:1})", "key must be a string at line 1 column 2"},
      {"control character", "{\"bindHost\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"bad escape", R"({"bindHost":"\q"})", "invalid escape at line 1 column 15"},
      {"lone surrogate", R"({"bindHost":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"second line", "{\n  \"bindHost\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error(c.text), c.message) << c.what;
  }
}

TEST(ConfigFileReader, NestingDeeperThan128LevelsIsRefusedEvenInSkippedKeys) {
  auto nested = [](int depth) {
    // The outer object is one level, so depth - 1 brackets make up the rest: 127 for a depth of
    // 128, which passes, and 128 for 129, which does not. The key is unknown and its value
    // skipped, yet the levels still count.
    return with(R"(,"extra":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
                std::string(static_cast<std::size_t>(depth - 1), ']'));
  };
  // The document's own object is the first level.
  EXPECT_EQ(config_error(nested(128)), "ok");
  EXPECT_NE(config_error(nested(129)).find("recursion limit exceeded"), std::string::npos);
}

TEST(ConfigFileReader, AcceptsTheFormsTheFileMayTake) {
  auto seven = parse_config_text(with(""));
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_EQ(seven->update, UpdateConfig{});
  EXPECT_EQ(seven->cleanup, CleanupConfig{});
  EXPECT_EQ(seven->concurrency.maxUploadConcurrency, 8u);
  // An absent key reads as false, while make_default() writes true, so a file from before the key
  // existed differs from a new one.
  EXPECT_FALSE(seven->updateDefaultOnMigrated);

  auto unknown = parse_config_text(with(R"(,"extra":{"a":[1,2.5e3,null,true,"\u00e9"]},"limits2":1)"));
  ASSERT_TRUE(unknown) << unknown.error().to_string();

  // Seven elements, just the required ones; the remaining fields take their defaults. Objects
  // inside may be arrays too: "raw" is second in its entry and so lands in dirType.
  auto array = parse_config_text(
      R"(["h",1,"t",[["i","raw","/p",true,"c"]],[],[false,["photo"],"12:00",false],[3,2]])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->photoDirectories.at(0).dirType, "raw");
  EXPECT_EQ(array->update, UpdateConfig{});
  EXPECT_FALSE(array->updateDefaultOnMigrated);

  auto negative_zero = parse_config_text(with(R"(,"concurrency":{"maxUploadConcurrency":-0})"));
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(negative_zero->concurrency.maxUploadConcurrency, 0u);
}

TEST(ConfigWrittenForm, DefaultsMatchTheGoldenText) {
  // Fixes the key order, the two-space indent, empty lists as [] on one line and no line feed
  // after the last brace. The update address is taken from the code, so this text need not change
  // with it.
  const std::string golden = std::string(R"({
  "bindHost": "0.0.0.0",
  "port": 18765,
  "accessToken": "",
  "photoDirectories": [],
  "backupDirectories": [],
  "backup": {
    "enabled": false,
    "types": [
      "photo"
    ],
    "time": "12:00",
    "shutdownAfterFinished": false
  },
  "limits": {
    "transferConcurrency": 3,
    "imageWorkerConcurrency": 2
  },
  "update": {
    "enabled": true,
    "updateUrl": ")") + UpdateConfig::default_update_url() + R"(",
    "checkIntervalHours": 24
  },
  "cleanup": {
    "enabled": false,
    "keepHours": 72,
    "hour": 2
  },
  "concurrency": {
    "maxUploadConcurrency": 8
  },
  "updateDefaultOnMigrated": true
})";
  EXPECT_EQ(config_file_text(PhotoServerConfig::make_default()), golden);
}

TEST(ConfigWrittenForm, EscapesOnlyWhatJsonRequiresAndReadsBack) {
  PhotoServerConfig config;
  // The NUL is added as a char of its own, since a literal holding it would end there when turned
  // into a string. The slash after \x1f also ends that escape, which would otherwise take in any
  // hex digits that follow.
  config.accessToken = std::string("q\"b\\n\nt\tr\rf\fb\bz") + '\0' + "\x1f/é照";
  config.photoDirectories.push_back({"id-1", "拍照", "/照片/a b", true, "2024-01-02 03:04:05"});
  std::string text = config_file_text(config);
  EXPECT_NE(text.find(R"("accessToken": "q\"b\\n\nt\tr\rf\fb\bz\u0000\u001f/é照")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"photoDirectories\": [\n    {\n      \"id\": \"id-1\",\n"),
            std::string::npos)
      << text;
  auto back = parse_config_text(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);

  EXPECT_EQ(serialize_config_document(config).find('\n'), std::string::npos);
  EXPECT_EQ(serialize_update_config(UpdateConfig{}),
            R"({"enabled":true,"updateUrl":")" + UpdateConfig::default_update_url() +
                R"(","checkIntervalHours":24})");
}

TEST(ConfigValueReader, FollowsTheRulesOfAParsedValue) {
  auto doc = nlohmann::json::parse(serialize_config_document(PhotoServerConfig{}));
  auto same = read_config_value(doc);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, PhotoServerConfig{});
  EXPECT_EQ(serialize_config_document(*same), serialize_config_document(PhotoServerConfig{}));

  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  // The parsed value holds its keys sorted by byte, so accessToken is examined before port
  // whatever the order of the edits. Missing keys are looked for after the present ones are read,
  // and in field order: bindHost is named before port, and a port of -1 is reported ahead of a
  // missing bindHost. An array that is too long has its own message here, where the text reader
  // says "trailing characters".
  const Case cases[] = {
      {"port as string", [](auto& d) { d["port"] = "18765"; }, "invalid type: string \"18765\", expected u16"},
      {"port too wide", [](auto& d) { d["port"] = 65536; }, "invalid value: integer `65536`, expected u16"},
      {"first faulty key in byte order", [](auto& d) { d["port"] = "x"; d["accessToken"] = 1; },
       "invalid type: integer `1`, expected a string"},
      {"missing in table order", [](auto& d) { d.erase("port"); d.erase("bindHost"); }, "missing field `bindHost`"},
      {"fault before missing", [](auto& d) { d.erase("bindHost"); d["port"] = -1; },
       "invalid value: integer `-1`, expected u16"},
      {"long array", [](auto& d) { d["limits"] = nlohmann::json::array({1, 2, 3}); },
       "invalid length 3, expected fewer elements in array"},
      {"short array", [](auto& d) { d["limits"] = nlohmann::json::array({1}); },
       "invalid length 1, expected struct LimitConfig with 2 elements"},
      {"fractional interval", [](auto& d) { d["update"]["checkIntervalHours"] = 1.5; },
       "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto edited = doc;
    c.edit(edited);
    auto result = read_config_value(edited);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.message) << c.what;
  }

  auto without_flags = doc;
  without_flags.erase("concurrency");
  without_flags.erase("updateDefaultOnMigrated");
  auto read = read_config_value(without_flags);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->concurrency.maxUploadConcurrency, 8u);
  EXPECT_FALSE(read->updateDefaultOnMigrated);

  // A parsed value keeps the later of two equal keys.
  auto twice = read_update_config_value(
      nlohmann::json::parse(R"({"enabled":true,"updateUrl":"a","updateUrl":"b","checkIntervalHours":3})"));
  // nlohmann::json has already dropped the first updateUrl while parsing, so no duplicate is left
  // to report. The text reader meets both keys and refuses the second.
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->updateUrl, "b");
}

}  // namespace
}  // namespace ruk
