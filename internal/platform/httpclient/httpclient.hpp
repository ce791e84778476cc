#pragma once

// A blocking HTTP client transport: one round trip per call, bounded by the request's context,
// over a pool of kept-alive connections. Failures are typed (NetError) so callers can classify
// them without reading texts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::httpclient {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // none: a request without a body
  rt::Context ctx;
  // Zero: no limit. Otherwise a response whose declared length or body passes it is cut off as
  // soon as that shows, and the round trip fails with ErrResponseTooLarge.
  size_t maxResponseBody = 0;
  // With maxResponseBody: a longer body is not a failure; the response comes back with the
  // first maxResponseBody bytes of it, and nothing more is read.
  bool cutResponseBody = false;
};

// The response declared or sent more than the request's maxResponseBody.
inline const rt::Sentinel ErrResponseTooLarge{"response body too large"};

struct Response {
  int statusCode = 0;
  std::vector<Header> headers;
  std::string body;
  // The length the server declared (Content-Length), -1 when it declared none.
  int64_t contentLength = -1;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // A response of any status is success; an error means no response came back. When the
  // request's context ends first the error is the context's own error.
  virtual rt::Result<Response> RoundTrip(const Request& req) = 0;
  // Drops the kept-alive connections that no request is using.
  virtual void CloseIdleConnections() {}
};

// What went wrong on the network, as far as the transport can tell.
enum class NetFailure {
  kDNS,            // the host name did not resolve
  kSyscall,        // a system call failed with errnoValue
  kTimeout,        // an operation timed out (op says which)
  kTLS,            // handshake, certificate or record failure
  kHTTP2,          // HTTP/2 stream error or GOAWAY
  kUnexpectedEOF,  // the peer closed in the middle of a message
  kEOF,            // the peer closed before answering
  kOther,
};

class NetError final : public rt::ErrorValue {
 public:
  NetError(NetFailure failure, std::string op, int errnoValue, std::string text)
      : failure_(failure), op_(std::move(op)), errno_(errnoValue), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  NetFailure Failure() const { return failure_; }
  const std::string& Op() const { return op_; }  // "dial", "read", "write" or empty
  int Errno() const { return errno_; }
  bool Timeout() const { return failure_ == NetFailure::kTimeout; }

 private:
  NetFailure failure_;
  std::string op_;
  int errno_;
  std::string text_;
};

struct PooledTransportSettings {
  rt::Duration connectTimeout = std::chrono::seconds{30};
  rt::Duration keepAlive = std::chrono::seconds{30};
  bool tryHTTP2 = true;
  int maxIdleConns = 200;
  int maxIdleConnsPerHost = 100;
  rt::Duration idleConnTimeout = std::chrono::seconds{90};
  // libcurl bounds the TCP and TLS set-up together by connectTimeout; kept for the record.
  rt::Duration tlsHandshakeTimeout = std::chrono::seconds{10};
  rt::Duration expectContinueTimeout = std::chrono::seconds{1};
  // Whole-exchange limit per attempt; zero means none (the request's context bounds it).
  rt::Duration responseTimeout{};
  // When set, every connection goes to this Unix socket; the URL still gives the Host header
  // and the path (a container engine at unix:///var/run/docker.sock is reached as
  // http://localhost/...).
  std::string unixSocketPath{};
  // TLS client settings (PEM files); empty: libcurl's defaults.
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};
};

std::shared_ptr<RoundTripper> NewPooledTransport(const PooledTransportSettings& settings = {});

// What of an endpoint URL may be shown: the scheme (lower case), the host ("[v6]" with its
// brackets) and the port as written (empty when none).
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

// A strict parse of scheme://[userinfo@]host[:port][/path][?query][#fragment], the userinfo
// ending at the authority's last '@'. None when the text is not such a URL, or when an '@' after
// the authority leaves open where the userinfo ends (an unescaped '/', '?' or '#' in a password).
std::optional<Endpoint> ParseEndpoint(std::string_view url);

inline constexpr std::string_view kUnparseableURL = "<unparseable url>";

// scheme://host:port of a URL, for logs, errors and labels: never the userinfo, path or query
// (endpoint URLs often carry API keys there); the port is the scheme's default when none is
// written. A text that ParseEndpoint refuses gives "<unparseable url>".
std::string RedactURL(std::string_view url);

}  // namespace tw::httpclient
