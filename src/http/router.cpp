/*
 * Requests are matched against a table of segment patterns, run on the thread their route asks
 * for, and answered through a responder that adds the CORS headers. `dispatch` matches once, then
 * builds nested closures: `work` runs the handler, `start` picks the thread, and a JSON body is
 * collected before `start`. The closures share the request, whose path the match's raw parameters
 * point into, and they hold a plain pointer to the router, which must outlive them. Routes must
 * all be added before the first request, because a match points into the route vector.
 */
#include "http/router.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>

#include "core/text/utf8.hpp"
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "http/percent.hpp"

namespace ruk::http {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment. A path without
// a leading slash gives none. The views are valid only as long as the text behind `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path of a request target, also for the absolute form.
std::string_view target_path(const Request& request) {
  std::string_view path = request.path;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.starts_with(scheme)) {
      path.remove_prefix(scheme.size());
      auto slash = path.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path;
}

}  // namespace

Response preflight_answer() {
  Response r;
  r.status = 200;
  r.headers = {{"access-control-allow-origin", "*"},
               {"access-control-allow-methods", "*"},
               {"access-control-allow-headers", "*"},
               {"vary", std::string(kVary)}};
  return r;
}

// An existing "vary" is extended rather than replaced, so what the handler declared there stays in
// force. The name is compared in lower case only.
void add_cors_headers(Response& response) {
  response.set_header("access-control-allow-origin", "*");
  for (auto& h : response.headers) {
    if (h.name == "vary") {
      h.value += ", ";
      h.value += kVary;
      return;
    }
  }
  response.headers.push_back({"vary", std::string(kVary)});
}

Router::Router(Spawner spawn_blocking, RequestHook before_handler,
               AnswerBudget::Sizes answer_budget)
    : spawn_blocking_(std::move(spawn_blocking)),
      before_handler_(std::move(before_handler)),
      answers_(std::make_shared<AnswerBudget>(answer_budget)) {}

void Router::add(std::string method, std::string pattern, RouteHandler handler,
                 Execution execution) {
  Route route;
  route.method = std::move(method);
  for (auto s : split_path(pattern)) route.segments.emplace_back(s);
  route.handler = std::move(handler);
  route.execution = execution;
  routes_.push_back(std::move(route));
}

void Router::add_deferred(std::string method, std::string pattern, DeferredHandler handler,
                          Execution execution) {
  // `add` appends at the back, so the entry completed below is the one just made; its empty
  // `handler` is not called, as `run` looks at `deferred` first.
  add(std::move(method), std::move(pattern), RouteHandler{}, execution);
  routes_.back().deferred = std::move(handler);
}

// The pattern is chosen before the method, and there is no falling back to a less specific one.
// With POST /photos/upload and DELETE /photos/:id, a DELETE of /photos/upload gets 405 with "POST"
// in `allow`. The raw parameters are views into `path`.
Router::Match Router::match(std::string_view path, std::string_view method) const {
  auto segments = split_path(path);
  // Among the patterns that match, a static segment beats a parameter at the
  // first place where two patterns differ.
  const std::vector<std::string>* best = nullptr;
  // Both patterns have the same number of segments here, as each has matched the path. A tie
  // returns false, which leaves the pattern registered first in place.
  auto better = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      bool pa = a[i].starts_with(':');
      bool pb = b[i].starts_with(':');
      if (pa != pb) return !pa;
    }
    return false;
  };
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& s = route.segments[i];
      // Static segments are compared with the undecoded path, so an escaped letter does not match
      // its plain form. A parameter needs at least one character.
      ok = s.starts_with(':') ? !segments[i].empty() : s == segments[i];
    }
    if (ok && (best == nullptr || better(route.segments, *best))) best = &route.segments;
  }
  Match m;
  if (best == nullptr) return m;
  // HEAD is served by the GET route; the callers then mark the body as omitted.
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    // Methods of one path are gathered by equal segments, parameter names included, so routes for
    // the same path must spell their parameters alike.
    if (route.segments != *best) continue;
    if (route.method == wanted || route.method == method) {
      m.route = &route;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (route.segments[i].starts_with(':')) m.raw_params.push_back(segments[i]);
      }
      return m;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ',';
    m.allow += a;
  }
  return m;
}

