#pragma once

// The listener service: turns each HTTP server into a worker of the run's worker group. A
// worker serves until its context is cancelled (then shuts the server down within the
// shutdown time-out and returns the graceful marker) or the server stops by itself (then
// logs "server error", shuts it down and returns the error).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::server {

class Service {
 public:
  virtual ~Service() = default;
  virtual threads::Worker StartAdminListener(std::string host, int port) = 0;
  virtual threads::Worker StartOpsListener(std::string host, int port) = 0;
  virtual threads::Worker StartRPCListener(std::string host, int port) = 0;
  virtual threads::Worker StartWSListener(std::string host, int port) = 0;
};

// What a listener worker returns when its server stopped by itself: the server's error, which
// the worker has logged already ("server error" with the server's name).
class ServerStopped final : public rt::ErrorValue {
 public:
  ServerStopped(std::string server, rt::Error cause) : server_(std::move(server)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<rt::Error> Unwrap() const override { return {cause_}; }
  const std::string& Server() const { return server_; }

 private:
  std::string server_;
  rt::Error cause_;
};

struct ServiceSettings {
  // How long a stopping server may take to let its requests finish.
  std::chrono::milliseconds shutdownTimeout{10'000};
};

// The address a listener binds: host and port joined ("127.0.0.1:9155", "[::1]:9155"); an
// empty host gives ":9155", every interface.
std::string ListenAddress(std::string_view host, int port);

class ServiceProvider final : public Service {
 public:
  ServiceProvider(logging::CtxLoggerPtr logger, EchoServerPtr rpcServer, EchoServerPtr opsServer,
                  EchoServerPtr adminServer, EchoServerPtr wsServer, ServiceSettings settings = {});

  // Admin: server name "Admin"; ops: "OPS"; RPC: "RPC"; WebSocket: "WS". Each binds the
  // given host (the RPC and ops listeners take node.rpc.host).
  threads::Worker StartAdminListener(std::string host, int port) override;
  threads::Worker StartOpsListener(std::string host, int port) override;
  threads::Worker StartRPCListener(std::string host, int port) override;
  // Without a WebSocket server: a worker that waits for cancellation and returns the
  // graceful marker, binding nothing.
  threads::Worker StartWSListener(std::string host, int port) override;

 private:
  threads::Worker Listener(EchoServerPtr server, std::string address, std::string name) const;

  logging::CtxLoggerPtr logger_;
  EchoServerPtr rpcServer_;
  EchoServerPtr opsServer_;
  EchoServerPtr adminServer_;
  EchoServerPtr wsServer_;
  ServiceSettings settings_;
};

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::CtxLoggerPtr logger, EchoServerPtr rpcServer,
                                                    EchoServerPtr opsServer, EchoServerPtr adminServer,
                                                    EchoServerPtr wsServer, ServiceSettings settings = {});

}  // namespace tw::server
