/*
 * Checks how a query string becomes a typed record, with keys matched to the members of Query
 * through its RecordTraits table. One test calls the reader directly, one drives the bounded
 * decimal parser on its own, and the last goes through a Request to see the error answer a client
 * gets.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "http/extract.hpp"
#include "http/query.hpp"

namespace ruk {
namespace {

struct Query {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> date;
  std::optional<std::string> kind;
};

}  // namespace
}  // namespace ruk

namespace ruk::json {
// Has to be declared before read_query<Query> is first instantiated below, or the primary template
// would be chosen.
template <>
struct RecordTraits<ruk::Query> {
  static constexpr std::string_view name = "Query";
  // These names are compared with keys after percent-decoding, so `da%74e=x` fills date.
  static constexpr auto fields = std::make_tuple(field("limit", &ruk::Query::limit),
                                                 field("date", &ruk::Query::date),
                                                 field("kind", &ruk::Query::kind));
};
}  // namespace ruk::json

namespace ruk {
namespace {

TEST(QueryReader, ReadsFormPairsWithTheFormReadersMessages) {
  struct Case {
    const char* query;
    std::string outcome;
  };
  // Flattens success and failure into one comparable string. A missing field shows as "-" and
  // present text gets brackets, so `kind=` gives "[]" and cannot pass for an absent kind.
  auto show = [](const char* q) -> std::string {
    auto r = http::read_query<Query>(q);
    if (!r) return "error: " + r.error().to_string();
    std::string s = r->limit ? std::to_string(*r->limit) : "-";
    s += "|" + (r->date ? "[" + *r->date + "]" : std::string("-"));
    s += "|" + (r->kind ? "[" + *r->kind + "]" : std::string("-"));
    return s;
  };
  // A raw `+` decodes to a space, so `limit=+7` fails, while `%2B7` decodes to "+7" and reads as
  // 7. Empty pairs and unknown keys are skipped, and the invalid byte %FF becomes U+FFFD.
  const Case cases[] = {
      {"", "-|-|-"},
      {"limit=5&other=1", "5|-|-"},
      {"&&limit=%2B7&", "7|-|-"},
      {"limit=+7", "error: invalid digit found in string"},
      {"limit=18446744073709551615", "18446744073709551615|-|-"},
      {"limit=18446744073709551616", "error: number too large to fit in target type"},
      {"limit=", "error: cannot parse integer from empty string"},
      {"limit", "error: cannot parse integer from empty string"},
      {"limit=-1", "error: invalid digit found in string"},
      {"limit=ten", "error: invalid digit found in string"},
      {"limit=1&limit=2", "error: duplicate field `limit`"},
      {"date=2024-01-02&kind=", "-|[2024-01-02]|[]"},
      {"kind=a+b%20c%E7%85%A7%FF", "-|-|[a b c照\xEF\xBF\xBD]"},
      {"date=1&date=2", "error: duplicate field `date`"},
      {"da%74e=x", "-|[x]|-"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.query), c.outcome) << c.query;
}

TEST(DecimalText, DigitsAfterAnOptionalPlusUpToTheBound) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The bound is inclusive: with 255, "255" parses and "256" gives nullopt. One past the 64-bit
  // maximum must be refused, not wrapped to 0.
  const std::tuple<const char*, std::uint64_t, std::optional<std::uint64_t>> cases[] = {
      {"0", 255, 0},           {"+255", 255, 255},      {"007", 255, 7},
      {"256", 255, std::nullopt}, {"", 255, std::nullopt}, {"+", 255, std::nullopt},
      {"++1", 255, std::nullopt}, {"-1", 255, std::nullopt}, {" 1", 255, std::nullopt},
      {"1 ", 255, std::nullopt}, {"9a", 255, std::nullopt}, {"7", 5, std::nullopt},
      {"18446744073709551615", top, top}, {"18446744073709551616", top, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u}, {"4294967296", 4294967295u, std::nullopt},
  };
  for (const auto& [text, max, expected] : cases) {
    EXPECT_EQ(http::parse_decimal(text, max), expected) << text << " max " << max;
  }
}

TEST(QueryReader, RefusalIsTheFrameworksAnswer) {
  http::Request r;
  r.query = "limit=abc";
  auto refused = http::extract_query<Query>(r);
  // Stops here on success, since error() is read next.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400u);
  EXPECT_EQ(refused.error().body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(*refused.error().header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace ruk
