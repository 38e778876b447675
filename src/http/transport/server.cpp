/*
 * Opens a listening socket and spreads the connections it accepts over the runtime's event loops.
 * Binding sets the socket up on the calling thread and ties a Listener to the first loop; serving
 * then builds one ContextState per loop, gives them to the Listener and posts the first accept.
 * From there the handler of one accept starts the next, at once or after a pause, and sends each
 * admitted connection to its loop. The Listener's fields are filled before that first post and
 * used on the first loop's thread from then on, which is why they have no lock.
 */
#include "http/transport/server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "core/fs.hpp"
#include "http/transport/connection.hpp"
#include "http/transport/runtime_impl.hpp"

namespace ruk::http {

namespace {

namespace asio = boost::asio;

using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

// Each pending accept or retry wait holds a shared_ptr to the Listener, so it can outlive the
// Server until its last handler has run or been destroyed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(asio::io_context& ioc)
      : acceptor(ioc.get_executor()), retry(ioc.get_executor()) {}

  // One accept is outstanding at a time, and the target loops take turns: with three states the
  // order is 0, 1, 2, 0. `states` must be filled before the first call, since an empty vector
  // breaks both the index and the modulo.
  void accept() {
    std::shared_ptr<ContextState> target = states[next];
    next = (next + 1) % states.size();
    // The new socket belongs to the target's io_context, but the handler runs on the acceptor's
    // own, so accepting stays on the first loop while the connection's traffic goes to the target.
    acceptor.async_accept(target->ioc,
                          [self = shared_from_this(), target](const boost::system::error_code& ec,
                                                              Socket socket) mutable {
                            self->on_accept(ec, std::move(socket), std::move(target));
                          });
  }

  // Whichever of the two operations is pending ends with an error, and its handler returns without
  // starting another accept.
  void stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  }

  Acceptor acceptor;
  SteadyTimer retry;
  std::vector<std::shared_ptr<ContextState>> states;
  std::shared_ptr<ConnectionCount> connections;

 private:
  void on_accept(const boost::system::error_code& ec, Socket socket,
                 std::shared_ptr<ContextState> target) {
    // is_open() catches an accept that had succeeded before stop() closed the acceptor but whose
    // handler was still queued.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      ConnectionSlot slot;
      // A peer that has already gone has no remote address: no slot is asked for and the socket is
      // refused like one over a cap.
      if (!peer_ec) slot = connections->take(peer.address().to_string(), target->gate);
      if (slot) {
        // The slot travels with the socket, so the count covers the connection from here on.
        // Posting without the gate works because this runs on a loop thread, and the runtime joins
        // those before it destroys any loop.
        asio::post(target->ioc, [target, socket = std::move(socket), slot = std::move(slot)]() mutable {
          start_connection(std::move(socket), std::move(target), std::move(slot));
        });
      } else {
        refuse(socket);
      }
      accept();
      return;
    }
    // A connection that died in the backlog costs nothing; running out of
    // descriptors (or anything else) would fail again at once, so wait.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted) {
      accept();
      return;
    }
    retry.expires_after(limits::kAcceptRetryDelay);
    retry.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
      // The wait may have expired just before stop() cancelled it, in which case it reports no
      // error and only is_open() tells.
      if (!wait_ec && self->acceptor.is_open()) self->accept();
    });
  }

  // Over a cap: closed at once with a reset, which costs neither a read nor
  // a lingering close, so a peer that keeps reconnecting gets nowhere and
  // everyone else is still accepted.
  static void refuse(Socket& socket) {
    boost::system::error_code ignored;
    // Must come before close(): lingering for zero seconds is what turns the close into a reset.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  std::size_t next = 0;
};

// All connections together stay below the open-file limit that the process
// serves with, so that accepting never fails for want of descriptors.
std::size_t total_connection_cap(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return limits::kMaxConnections;
  }
  auto available = static_cast<std::size_t>(files.rlim_cur);
  // Halving a small limit keeps the unsigned subtraction from wrapping round. If the reserve were
  // 100, a limit of 1024 would leave 924 and a limit of 150 would give 75.
  std::size_t below = available > 2 * limits::kFilesBesideConnections
                          ? available - limits::kFilesBesideConnections
                          : available / 2;
  return std::min(below, limits::kMaxConnections);
}

// Answers from files get a share of the open-file limit, so that streams
// nobody reads cannot take the descriptors that everything else needs.
std::size_t file_stream_cap(std::size_t configured) {
  if (configured != 0) return configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return limits::kMaxFileStreams;
  }
  auto share = static_cast<std::size_t>(files.rlim_cur) / limits::kFileStreamsShare;
  // A limit smaller than the divisor would give a share of 0, hence the lower bound of 1.
  return std::clamp<std::size_t>(share, 1, limits::kMaxFileStreams);
}

}  // namespace

