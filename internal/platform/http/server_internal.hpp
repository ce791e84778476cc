#pragma once

// The server's insides, shared by server.cpp and websocket.cpp only (Asio and Beast stay out
// of every public header).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http/job_queue.hpp"
#include "internal/platform/http/server.hpp"

namespace tw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using TcpStream = beast::basic_stream<asio::ip::tcp, asio::any_io_executor>;
using UnixStream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;
using TakenStream = std::variant<std::monostate, TcpStream, UnixStream>;

// A connection the server keeps track of until it closes, so that Shutdown can close it.
// Both calls may come from any task; they act on the connection's own strand.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // The server is stopping: close when idle, or after the response in progress.
  virtual void OnShutdown() = 0;
  // The shutdown deadline has passed: close now.
  virtual void ForceClose() = 0;
};

namespace detail {
// Gives a handler the connection behind its request, for a protocol upgrade.
struct ConnControl {
  virtual ~ConnControl() = default;
  // Takes the stream over; the server then writes nothing more on it. Empty when the stream
  // was taken already or has been closed. Blocks until the connection's strand has run it.
  virtual TakenStream Take() = 0;
  // The reply of the request in progress, which then waits for it; none when it cannot.
  virtual std::shared_ptr<Reply> Defer(const Response& res) = 0;
  std::shared_ptr<Server::Core> core;
};
}  // namespace detail

struct Server::Core {
  ServerSettings settings;

  // Routes and middleware. Handlers are stored composed (server-wide middleware, then the
  // route's own) and recomposed when middleware is added.
  mutable std::shared_mutex routesMu;
  struct RawRoute {
    Handler handler;
    std::vector<Middleware> middleware;
    bool quick = false;
  };
  std::map<std::pair<std::string, std::string>, RawRoute> raw;  // (method, path)
  Router router;
  std::vector<Middleware> middleware;
  std::function<void(Response&)> bodyTooLarge;  // AnswerBodyTooLarge's; none: the default

  // Lifecycle.
  enum class State { kNew, kRunning, kStopping, kClosed };
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  State state = State::kNew;
  bool ran = false;
  std::optional<std::string> boundAddr;
  rt::Error listenErr;
  std::atomic<bool> stopping{false};
  // One event loop per socket task, each run by that task alone; accepted connections are
  // handed round the loops. ioc is the first: the listener's.
  std::vector<std::shared_ptr<asio::io_context>> loops;
  std::shared_ptr<asio::io_context> ioc;
  std::function<void()> closeListener;  // runs on the io context
  std::map<const Tracked*, std::weak_ptr<Tracked>> tracked;

  // Requests waiting for a handler task.
  std::shared_ptr<JobQueue> tasks;
  bool queueClosed = false;  // guarded by mu; Shutdown has closed tasks

  // Every request's context descends from it; cancelled when Shutdown gives up.
  rt::Context baseCtx;
  std::vector<rt::Context> loopCtx;  // one per loop, under baseCtx: its connections' requests descend from it
  rt::CancelFunc cancelBase;

  void Track(const std::shared_ptr<Tracked>& t);
  void Untrack(const Tracked* t);

  Response Handle(Request& req) const;
  // The composed handler for req (its route's, or the not-found / method-not-allowed answer),
  // with req's route path, validator and client address set; quick: the route is quick.
  std::shared_ptr<const Handler> Resolve(Request& req, bool* quick = nullptr) const;
  // Runs handler for req, turning an error or an exception into the error answer.
  Response Invoke(Request& req, const Handler& handler) const;
  void Recompose();  // with routesMu held exclusively
};

// A request as Beast's message, for an upgrade.
beast::http::request<beast::http::empty_body> ToBeastRequest(const Request& req);

}  // namespace tw::http
