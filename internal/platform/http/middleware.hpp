#pragma once

// Server middleware: panic recovery, CORS, request logging and the trusted-proxy client
// address rule.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/http/address.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::http {

// Turns an exception escaping the handler into a 500 answer and writes the ERROR line
// "[PANIC RECOVER]" with the panic ("error") and its stack ("stack").
Middleware Recover(logging::LoggerPtr logger);

struct CORSSettings {
  std::vector<std::string> allowOrigins = {"*"};  // exact origins, or "*" for any
  std::vector<std::string> allowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  std::vector<std::string> allowHeaders{};  // empty: the preflight's requested headers are allowed
  std::vector<std::string> exposeHeaders{};
  bool allowCredentials = false;
  int maxAge = 0;  // seconds; 0 sends none
};

// Cross-origin requests: an allowed origin gets Access-Control-Allow-Origin; a preflight
// (OPTIONS) is answered 204 here and goes no further down the chain.
Middleware CORS(CORSSettings settings);

struct RequestLogValues {
  std::chrono::nanoseconds latency{0};
  int status = 0;            // as answered: the written status, else the error's
  size_t responseSize = 0;   // body bytes written by the handler
  rt::Error error{};         // what the handler returned
};

// Calls write after each request that reached it, with the request and what became of it.
Middleware RequestLogger(std::function<void(const Request&, const RequestLogValues&)> write);

// The ranges a trusted proxy may come from by default: loopback, link-local and private
// networks of IPv4 and IPv6.
std::vector<IPNet> DefaultTrustedProxies();
// Parses CIDR texts (or bare addresses).
rt::Result<std::vector<IPNet>> ParseTrustedProxies(const std::vector<std::string>& cidrs);

// The client address from X-Forwarded-For with the direct peer appended: scanning from the
// nearest hop, the first address outside the trusted ranges is the client; when every hop is
// trusted the farthest one; an entry that is not an IP address ends the scan with the direct
// peer's address; without the header, the direct peer's address.
IPExtractor TrustedProxyIPExtractor(std::vector<IPNet> trusted);

}  // namespace tw::http
