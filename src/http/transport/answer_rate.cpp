/*
 * A function-local static keeps the first result, so later environment changes go unseen.
 */
#include "http/transport/answer_rate.hpp"

namespace ruk::http {

BodyRateRule answer_rate_rule_from_environment() {
  static const BodyRateRule rule =
      rate_rule_from_environment("RUK_TEST_ANSWER_RATE", kAnswerRateRule);
  return rule;
}

}  // namespace ruk::http
