#pragma once

// The minimum average rate at which clients must take their answers
// (limits.hpp), measured as request bodies are (body_rate.hpp): an HTTP/2
// stream, an HTTP/2 connection as a whole, or an HTTP/1.1 connection whose
// client takes less is reset or closed, and the answer's buffers and file go
// with it.

#include "http/transport/body_rate.hpp"
#include "http/transport/limits.hpp"

namespace ruk::http {

inline constexpr BodyRateRule kAnswerRateRule{limits::kAnswerRateGrace, limits::kAnswerRateWindow,
                                              limits::kAnswerMinBytesPerSecond};

// The same meter: started when an answer's body is ready to go, given the
// bytes the client takes, asked once a second while some remain.
using AnswerRateMeter = BodyRateMeter;

// The rule a program serves with: the standard one, except in builds with
// the tests, where RUK_TEST_ANSWER_RATE ("<grace s>,<window s>,<bytes per
// second>") shortens it for tests of the real program. Read once.
BodyRateRule answer_rate_rule_from_environment();

}  // namespace ruk::http
