#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/state.hpp"
#include "http/router.hpp"

namespace ruk {

struct LogQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> date;
  std::optional<std::string> kind;
};

// Answered once the read has its turn among the program's reads of log files
// (log_reads): while it waits, the request holds no thread.
void handle_logs(const PhotoServerState& state, http::RouteContext& c, http::Responder answer);

}  // namespace ruk

namespace ruk::json {

template <>
struct RecordTraits<LogQuery> {
  static constexpr std::string_view name = "LogQuery";
  static constexpr auto fields = std::make_tuple(field("limit", &LogQuery::limit),
                                                 field("date", &LogQuery::date),
                                                 field("kind", &LogQuery::kind));
};

}  // namespace ruk::json
