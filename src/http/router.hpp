#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/message.hpp"

namespace ruk::http {

// What a route's handler gets: the request and the path parameters,
// percent-decoded, in the order of the pattern. Handlers hold what else they
// need (a feature's handlers capture their own copy of the shared state).
struct RouteContext {
  Request& request;
  std::vector<std::string> params;
  // Starts work on the blocking pool that outlives the request.
  const std::function<void(std::function<void()>)>& spawn_blocking;
};

using RouteHandler = std::function<Response(RouteContext&)>;
// A handler whose answer may come later, from any thread: it calls the
// responder exactly once, so that a request waiting for an outcome holds no
// thread while it waits.
using DeferredHandler = std::function<void(RouteContext&, Responder)>;

// Where a handler runs: quick in-memory handlers on the connection's I/O
// thread, everything that touches files on the blocking pool. A request with
// a JSON body reaches a blocking handler only once the whole body is in
// memory (up to kJsonBodyLimit); other bodies (uploads) stream on the pool.
// kInlineAfterBody: a quick handler that reads a JSON body, on the I/O thread
// once that body is in memory as for a blocking one (a deferred handler that
// hands its work on, so that a request waiting for its turn holds no thread).
// kLargeAnswer: on the blocking pool too, for handlers whose answers are
// built in memory and may be large (lists); the request first waits, holding
// no thread, until its peer may have another such answer (AnswerBudget).
enum class Execution { kInline, kBlocking, kInlineAfterBody, kLargeAnswer };

// The route table with its layers around every route and both fallbacks: CORS
// (outermost; answers OPTIONS itself) and whatever the hook given at
// construction does (client tracking). The body limit applies where a
// handler reads its body (extract.hpp).
class Router {
 public:
  using Spawner = std::function<void(std::function<void()>)>;
  // Sees every request that reaches a route or a fallback (all but OPTIONS)
  // before its handler, on the thread that runs the handler.
  using RequestHook = std::function<void(const Request&)>;

  explicit Router(Spawner spawn_blocking, RequestHook before_handler = {},
                  AnswerBudget::Sizes answer_budget = {});

  // `pattern` segments that begin with ":" are parameters matching one segment.
  void add(std::string method, std::string pattern, RouteHandler handler,
           Execution execution = Execution::kBlocking);
  // The same for a handler that answers through its responder; the layers
  // (CORS, HEAD) apply to that answer as to any other.
  void add_deferred(std::string method, std::string pattern, DeferredHandler handler,
                    Execution execution);

  // The transport's entry for every request.
  void dispatch(std::shared_ptr<Request> request, Responder respond) const;

  // Routes and answers one request on the calling thread (tests).
  Response handle_now(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
    DeferredHandler deferred;  // set instead of `handler`
    Execution execution;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::string_view> raw_params;
    std::string allow;  // set when the path exists without the method
  };
  Match match(std::string_view path, std::string_view method) const;
  // Runs the hook and the route's handler; the answer goes to `finish`, at
  // once or, for a deferred handler, when it comes.
  void run(const Match& m, Request& request, const Responder& finish) const;

  Spawner spawn_blocking_;
  RequestHook before_handler_;
  // Answers of the kLargeAnswer routes.
  std::shared_ptr<AnswerBudget> answers_;
  std::vector<Route> routes_;
};

// The answer to every OPTIONS request.
Response preflight_answer();
// Adds the CORS headers to an answer that passed the layer.
void add_cors_headers(Response& response);

}  // namespace ruk::http
