#pragma once

// The app API's routes: POST "/" on the RPC server and, when WebSocket is enabled, GET on the
// WebSocket path on the WebSocket server (or on the RPC server when it has none). A body over
// the RPC server's own limit is answered as the JSON-RPC handler answers one over its cap.

#include <memory>
#include <string_view>

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"

namespace tw::app {

// Fails with server::RouteAlreadyExistsError for a method and path already registered.
rt::Error RegisterRoutes(server::EchoServer& rpcServer, std::shared_ptr<httpprotocol::RequestHandler> httpHandler,
                         std::shared_ptr<server::EchoHandler> wsHandler, server::EchoServer* wsServer,
                         std::string_view wsPath);

}  // namespace tw::app