struct Server::Impl {
  Runtime& runtime;
  std::shared_ptr<Listener> listener;
  std::string address;
  std::uint16_t port = 0;
  // Set just before the first accept is posted. Until then no handler holds the listener, and
  // destroying it with the server closes the socket.
  bool serving = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->serving) {
    // The accept loop may be running on its own thread: it is closed there.
    impl_->runtime.impl().contexts.front()->gate->post(
        [listener = impl_->listener] { listener->stop(); });
  }
}

// Both socket options are set before bind(), because they govern whether and how the address can
// be bound. A failing system call after socket(), or a failing assign(), closes the descriptor
// through `fail_closing`.
Result<std::unique_ptr<Server>> Server::bind(Runtime& runtime, std::string_view ip,
                                             std::uint16_t port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return fail("invalid IP address `" + std::string(ip) + "`");
  tcp::endpoint endpoint(address, port);

  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fs::os_error_text(errno));
  // The error number comes in by value, so it is read before close() can overwrite errno.
  auto fail_closing = [fd](int err) {
    ::close(fd);
    return fail(fs::os_error_text(err));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_closing(errno);
  // Set explicitly because the default for new IPv6 sockets is a system setting.
  if (address.is_v6()) {
    int zero = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return fail_closing(errno);
    }
  }
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return fail_closing(errno);
  }
  if (::listen(fd, limits::kListenBacklog) != 0) return fail_closing(errno);

  // The address is read back from the socket because a requested port of 0 is replaced by one the
  // system picks.
  tcp::endpoint bound;
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd, bound.data(), &length) != 0) return fail_closing(errno);
  bound.resize(length);

  try {
    auto& contexts = runtime.impl().contexts;
    auto listener = std::make_shared<Listener>(contexts.front()->ioc);
    listener->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) return fail_closing(ec.value());
    auto impl = std::unique_ptr<Impl>(
        new Impl{runtime, std::move(listener), bound.address().to_string(), bound.port()});
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    // Once assigned, the acceptor owns (and has closed) the descriptor.
    return fail(std::string("cannot listen: ") + e.what());
  }
}

std::uint16_t Server::local_port() const {
  return impl_->port;
}

const std::string& Server::local_address() const {
  return impl_->address;
}

void Server::serve(RequestDispatcher dispatcher, const ServeOptions& options) {
  Runtime::Impl& runtime = impl_->runtime.impl();
  // The dispatcher, budgets and counts are shared by all loops, so each limit holds for the whole
  // server and not per loop. The dispatcher can therefore be called from several loop threads at
  // once.
  auto shared_dispatcher = std::make_shared<const RequestDispatcher>(std::move(dispatcher));
  auto body_budget = std::make_shared<BodyBudget>(options.body_budget);
  auto file_streams = std::make_shared<CappedCount>(file_stream_cap(options.max_file_streams));
  auto head_budget = std::make_shared<HeadBudget>(options.head_budget);
  std::vector<std::shared_ptr<ContextState>> states;
  states.reserve(runtime.contexts.size());
  for (auto& context : runtime.contexts) {
    states.push_back(std::make_shared<ContextState>(
        context->ioc, context->gate, shared_dispatcher, options.body_rate, options.answer_rate,
        options.idle_timeout, body_budget, file_streams, head_budget));
  }
  // Each start() is queued before the first accept is posted, and so ahead of any connection
  // handed to that loop.
  for (std::size_t i = 0; i < states.size(); ++i) {
    runtime.contexts[i]->gate->post([state = states[i]] { state->start(); });
  }
  // The hook copies the pointers, as the vector itself is moved into the listener below. It runs
  // once the loop threads are joined, so abort_all() never overlaps a loop's handler.
  runtime.add_shutdown_hook([states] {
    for (const auto& state : states) state->abort_all();
  });
  impl_->listener->states = std::move(states);
  // Zero means different things here: for one peer it is raised to 1, for the total it asks for a
  // cap taken from the open-file limit.
  impl_->listener->connections = std::make_shared<ConnectionCount>(
      std::max<std::size_t>(options.max_per_peer, 1), total_connection_cap(options.max_total));
  impl_->serving = true;
  runtime.contexts.front()->gate->post([listener = impl_->listener] { listener->accept(); });
  impl_->runtime.wait();
}

}  // namespace ruk::http
