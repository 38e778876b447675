// Version texts, the update document's reading rules, package addresses,
// body decoding and the program's file name.

#include <gtest/gtest.h>

#include "update/body_text.hpp"
#include "update/latest_info.hpp"
#include "update/program_path.hpp"
#include "update/version.hpp"

namespace ruk::update {
namespace {

TEST(Versions, ComparedPartByPartAgainstTheRunningVersion) {
  struct Case {
    const char* latest;
    std::vector<std::uint64_t> parts;
    // How the running 1.2.2 stands to `latest`: less means that `latest` is newer.
    std::strong_ordering current_is;
  };
  // Dropping a piece moves the later ones forward: "release 1.3.0" loses "release 1" and becomes
  // {3, 0}, which beats 1.2.2 on its first part. A number too big for 64 bits is dropped as well,
  // so "1.2.99999999999999999999" is {1, 2} and counts as older, while the largest 64-bit value
  // still counts. One leading plus is accepted, two are not.
  const Case cases[] = {
      {"1.2.2", {1, 2, 2}, std::strong_ordering::equal},
      {"1.2.2.0", {1, 2, 2, 0}, std::strong_ordering::equal},
      {"1.2.10", {1, 2, 10}, std::strong_ordering::less},
      {"1.3", {1, 3}, std::strong_ordering::less},
      {"1.2", {1, 2}, std::strong_ordering::greater},
      {"1.3.0-beta", {1, 3}, std::strong_ordering::less},
      {"release 1.3.0", {3, 0}, std::strong_ordering::less},
      {" 1.2.3 ", {1, 2, 3}, std::strong_ordering::less},
      {"\u30001.2.3\u3000", {1, 2, 3}, std::strong_ordering::less},
      {"abc", {}, std::strong_ordering::greater},
      {"", {}, std::strong_ordering::greater},
      {"+5.007", {5, 7}, std::strong_ordering::less},
      {"1..2", {1, 2}, std::strong_ordering::greater},
      {"1.2.99999999999999999999", {1, 2}, std::strong_ordering::greater},
      {"1.2.18446744073709551615", {1, 2, 18446744073709551615ull}, std::strong_ordering::less},
      {"1.+.-3.2", {1, 2}, std::strong_ordering::greater},
      {"1.++2", {1}, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version_parts(c.latest), c.parts) << c.latest;
    EXPECT_TRUE(compare_versions("1.2.2", c.latest) == c.current_is) << c.latest;
  }
}

TEST(Versions, OnlyASingleHarmlessPathComponentNamesAPackageFolder) {
  // A backslash is an ordinary character in a POSIX file name, and three dots have no special
  // meaning, unlike "." and "..".
  for (const char* ok : {"1.3.0", "1.3.0-beta+build", "v 2", "1.3\\x", "...", "版本2"}) {
    EXPECT_EQ(version_component_refusal(ok), std::nullopt) << ok;
  }
  struct Case {
    std::string version;
    const char* shown;
  };
  const Case refused[] = {
      {"", "\"\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {"../x", "\"../x\""},
      {"a/b", "\"a/b\""},
      {std::string("1.3\0x", 5), "\"1.3\\u{0}x\""},
      {"1.3\nnext line", "\"1.3\\u{a}next line\""},
      {"1.3\r", "\"1.3\\u{d}\""},
      {"1.3\x7f", "\"1.3\\u{7f}\""},
      {"1.3\x1b[1m", "\"1.3\\u{1b}[1m\""},
  };
  for (const auto& c : refused) {
    auto refusal = version_component_refusal(c.version);
    // Fatal, since the next lines dereference the optional.
    ASSERT_TRUE(refusal.has_value()) << c.shown;
    EXPECT_EQ(*refusal, std::string("latest.json 版本号不能用作目录名: ") + c.shown);
    // The escaping keeps the message on one line even when the version holds a line feed.
    EXPECT_EQ(refusal->find('\n'), std::string::npos);
  }
}

// Only `version` is required. Unknown members are skipped whatever they hold, and a null `notes`
// reads the same as an absent one.
TEST(LatestDocument, ReadsTheDeclaredMembersAndSkipsOthers) {
  auto bare = parse_latest_info(R"({"version":"1.3.0"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->version, "1.3.0");
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_TRUE(bare->platforms.entries.empty());

  auto full = parse_latest_info(R"( {"x":[1,{"y":null}],"version":"2","notes":null,
      "platforms":{"linux-x86_64":{"url":"a","sha256":"A"},"other":{"sha256":null,"z":1},
                   "linux-x86_64":{"url":"b","sha256":null}}} )");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->notes, std::nullopt);
  ASSERT_EQ(full->platforms.entries.size(), 2u);
  // The later of two entries under one key is the one used.
  EXPECT_EQ(full->platforms.entries.at("linux-x86_64").url, "b");
  // The later entry replaces the earlier one whole: its null sha256 leaves nothing, and the "A" of
  // the first entry is not carried over.
  EXPECT_EQ(full->platforms.entries.at("linux-x86_64").sha256, std::nullopt);
  // An entry without `url` is still accepted, with an empty address.
  EXPECT_EQ(full->platforms.entries.at("other").url, "");
}

TEST(LatestDocument, RefusesMalformedDocumentsWithTheReadersWords) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column is that of the last character read when the error is found: in the second `version`
  // case the repeated key closes at column 24. A repeated member of the document or of an entry is
  // refused, unlike a repeated platform key. `platforms` may be absent but not null, and an empty
  // array in place of an entry fails on its length, not its type.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","platforms":null})", "invalid type: null, expected a map at line 1 column 31"},
      {R"({"version":"1","platforms":{"mac":{"url":5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"version":"1","platforms":{"a":{"url":"x","url":"y"}}})",
       "duplicate field `url` at line 1 column 48"},
      {R"({"version":"1","notes":3})", "invalid type: integer `3`, expected a string at line 1 column 24"},
      {R"("1.3")", "invalid type: string \"1.3\", expected struct LatestInfo at line 1 column 5"},
      {R"({"version":"1","platforms":{"a":[]}})",
       "invalid length 1, expected struct LatestPlatform with 2 elements at line 1 column 34"},
      {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_latest_info(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.text;
  }
}

// The folder is the trimmed update address up to its last slash, and exactly one slash joins it to
// the entry. A leading slash in the entry therefore does not lead to the root of the host:
// "/files/server" lands under /dir. An address with no slash at all serves as the folder itself.
TEST(PackageAddress, RelativeEntriesResolveAgainstTheDocumentsFolder) {
  const std::string origin = "https://updates.example.test";
  struct Case {
    std::string update_url;
    std::string entry;
    std::string address;
  };
  const Case cases[] = {
      {origin + "/dir/latest.json", "http://other.test/p", "http://other.test/p"},
      {origin + "/dir/latest.json", "files/server", origin + "/dir/files/server"},
      {origin + "/dir/latest.json", "/files/server", origin + "/dir/files/server"},
      {origin + "/dir//latest.json", "server", origin + "/dir/server"},
      {origin + "/dir/latest.json", "", origin + "/dir/"},
      {" " + origin + "/dir/latest.json ", "x", origin + "/dir/x"},
      {"latest.json", "x", "latest.json/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_package_url(c.update_url, c.entry), c.address) << c.update_url << " + " << c.entry;
  }
}

TEST(BodyText, ByteOrderMarkThenCharsetThenUtf8) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string text;
  };
  // Bodies with NUL bytes are built with an explicit length. A byte order mark outranks the
  // declared charset and is removed. In UTF-16LE, 3D D8 00 DE is the surrogate pair D83D DE00,
  // which gives one four-byte character; a lone D83D becomes U+FFFD and the brace after it
  // survives. An unknown charset falls back to UTF-8. FB would open a five-byte form that UTF-8
  // does not allow, so each of its five bytes is replaced separately.
  const Case cases[] = {
      {"{\"a\":\"\xC3\xA9\"}", "", "{\"a\":\"é\"}"},
      {"\xEF\xBB\xBF{}", "application/json; charset=utf-16le", "{}"},
      {std::string("\xFF\xFE{\0}\0", 6), "application/json; charset=utf-8", "{}"},
      {std::string("\xFE\xFF\0{\0}", 6), "", "{}"},
      {std::string("{\0\x3D\xD8\x00\xDE}\0", 8), "application/json;charset=\"UTF-16LE\"",
       "{\xF0\x9F\x98\x80}"},
      {std::string("\0{\xD8\x3D\0}", 6), "application/json; Charset=utf-16be", "{\xEF\xBF\xBD}"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"\x80", "text/plain; charset=windows-1252", "€"},
      {"\xA4", "text/plain; charset=iso-8859-15", "€"},
      {"ok\xFF", "text/plain; charset=no-such-charset", "ok\xEF\xBF\xBD"},
      {"ok\xC3", "application/json", "ok\xEF\xBF\xBD"},
      // A charset the C library reads as UTF-8 gets the same strict decoding.
      {"a\xFB\xAE\xAE\xAE\xAE" "b", "text/plain; charset=utf)8", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

TEST(ProgramPath, FileNameIsTheLastOrdinaryComponent) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Trailing slashes and "." are passed over, but a path ending in ".." has no name of its own and
  // gets the default, as do the root and the empty path. The last literal is split because the "e"
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"/opt/ruk/ruk-photo-server", "ruk-photo-server"},
      {"/opt/ruk/server/", "server"},
      {"/opt/ruk/server/.", "server"},
      {"relative", "relative"},
      {"/opt/ruk/..", "ruk-photo-server"},
      {"/", "ruk-photo-server"},
      {".", "ruk-photo-server"},
      {"", "ruk-photo-server"},
      {"/opt/ruk/serv\xFF" "er", "serv\xEF\xBF\xBD" "er"},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_file_name_of(c.path), c.name) << c.path;
}

TEST(ProgramPath, TheRunningProgramIsKnownAndCanBeReplacedForTests) {
  // Taken before the override is set, so that the last check can show the real path is back.
  auto real = current_exe_path();
  EXPECT_TRUE(real.is_absolute()) << real;
  EXPECT_EQ(current_exe_file_name(), real.filename().string());
  testing::set_current_exe_path("/somewhere/else/prog");
  EXPECT_EQ(current_exe_file_name(), "prog");
  // An empty path removes the override. It outlives the test body otherwise, and later tests in
  // the same process would see the made-up program.
  testing::set_current_exe_path({});
  EXPECT_EQ(current_exe_path(), real);
}

}  // namespace
}  // namespace ruk::update
