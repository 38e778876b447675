#include "http/transport/answer_rate.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace ruk::http {

namespace {

#ifdef RUK_TEST_SETTINGS
std::optional<BodyRateRule> parse_rule(std::string_view text) {
  std::uint64_t values[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, comma);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(i < 2 ? comma + 1 : comma);
  }
  if (values[1] == 0) return std::nullopt;
  return BodyRateRule{limits::seconds(values[0]), limits::seconds(values[1]), values[2]};
}
#endif

}  // namespace

BodyRateRule answer_rate_rule_from_environment() {
#ifdef RUK_TEST_SETTINGS
  static const BodyRateRule rule = [] {
    const char* value = std::getenv("RUK_TEST_ANSWER_RATE");
    if (value == nullptr) return kAnswerRateRule;
    return parse_rule(value).value_or(kAnswerRateRule);
  }();
  return rule;
#else
  return kAnswerRateRule;
#endif
}

}  // namespace ruk::http
