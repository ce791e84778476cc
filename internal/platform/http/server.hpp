#pragma once

// An HTTP/1.1 server: keep-alive, pipelined requests answered in order, a body limit (413),
// a head limit that covers trailers (431), RFC 9112 Host and Transfer-Encoding checks (400),
// read/write/idle time-outs, a handler pool so that slow handlers never hold up the sockets,
// TCP and Unix-socket listeners, and a graceful shutdown that lets requests in progress
// finish within the caller's deadline.
//
//   http::Server server({.maxBodyBytes = 1 << 20});
//   server.Use(http::Recover(logger));
//   server.Add("GET", "/health", handler);
//   group.Go([&](const rt::Context&) { return server.Start("127.0.0.1:8080"); });
//   ...
//   server.Shutdown(ctxWithDeadline);   // Start then returns ErrServerClosed
//
// Request handling: the router finds the route (or the not-found / method-not-allowed
// answer), then the server-wide middleware runs around it (first added outermost), then the
// route's own middleware, then the handler.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/address.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::http {

// Picks the client address of a request (Request::realIP).
using IPExtractor = std::function<std::string(const Request&)>;

// The direct peer's address without the port.
std::string ExtractDirectIP(const Request& req);

struct ServerSettings {
  // Largest request body; a larger one is answered 413 and the connection closed.
  size_t maxBodyBytes = 32 << 20;
  // Largest request line and header block, with a chunked body's trailer counted in; past it
  // the request is answered 431 and the connection closed.
  size_t maxHeaderBytes = 64 << 10;
  // Time to read one request once it has begun (or the first request of a connection).
  std::chrono::milliseconds readTimeout{30'000};
  // Time to write one response.
  std::chrono::milliseconds writeTimeout{30'000};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120'000};
  // Time for a new connection's first request head to arrive (at most readTimeout), so that
  // connections that never ask hold no descriptor for long.
  std::chrono::milliseconds firstHeadTimeout{10'000};
  // Open connections of a listener in all and per client (the direct peer's address, an IPv6
  // one by its network of clientV6PrefixBits bits); past either a new connection is closed at
  // once. 0: no cap.
  int maxConns = 0;
  int maxConnsPerClient = 0;
  int clientV6PrefixBits = 64;
  // Direct peers that the per-client cap does not count (the reverse proxies whose
  // X-Forwarded-For is trusted: each carries many clients' connections); the total cap still
  // counts their connections.
  std::vector<IPNet> uncappedPeers{};
  // Deadline of each request's context; zero for none.
  std::chrono::milliseconds handlerTimeout{0};
  // Tasks that run the sockets, and tasks that run handlers (and write their answers, the
  // socket tasks finishing what the socket does not take at once). handlerThreads 0 runs each
  // handler on its connection's socket task: only for handlers that never block (a slow one
  // then holds up other connections), and without protocol upgrades.
  int ioThreads = 1;
  int handlerThreads = 8;
  // Requests waiting for a handler task; past it new requests are answered 503.
  size_t maxQueuedRequests = 1024;
  // The client address rule; none: the direct peer.
  IPExtractor ipExtractor{};
  std::shared_ptr<const Validator> validator{};
  // Where the server reports its own failures (a handler escaping every middleware).
  logging::LoggerPtr logger{};
};

class Server {
 public:
  explicit Server(ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Server-wide middleware; add before Start.
  void Use(Middleware m);
  // Registers a route; the middleware runs after the server-wide middleware. A second Add of
  // the same method and path replaces the first.
  void Add(std::string method, std::string path, Handler handler, std::vector<Middleware> middleware = {});
  // A route whose handler never blocks: with a handler pool it still runs on the socket task
  // (no hand-off to the pool, which costs more than such a handler). It may defer its answer
  // (http::Defer) and give work that can block to the pool (http::RunOnPool).
  void AddQuick(std::string method, std::string path, Handler handler, std::vector<Middleware> middleware = {});
  std::vector<Route> Routes() const;
  // Writes the answer to a request whose body is over maxBodyBytes, in place of
  // {"message":"Request Entity Too Large"}; the status stays 413 and the connection closes
  // after it.
  void AnswerBodyTooLarge(std::function<void(Response&)> answer);

  // Listens on a TCP address ("host:port", "[v6]:port", ":port" for every interface) and
  // serves until Shutdown; then returns ErrServerClosed. A listen failure returns at once.
  rt::Error Start(std::string_view address);
  // network "tcp", "tcp4", "tcp6" or "unix" (address: the socket path).
  rt::Error ListenAndServe(std::string_view network, std::string_view address);

  // Stops accepting, closes idle connections, lets requests in progress finish and closes
  // their connections; gives up when ctx ends (closing everything and returning ctx's error).
  // A server that never started (or failed to) returns success. Safe to call more than once.
  rt::Error Shutdown(const rt::Context& ctx);

  // The bound address ("127.0.0.1:40123", "[::1]:40123" or the socket path) once listening;
  // ctx's error when it ends first, or the listen error.
  rt::Result<std::string> WaitAddr(const rt::Context& ctx) const;

  // Runs routing, middleware and handler for one request in this task (no sockets).
  Response Handle(Request& req) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tw::http
