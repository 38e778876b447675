#pragma once

// One listening socket that serves HTTP/1.1 and cleartext HTTP/2 (prior
// knowledge) side by side, turning connections into Request values for a
// RequestDispatcher.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/message.hpp"
#include "http/transport/answer_rate.hpp"
#include "http/transport/body_budget.hpp"
#include "http/transport/body_rate.hpp"
#include "http/transport/head_budget.hpp"
#include "http/transport/runtime.hpp"

namespace ruk::http {

class Server {
 public:
  struct ServeOptions {
    // What every request body must keep up (limits.hpp).
    BodyRateRule body_rate;
    // What clients must take of every answer (limits.hpp).
    BodyRateRule answer_rate = kAnswerRateRule;
    // A connection that neither sends nor gets a request (HTTP/2: no HEADERS
    // or DATA frame either way) for this long is closed (limits.hpp).
    limits::seconds idle_timeout = limits::kKeepAliveTimeout;
    // Open connections from one peer address, and from all together; 0 for
    // the total takes it from the open-file limit at serve() (limits.hpp).
    // At the total, a newcomer from a peer that holds fewer than the peer
    // holding the most takes the place of that peer's longest idle one.
    std::size_t max_per_peer = limits::kMaxConnectionsPerPeer;
    std::size_t max_total = 0;
    // What bodies read whole before their handler may hold in all.
    BodyBudget::Sizes body_budget;
    // What request heads may hold in all.
    HeadBudget::Sizes head_budget;
    // HTTP/2 answers holding a file at once in all; 0 takes it from the
    // open-file limit at serve() (limits.hpp).
    std::size_t max_file_streams = 0;
  };

  // Binds and listens on `ip` (an IPv4 or IPv6 literal; an IPv6 socket also
  // takes IPv4 clients) and `port` (0 picks a free one). The error is the
  // system's text, as in "Address already in use (os error 98)". The runtime
  // must outlive the server.
  static Result<std::unique_ptr<Server>> bind(Runtime& runtime, std::string_view ip,
                                              std::uint16_t port);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t local_port() const;
  // The bound address as text ("127.0.0.1", "::").
  const std::string& local_address() const;

  // Accepts connections on the runtime's loops and hands every request to
  // `dispatcher` (on the connection's loop thread, as soon as its head has
  // arrived). Blocks the calling thread until the runtime stops, which a
  // running server never does by itself. Call once.
  void serve(RequestDispatcher dispatcher, const ServeOptions& options);
  void serve(RequestDispatcher dispatcher) { serve(std::move(dispatcher), ServeOptions{}); }

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruk::http
