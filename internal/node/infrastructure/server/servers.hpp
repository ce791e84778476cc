#pragma once

// The node's four HTTP servers with their server-wide middleware, outermost first:
//   RPC:       panic recovery, CORS, request logger "rpc" (DEBUG); trusted-proxy client address
//   ops:       panic recovery, request logger "ops" (TRACE)
//   admin:     panic recovery, role check, request logger "admin" (INFO)
//   WebSocket: panic recovery, request logger "ws" (DEBUG); trusted-proxy client address
// The RPC and admin servers carry the CustomValidator.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/server/auth.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/http/middleware.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::server {

// What every server takes from the framework (body limit, time-outs, tasks).
using HTTPSettings = http::ServerSettings;

struct RPCServerSettings {
  // node.rpc.allowed_origins; empty allows every origin.
  std::vector<std::string> allowedOrigins{};
  // node.rpc.trusted_proxies: CIDR ranges whose hops X-Forwarded-For may pass through; none
  // gives DefaultTrustedProxyCIDRs().
  std::optional<std::vector<std::string>> trustedProxies{};
  // node.rpc.max_request_body_bytes: the JSON-RPC handler answers a larger body itself, so the
  // framework's own body limit is kept above it.
  int64_t jsonrpcBodyLimit = 0;
  HTTPSettings http{};
};

struct WSServerSettings {
  std::optional<std::vector<std::string>> trustedProxies{};
  HTTPSettings http{};
};

// Socket tasks of the JSON-RPC and WebSocket listeners: the machine's hardware threads, at most
// four (a WebSocket load writes on every one of them).
int DefaultSocketThreads();

// The ranges trusted by default: loopback, link-local and private IPv4 and IPv6 networks.
std::vector<std::string> DefaultTrustedProxyCIDRs();

// After each request: the line "HTTP request" with method, uri (the path, and the query's keys
// with masked values), status, latency, remote_ip, user_agent, content_length, response_size
// and, when the handler failed, error; at ERROR when the handler failed or the status is 500 or
// more, else at level (the router's own 404 and 405 are no handler failure); a 503 and a
// handler's 4xx error at WARN, or at level when that is higher. The logger carries
// the pair "echo_server" with the server's name.
http::Middleware UseEchoRequestLogger(const logging::LoggerPtr& logger, std::string_view serverName,
                                      logging::LogLevel level);

// An invalid trusted-proxy range is an error.
rt::Result<std::shared_ptr<EchoServerProvider>> NewRPCServer(const logging::LoggerPtr& logger, RPCServerSettings settings);
std::shared_ptr<EchoServerProvider> NewOpsServer(const logging::LoggerPtr& logger, HTTPSettings settings = {});
// Writes the WARN line about an empty Zelkor token when it is.
std::shared_ptr<EchoServerProvider> NewAdminServer(const logging::LoggerPtr& logger, const AdminTokens& tokens,
                                                   HTTPSettings settings = {});
rt::Result<std::shared_ptr<EchoServerProvider>> NewWSServer(const logging::LoggerPtr& logger, WSServerSettings settings);

// Whether WebSocket needs a server of its own: enabled, with a port that is set and differs
// from the RPC port (ports after normalisation).
bool WantsOwnWSServer(bool present, bool enabled, int wsPort, int rpcPort);

}  // namespace tw::server
