#include "internal/node/api/app/http/routes.hpp"

namespace tw::app {

rt::Error RegisterRoutes(server::EchoServer& rpcServer, std::shared_ptr<httpprotocol::RequestHandler> httpHandler,
                         std::shared_ptr<server::EchoHandler> wsHandler, server::EchoServer* wsServer,
                         std::string_view wsPath) {
  if (httpHandler->CapsBody()) {
    rpcServer.AnswerBodyTooLarge([h = httpHandler](http::Response& res) { h->AnswerBodyTooLarge(res); });
  }
  // Quick: relayed calls go out from the socket task, and local ones are handed to the pool.
  TW_RETURN_IF_ERROR(server::AddUniqueQuick(rpcServer, "POST", "/", server::ToHandler(std::move(httpHandler))));
  if (!wsHandler) return {};
  std::string path = wsPath.empty() ? "/" : std::string(wsPath);
  // Quick too: the upgrade and everything of the connection after it run on its socket task.
  return server::AddUniqueQuick(wsServer ? *wsServer : rpcServer, "GET", std::move(path),
                                server::ToHandler(std::move(wsHandler)));
}

}  // namespace tw::app
