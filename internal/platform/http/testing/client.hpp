#pragma once

// A small HTTP/1.1 client for tests: one request per connection, or several over one
// keep-alive connection (pipelined when sent together).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/socket.hpp"

namespace tw::http::testing {

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<Headers::Field> headers{};
  std::string body{};
};

// The request's bytes, with Host and (when there is a body) Content-Length.
std::string Encode(const ClientRequest& req, bool keepAlive = true);

class ClientConn {
 public:
  static rt::Result<std::unique_ptr<ClientConn>> Dial(const rt::Context& ctx, std::string_view address,
                                                       std::string_view network = "tcp");
  rt::Error SendRaw(const rt::Context& ctx, std::string_view bytes);
  rt::Error Send(const rt::Context& ctx, const ClientRequest& req) { return SendRaw(ctx, Encode(req)); }
  // The next response; headOnly for an answer to HEAD.
  rt::Result<ClientResponse> ReadResponse(const rt::Context& ctx, bool headOnly = false);
  // True when the server has closed the connection (reads EOF).
  bool ReadsEOF(const rt::Context& ctx);
  Conn& Raw() { return *conn_; }

 private:
  explicit ClientConn(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  rt::Error Fill(const rt::Context& ctx);
  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

// One request on a new connection.
rt::Result<ClientResponse> Do(const rt::Context& ctx, std::string_view address, const ClientRequest& req);

}  // namespace tw::http::testing
