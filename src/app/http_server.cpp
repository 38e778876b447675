/*
 * Runs the HTTP service on a detached thread. That thread creates the runtime, then parses the
 * configured address, builds the router, binds and serves. A step that fails leaves a "service"
 * log line and returns, which ends this thread and not the process. Runtime and router are owned
 * by the thread's own stack frames while the serving code only borrows them, so both have to
 * outlive serve().
 */
#include "app/http_server.hpp"

#include <thread>

#include "app/routes.hpp"
#include "core/logs.hpp"
#include "http/listen_address.hpp"
#include "http/transport/runtime.hpp"
#include "http/transport/server.hpp"
#include "services/clients.hpp"

namespace ruk {

using http::Request;
using http::Responder;
using http::Runtime;
using http::Server;

namespace {

void log_service(const PhotoServerState& state, const std::string& line) {
  (void)append_log(state.data_dir, "service", line);
}

void run_http_server(const PhotoServerState& state, Runtime& runtime) {
  // Host and port are read once; a later change of the settings does not move a listener that is
  // already bound.
  auto config = state.config->snapshot();
  auto address = http::parse_listen_address(config.bindHost, config.port);
  if (!address) {
    log_service(state, "监听地址无效 " + config.bindHost + ":" + std::to_string(config.port) +
                           ": " + address.error());
    return;
  }
  auto router = build_router(
      state, [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); });
  auto server = Server::bind(runtime, address->ip, address->port);
  if (!server) {
    log_service(state, "HTTP 服务启动失败: " + server.error());
    return;
  }
  log_service(state, "HTTP 服务启动: " + address->display);
  log_service(state, "检测到系统服务正常运行中");
  start_offline_sweep(state);
  // A plain pointer is enough for the handler, because `router` stays in this frame until serve()
  // returns.
  const http::Router* r = router.get();
  Server::ServeOptions options;
  options.body_rate = http::body_rate_rule_from_environment();
  options.answer_rate = http::answer_rate_rule_from_environment();
  (*server)->serve([r](std::shared_ptr<Request> request,
                       Responder respond) { r->dispatch(std::move(request), std::move(respond)); },
                   options);
  // Serving never ends by itself; reaching this line means the runtime stopped.
  log_service(state, "HTTP 服务退出: runtime stopped");
}

}  // namespace

void http_server_thread(PhotoServerState state) {
  auto runtime = Runtime::create();
  if (!runtime) {
    log_service(state, "HTTP runtime 创建失败: " + runtime.error());
    return;
  }
  run_http_server(state, **runtime);
}

void start_http_server_thread(const PhotoServerState& state) {
  std::thread(http_server_thread, state.clone()).detach();
}

}  // namespace ruk
