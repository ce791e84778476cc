#include "internal/node/infrastructure/server/servers.hpp"

#include <algorithm>
#include <thread>

#include "internal/node/infrastructure/server/validator.hpp"
#include "internal/utils/cut.hpp"

namespace tw::server {

int DefaultSocketThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

std::vector<std::string> DefaultTrustedProxyCIDRs() {
  std::vector<std::string> out;
  for (const auto& net : http::DefaultTrustedProxies()) out.push_back(net.String());
  return out;
}

namespace {

// The most of a request's target and User-Agent a request line writes.
constexpr size_t kLoggedURIBytes = 512;
constexpr size_t kLoggedUserAgentBytes = 256;

}  // namespace

http::Middleware UseEchoRequestLogger(const logging::LoggerPtr& logger, std::string_view serverName,
                                      logging::LogLevel level) {
  logging::LoggerPtr l = logger->With("echo_server", std::string(serverName));
  return http::RequestLogger([l, level](const http::Request& req, const http::RequestLogValues& v) {
    // A handler's error and an answer of 500 or more are failures of the node; a client's
    // mistake is not: the router's own 404 and 405 show at the server's level, a guard's 401
    // and a handler's other 4xx answers at WARN. So does a 503: the node's answer that it does
    // not serve the request now or in its mode (a health report that says down), no failure.
    logging::LogLevel at = level;
    if (v.status == 503) {
      at = std::max(level, logging::LogLevel::kWarn);
    } else if (v.status >= 500) {
      at = logging::LogLevel::kError;
    } else if (v.error && !http::IsServerAnswer(v.error)) {
      at = v.status >= 400 ? std::max(level, logging::LogLevel::kWarn) : logging::LogLevel::kError;
    }
    if (!l->IsLevelEnabled(at)) return;
    // A head may be 64 KiB: what the client sent is cut as the JSON-RPC lines cut it.
    std::string userAgent = utils::Cut(req.headers.Get("User-Agent"), kLoggedUserAgentBytes);
    std::string contentLength(req.headers.Get("Content-Length"));
    std::string uri = utils::Cut(req.LoggedTarget(), kLoggedURIBytes);
    if (v.error) {
      l->Log(at, "HTTP request", "method", req.method, "uri", uri, "status", v.status, "latency", v.latency,
             "remote_ip", req.realIP, "user_agent", userAgent, "content_length", contentLength, "response_size",
             v.responseSize, "error", v.error);
    } else {
      l->Log(at, "HTTP request", "method", req.method, "uri", uri, "status", v.status, "latency", v.latency,
             "remote_ip", req.realIP, "user_agent", userAgent, "content_length", contentLength, "response_size",
             v.responseSize);
    }
  });
}

namespace {

// The client address rule of the trusted proxies; their own connections are each many
// clients', so the per-client connection cap passes them by.
rt::Error TrustProxies(const std::optional<std::vector<std::string>>& cidrs, HTTPSettings& http) {
  rt::Result<std::vector<http::IPNet>> nets = cidrs ? http::ParseTrustedProxies(*cidrs) : http::DefaultTrustedProxies();
  if (!nets) return nets.error();
  http.uncappedPeers = *nets;
  http.ipExtractor = http::TrustedProxyIPExtractor(std::move(*nets));
  return {};
}

std::shared_ptr<EchoServerProvider> Wrap(const logging::LoggerPtr& logger, HTTPSettings settings,
                                         std::vector<http::Middleware> middleware) {
  if (!settings.logger) settings.logger = logger;
  auto server = std::make_shared<http::Server>(std::move(settings));
  for (auto& m : middleware) server->Use(std::move(m));
  return std::make_shared<EchoServerProvider>(std::move(server));
}

}  // namespace

rt::Result<std::shared_ptr<EchoServerProvider>> NewRPCServer(const logging::LoggerPtr& logger, RPCServerSettings settings) {
  if (auto err = TrustProxies(settings.trustedProxies, settings.http)) return rt::Wrap("rpc server", err);
  settings.http.validator = std::make_shared<CustomValidator>();
  if (settings.jsonrpcBodyLimit > 0 && settings.http.maxBodyBytes <= static_cast<uint64_t>(settings.jsonrpcBodyLimit)) {
    settings.http.maxBodyBytes = static_cast<size_t>(settings.jsonrpcBodyLimit) + 1;
  }
  std::vector<std::string> origins = settings.allowedOrigins;
  if (origins.empty()) origins = {"*"};
  http::CORSSettings cors{.allowOrigins = std::move(origins), .allowMethods = {"HEAD", "POST"}, .allowHeaders = {"Content-Type"}};
  return Wrap(logger, std::move(settings.http),
              {http::Recover(logger), http::CORS(std::move(cors)),
               UseEchoRequestLogger(logger, "rpc", logging::LogLevel::kDebug)});
}

std::shared_ptr<EchoServerProvider> NewOpsServer(const logging::LoggerPtr& logger, HTTPSettings settings) {
  return Wrap(logger, std::move(settings),
              {http::Recover(logger), UseEchoRequestLogger(logger, "ops", logging::LogLevel::kTrace)});
}

std::shared_ptr<EchoServerProvider> NewAdminServer(const logging::LoggerPtr& logger, const AdminTokens& tokens,
                                                   HTTPSettings settings) {
  if (tokens.Zelkor.empty()) {
    logger->Warn(
        "admin zelkor token is empty — /admin/zelkor/sign will reject all callers; check token resolver wiring");
  }
  settings.validator = std::make_shared<CustomValidator>();
  return Wrap(logger, std::move(settings),
              {http::Recover(logger), AdminRoleCheck(tokens, logger),
               UseEchoRequestLogger(logger, "admin", logging::LogLevel::kInfo)});
}

rt::Result<std::shared_ptr<EchoServerProvider>> NewWSServer(const logging::LoggerPtr& logger, WSServerSettings settings) {
  if (auto err = TrustProxies(settings.trustedProxies, settings.http)) return rt::Wrap("ws server", err);
  return Wrap(logger, std::move(settings.http),
              {http::Recover(logger), UseEchoRequestLogger(logger, "ws", logging::LogLevel::kDebug)});
}

bool WantsOwnWSServer(bool present, bool enabled, int wsPort, int rpcPort) {
  return present && enabled && wsPort != 0 && wsPort != rpcPort;
}

}  // namespace tw::server
