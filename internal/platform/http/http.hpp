#pragma once

// The HTTP server's plain types: requests, responses, handlers, middleware and HTTP errors.
// Nothing here includes Asio or Beast; the server (server.hpp) runs them over sockets.
//
//   server.Add("POST", "/", [](http::Request& req, http::Response& res) -> rt::Error {
//     res.Send(200, "application/json", R"({"ok":true})");
//     return {};
//   });
//
// A handler either writes the response or returns an error; an error whose response was not
// written is answered by the server's error handler (an HTTPError's code and message, else
// 500), as {"message":"..."}.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::http {

inline const rt::Sentinel ErrServerClosed{"http: Server closed"};

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of the name; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// s without the spaces and tabs around it (a field value's optional white space).
std::string_view TrimOWS(std::string_view s);

// The reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int code);

// An error with an HTTP status; the error handler answers with its code and message.
class HTTPError final : public rt::ErrorValue {
 public:
  HTTPError(int code, std::string message, bool byServer = false)
      : code_(code), message_(std::move(message)), byServer_(byServer) {}
  int Code() const { return code_; }
  const std::string& Text() const { return message_; }
  // The server answered by itself (no route matched, or not with this method), not a handler.
  bool ByServer() const { return byServer_; }
  std::string Message() const override;

 private:
  int code_;
  std::string message_;
  bool byServer_;
};

// An HTTPError; an empty message means the status text.
rt::Error NewHTTPError(int code, std::string message = {});

// The router's own answers (404 no route, 405 no such method): HTTPErrors with ByServer().
rt::Error NewServerHTTPError(int code);
bool IsServerAnswer(const rt::Error& err);

namespace detail {
struct ConnControl;  // the connection behind a request, for protocol upgrades
}

class Validator;

struct Request {
  std::string method;
  std::string target;  // the request URI as received ("/a/b?x=1")
  std::string path;    // the target without its query
  std::string query;   // after "?", without it
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the direct peer: "ip:port", or the socket path for Unix sockets
  std::string realIP;      // the client address by the server's client address rule
  std::string routePath;   // the path template of the matched route; empty when none matched
  rt::Context ctx;         // ends when the server is forced to stop or the handler time-out passes
  std::shared_ptr<const Validator> validator;  // the server's request validator, or none
  std::shared_ptr<detail::ConnControl> conn;   // the connection, for upgrades

  const rt::Context& Ctx() const { return ctx; }
  // The first value of a query parameter (percent-decoded); empty when absent.
  std::string QueryParam(std::string_view name) const;
  // The target as a log line may show it: the path, and the query's keys with every value
  // masked ("/a?token=***&x=***"), since clients put tokens in query strings.
  std::string LoggedTarget() const;
};

class Reply;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool committed = false;  // a handler has written the response
  bool hijacked = false;   // the connection was taken over (WebSocket); nothing is written
  bool close = false;      // close the connection after this response
  // The answer comes later, through this (see Defer); nothing is written when the handler returns.
  std::shared_ptr<Reply> deferred;

  // Writes the whole response.
  void Send(int code, std::string_view contentType, std::string content);
  void NoContent(int code) { Send(code, {}, {}); }
  void String(int code, std::string content) { Send(code, "text/plain; charset=UTF-8", std::move(content)); }
  // content is JSON text; a newline is appended as the usual JSON writers do.
  void JSONText(int code, std::string content);
};

// An answer that a handler gives after it has returned, from any task: the connection waits for
// it (its next request is read once it is out). Dropped without an answer, it answers 500.
class Reply {
 public:
  virtual ~Reply() = default;
  // Writes the answer (once; later calls do nothing). res starts from what the response held
  // when the handler deferred it (the middleware's headers).
  virtual void Send(std::function<void(Response& res)> fill) = 0;
  // Runs after the answer has been given, on the task that gave it, with the request it answers
  // (kept until then: the handler has long returned); for middleware that reports on the
  // finished response. Add before the handler returns.
  virtual void OnSent(std::function<void(const Request&, const Response&)> hook) = 0;
  // Runs work where this answer is best given from: at once on the connection's socket task or
  // on one of the server's handler tasks; from any other task (a client's, say, that has the
  // answers of many connections) it is handed to the connection's socket task, which then
  // writes the answer, so that one task does not write every connection's answer.
  virtual void Dispatch(std::function<void()> work) = 0;
};

// Defers the answer of req: res is marked and the returned Reply gives the answer. None where
// the connection cannot wait for an answer (handlers on the socket tasks, requests outside a
// server); the handler then answers as usual.
std::shared_ptr<Reply> Defer(Request& req, Response& res);

// Runs work on the server's handler pool, for a quick route's handler that found it has
// something that may block (it defers its answer first and gives it from work). False, with
// work not run, where there is no pool (handlers on the socket tasks, requests outside a
// server) or its queue is full.
bool RunOnPool(Request& req, std::function<void()> work);

// The server's handler pool as a function that outlives the request, for a connection taken
// over from a quick route (a WebSocket) that meets work that may block: it runs work on a
// handler task and answers true, or false with work not run where there is no pool (handlers on
// the socket tasks, requests outside a server), once the server has gone, or when its queue is
// full.
using PoolRunner = std::function<bool(std::function<void()> work)>;
PoolRunner HandlerPool(const Request& req);

using Handler = std::function<rt::Error(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Applies the middleware so that the first one is the outermost.
Handler Chain(Handler h, const std::vector<Middleware>& middleware);

// The answer of the default error handler: an HTTPError's code and message, else 500 and
// "Internal Server Error"; the body is {"message":"..."} (none for HEAD).
void WriteError(const Request& req, Response& res, const rt::Error& err);

// The host part of "host:port", "[v6]:port" or a bare address.
std::string HostOf(std::string_view address);

}  // namespace tw::http
