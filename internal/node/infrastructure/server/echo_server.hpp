#pragma once

// The server wrapper every API registers its routes on, and the handler shape of the APIs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::server {

// The one-operation shape of every handler of the app, ops and admin APIs.
class EchoHandler {
 public:
  virtual ~EchoHandler() = default;
  virtual rt::Error Handle(http::Request& req, http::Response& res) = 0;
};

http::Handler ToHandler(std::shared_ptr<EchoHandler> handler);

class EchoServer {
 public:
  virtual ~EchoServer() = default;
  // Registers a route; its middleware runs after the server-wide middleware. A second Add of
  // the same method and path is not refused (the route tables check Routes first).
  virtual void Add(std::string method, std::string path, http::Handler handler,
                   std::vector<http::Middleware> middleware = {}) = 0;
  // A route whose handler never blocks (http::Server::AddQuick); elsewhere an ordinary route.
  virtual void AddQuick(std::string method, std::string path, http::Handler handler,
                        std::vector<http::Middleware> middleware = {}) {
    Add(std::move(method), std::move(path), std::move(handler), std::move(middleware));
  }
  // Every registered route, in no fixed order.
  virtual std::vector<http::Route> Routes() const = 0;
  // The answer to a body over the listener's own limit (http::Server::AnswerBodyTooLarge).
  virtual void AnswerBodyTooLarge(std::function<void(http::Response&)> answer) = 0;
  // Graceful stop: stop accepting, let requests in progress finish, give up when ctx ends.
  virtual rt::Error Shutdown(const rt::Context& ctx) = 0;
  // Listens on the TCP address and serves; returns only when the server stops
  // (http::ErrServerClosed after Shutdown).
  virtual rt::Error Start(std::string_view address) = 0;
};

using EchoServerPtr = std::shared_ptr<EchoServer>;

class EchoServerProvider final : public EchoServer {
 public:
  explicit EchoServerProvider(std::shared_ptr<http::Server> server) : server_(std::move(server)) {}
  void Add(std::string method, std::string path, http::Handler handler,
           std::vector<http::Middleware> middleware = {}) override;
  void AddQuick(std::string method, std::string path, http::Handler handler,
                std::vector<http::Middleware> middleware = {}) override;
  std::vector<http::Route> Routes() const override;
  void AnswerBodyTooLarge(std::function<void(http::Response&)> answer) override;
  rt::Error Shutdown(const rt::Context& ctx) override;
  rt::Error Start(std::string_view address) override;

  // The framework instance (its bound address, for instance).
  const std::shared_ptr<http::Server>& Server() const { return server_; }

 private:
  std::shared_ptr<http::Server> server_;
};

// A second registration of the same method and path in a route table.
class RouteAlreadyExistsError final : public rt::ErrorValue {
 public:
  RouteAlreadyExistsError(std::string method, std::string path) : Method(std::move(method)), Path(std::move(path)) {}
  std::string Message() const override;
  std::string Method;
  std::string Path;
};

// A RouteAlreadyExistsError when the server has the method and path already.
rt::Error CheckRouteFree(const EchoServer& server, std::string_view method, std::string_view path);
// CheckRouteFree, then Add.
rt::Error AddUnique(EchoServer& server, std::string method, std::string path, http::Handler handler,
                    std::vector<http::Middleware> middleware = {});
// CheckRouteFree, then AddQuick.
rt::Error AddUniqueQuick(EchoServer& server, std::string method, std::string path, http::Handler handler,
                         std::vector<http::Middleware> middleware = {});

}  // namespace tw::server
