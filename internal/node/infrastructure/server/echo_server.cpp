/*
 * Passes route registration, start and shutdown through EchoServerProvider to the server it holds,
 * and adds registration that refuses duplicates on top. AddUnique and AddUniqueQuick first ask
 * CheckRouteFree, which scans the routes already registered, and add the route only when no error
 * comes back. The plain Add and AddQuick make no such check here.
 */
#include "internal/node/infrastructure/server/echo_server.hpp"

#include <fmt/format.h>

namespace tw::server {

http::Handler ToHandler(std::shared_ptr<EchoHandler> handler) {
  // The closure holds a shared reference, so the handler object lives as long as any copy of the
  // returned function.
  return [handler](http::Request& req, http::Response& res) { return handler->Handle(req, res); };
}

void EchoServerProvider::Add(std::string method, std::string path, http::Handler handler,
                             std::vector<http::Middleware> middleware) {
  server_->Add(std::move(method), std::move(path), std::move(handler), std::move(middleware));
}

void EchoServerProvider::AddQuick(std::string method, std::string path, http::Handler handler,
                                  std::vector<http::Middleware> middleware) {
  server_->AddQuick(std::move(method), std::move(path), std::move(handler), std::move(middleware));
}

std::vector<http::Route> EchoServerProvider::Routes() const { return server_->Routes(); }

void EchoServerProvider::AnswerBodyTooLarge(std::function<void(http::Response&)> answer) {
  server_->AnswerBodyTooLarge(std::move(answer));
}

rt::Error EchoServerProvider::Shutdown(const rt::Context& ctx) { return server_->Shutdown(ctx); }

rt::Error EchoServerProvider::Start(std::string_view address) { return server_->Start(address); }

std::string RouteAlreadyExistsError::Message() const { return fmt::format("route {} {} already exists", Method, Path); }

rt::Error CheckRouteFree(const EchoServer& server, std::string_view method, std::string_view path) {
  for (const auto& r : server.Routes()) {
    // Both strings must be equal as written: GET and POST on one path can coexist, and so can "/a"
    // and "/a/".
    if (r.method == method && r.path == path) {
      return rt::MakeError<RouteAlreadyExistsError>(std::string(method), std::string(path));
    }
  }
  return {};
}

rt::Error AddUnique(EchoServer& server, std::string method, std::string path, http::Handler handler,
                    std::vector<http::Middleware> middleware) {
  // The check must come before the moves below, which may empty the strings it reads. On a
  // duplicate it returns the error with nothing added.
  TW_RETURN_IF_ERROR(CheckRouteFree(server, method, path));
  server.Add(std::move(method), std::move(path), std::move(handler), std::move(middleware));
  return {};
}

rt::Error AddUniqueQuick(EchoServer& server, std::string method, std::string path, http::Handler handler,
                         std::vector<http::Middleware> middleware) {
  TW_RETURN_IF_ERROR(CheckRouteFree(server, method, path));
  server.AddQuick(std::move(method), std::move(path), std::move(handler), std::move(middleware));
  return {};
}

}  // namespace tw::server
