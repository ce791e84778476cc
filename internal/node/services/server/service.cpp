/*
 * Wraps each HTTP server in a worker that runs the serve call as a task in a group of its own and
 * waits for whichever ends first, the worker's context or the serve call. Both ways go through a
 * shutdown with a deadline and a wait for the serving task; they differ in what is logged and
 * returned. Nothing is bound until the returned worker is run.
 */
#include "internal/node/services/server/service.hpp"

#include "internal/platform/http/address.hpp"
#include "internal/platform/rt/chan.hpp"

namespace tw::server {

std::string ListenAddress(std::string_view host, int port) { return http::JoinHostPort(host, port); }

ServiceProvider::ServiceProvider(logging::CtxLoggerPtr logger, EchoServerPtr rpcServer, EchoServerPtr opsServer,
                                 EchoServerPtr adminServer, EchoServerPtr wsServer, ServiceSettings settings)
    : logger_(std::move(logger)),
      rpcServer_(std::move(rpcServer)),
      opsServer_(std::move(opsServer)),
      adminServer_(std::move(adminServer)),
      wsServer_(std::move(wsServer)),
      settings_(settings) {}

threads::Worker ServiceProvider::StartAdminListener(std::string host, int port) {
  return Listener(adminServer_, ListenAddress(host, port), "Admin");
}

threads::Worker ServiceProvider::StartOpsListener(std::string host, int port) {
  return Listener(opsServer_, ListenAddress(host, port), "OPS");
}

threads::Worker ServiceProvider::StartRPCListener(std::string host, int port) {
  return Listener(rpcServer_, ListenAddress(host, port), "RPC");
}

threads::Worker ServiceProvider::StartWSListener(std::string host, int port) {
  if (!wsServer_) {
    return [](const rt::Context& ctx) -> rt::Error {
      ctx.WaitDone();
      return threads::ErrStartGracefulShutdown;
    };
  }
  return Listener(wsServer_, ListenAddress(host, port), "WS");
}

namespace {

// Shuts the server down with a fresh deadline: the worker's own context has already ended.
rt::Error ShutdownServer(const rt::Context& ctx, logging::CtxLogger& logger, EchoServer& server,
                         const std::string& name, std::chrono::milliseconds timeout) {
  auto [shutdownCtx, cancel] = rt::WithTimeout(rt::Context::Background(), timeout);
  rt::Error err = server.Shutdown(shutdownCtx);
  cancel();
  if (err) logger.Error(ctx, "Failed to shutdown server", "server", name, "error", err);
  return err;
}

}  // namespace

threads::Worker ServiceProvider::Listener(EchoServerPtr server, std::string address, std::string name) const {
  // Captures values rather than this, so the worker does not depend on the service object staying
  // alive.
  return [logger = logger_, timeout = settings_.shutdownTimeout, server, address,
          name](const rt::Context& ctx) -> rt::Error {
    // One slot, so that the serving task never blocks on a result nobody reads.
    rt::Chan<rt::Error> served(1);
    // The serving group hangs off the background context, so the end of the worker's context does
    // not reach it; the server is stopped through Shutdown.
    threads::Group serving = threads::NewGroupNamed(rt::Context::Background(), "listener " + name);
    serving.Go([server, address, served](const rt::Context&) -> rt::Error {
      // The task itself returns no error. The serve result goes through the channel instead, and
      // the worker decides how to log and wrap it.
      served.TrySend(server->Start(address));
      return {};
    });
    std::optional<rt::Error> result;
    auto which = rt::Select(ctx, rt::RecvCase(served, result));
    // No chosen case means that the context ended before the server gave a result.
    if (!which) {
      // The result of the shutdown does not change the worker's.
      logger->Info(ctx, "Context canceled; initiating shutdown.");
      ShutdownServer(ctx, *logger, *server, name, timeout);
      // Has to follow the shutdown: before it the serve call is still running and this wait would
      // not end.
      serving.Wait();
      return threads::ErrStartGracefulShutdown;
    }
    rt::Error err = result.value_or(rt::Error{});
    logger->Error(ctx, "server error", "server", name, "error", err);
    ShutdownServer(ctx, *logger, *server, name, timeout);
    serving.Wait();
    // A serve call that ended without an error gives a worker result without one; only a real
    // error is wrapped with the server's name.
    return err ? rt::MakeError<ServerStopped>(name, err) : err;
  };
}

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::CtxLoggerPtr logger, EchoServerPtr rpcServer,
                                                    EchoServerPtr opsServer, EchoServerPtr adminServer,
                                                    EchoServerPtr wsServer, ServiceSettings settings) {
  return std::make_shared<ServiceProvider>(std::move(logger), std::move(rpcServer), std::move(opsServer),
                                           std::move(adminServer), std::move(wsServer), settings);
}

}  // namespace tw::server