// The hook comes first, so it sees unmatched requests too. Apart from a deferred handler, each way
// through calls `finish` before returning.
void Router::run(const Match& m, Request& request, const Responder& finish) const {
  if (before_handler_) before_handler_(request);
  if (m.route == nullptr) {
    Response r = empty_answer(m.allow.empty() ? 404 : 405);
    if (!m.allow.empty()) r.headers.push_back({"allow", m.allow});
    return finish(std::move(r));
  }
  RouteContext ctx{request, {}, spawn_blocking_};
  std::size_t index = 0;
  for (std::size_t i = 0; i < m.route->segments.size(); ++i) {
    const auto& s = m.route->segments[i];
    if (!s.starts_with(':')) continue;
    // Decoding waits until the path has been split, so "a%2Fb" arrives as the single parameter
    // "a/b".
    std::string decoded = percent_decode_bytes(m.raw_params[index++]);
    if (!text::is_valid_utf8(decoded)) {
      return finish(framework_refusal(400, "Invalid URL: Invalid UTF-8 in `" + s.substr(1) + "`"));
    }
    ctx.params.push_back(std::move(decoded));
  }
  if (m.route->deferred) {
    // A handler that throws before it has answered is answered as any
    // other that throws; one that throws after it must not answer twice.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared by all copies of the responder, and the atomic exchange lets just the
    // first call through, even when two threads answer together.
    Responder once = [answered, finish](Response r) {
      if (!answered->exchange(true)) finish(std::move(r));
    };
    try {
      // `ctx` lives on this stack frame: a handler that answers later must copy or move what it
      // needs from it before returning.
      m.route->deferred(ctx, once);
    } catch (const std::exception& e) {
      once(framework_refusal(500, e.what()));
    }
    return;
  }
  Response r;
  try {
    r = m.route->handler(ctx);
  } catch (const std::exception& e) {
    r = framework_refusal(500, e.what());
  }
  // This stays outside the try block, so an exception thrown while answering is not taken for the
  // handler's and answered again.
  finish(std::move(r));
}

// The route's execution mode is ignored. A deferred answer may come from another thread; the wait
// on the future also keeps `answer` alive until then, and does not end if no answer comes.
Response Router::handle_now(Request& request) const {
  if (request.method == "OPTIONS") return preflight_answer();
  Match m = match(target_path(request), request.method);
  std::promise<Response> answer;
  run(m, request, [&answer](Response r) { answer.set_value(std::move(r)); });
  Response r = answer.get_future().get();
  add_cors_headers(r);
  if (request.method == "HEAD") r.omit_body = true;
  return r;
}

void Router::dispatch(std::shared_ptr<Request> request, Responder respond) const {
  if (request->method == "OPTIONS") {
    respond(preflight_answer());
    return;
  }
  Match m = match(target_path(*request), request->method);
  // A request without a route gets its 404 or 405 at once, using no pool thread and reading no
  // body here.
  const Execution execution = m.route != nullptr ? m.route->execution : Execution::kInline;
  // It can run once only, since it moves the responder out. Capturing `request` keeps the path
  // alive for the views in `m`.
  auto work = [this, m = std::move(m), request,
               respond = std::move(respond)](std::shared_ptr<AnswerBudget::Build> build) mutable {
    run(m, *request, [request, respond = std::move(respond), build = std::move(build)](Response r) {
      add_cors_headers(r);
      if (request->method == "HEAD") r.omit_body = true;
      // `build` is set only for large answers. The response carries the hold on its body's size
      // from here on.
      if (build) r.hold = build->hold(r.body.size());
      respond(std::move(r));
    });
  };
  if (execution == Execution::kInline) {
    work(nullptr);
    return;
  }
  // On the pool; a large answer once its peer may have another built.
  auto start = [this, request, execution, work = std::move(work)]() mutable {
    if (execution == Execution::kInlineAfterBody) {
      work(nullptr);
      return;
    }
    if (execution != Execution::kLargeAnswer) {
      spawn_blocking_([work = std::move(work)]() mutable { work(nullptr); });
      return;
    }
    answers_->enter(request->peer_ip, [this, request, work = std::move(work)](
                                          std::shared_ptr<AnswerBudget::Build> build) {
      spawn_blocking_([request, work, build = std::move(build)]() mutable {
        // It may have waited for its turn longer than its client did.
        if (!request->connection_gone()) work(std::move(build));
      });
    });
  };
  // A JSON body is read whole here, on the connection's thread, before its
  // handler takes a pool thread: a body that trickles in then holds its
  // connection only, never one of the pool's threads. One announced above
  // the limit is refused by the handler at once, unread.
  auto announced = announced_length(request->headers);
  // A body with no announced length is collected too, with the limit passed to `collect`.
  if (is_json_content_type(request->headers) && !(announced && *announced > kJsonBodyLimit)) {
    // Held here too: the body may end, and be replaced, within this call.
    std::shared_ptr<BodyReader> body = request->body;
    body->collect(kJsonBodyLimit,
                  [request, start = std::move(start)](BodyReader::Whole whole) mutable {
                    // The replacement must come before `start`, so that the handler reads the
                    // collected body and not the drained one.
                    request->body = std::make_shared<BufferedBody>(std::move(whole));
                    start();
                  });
    return;
  }
  start();
}

}  // namespace ruk::http
