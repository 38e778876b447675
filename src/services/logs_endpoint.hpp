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

// Runs as a large answer (http::Execution::kLargeAnswer): the router lets a
// few of them be built at once in the whole server, and a request waiting for
// its turn holds no thread.
http::Response handle_logs(const PhotoServerState& state, http::Request& request);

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
