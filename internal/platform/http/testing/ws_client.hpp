#pragma once

// A blocking WebSocket client for tests of the server side.

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/rt/error.hpp"

namespace tw::http::testing {

class WSClient {
 public:
  struct Impl;
  ~WSClient();
  // Connects and performs the opening handshake; a refused handshake's error text carries
  // the HTTP status ("status 403"). An address that starts with '/' is a Unix socket's path.
  static rt::Result<std::unique_ptr<WSClient>> Dial(std::string_view address, std::string_view path,
                                                     std::string_view origin = {});
  rt::Error WriteText(std::string_view text);
  // The next text or binary message; pings are answered; a close frame ends in an error that
  // holds "close <code>".
  rt::Result<std::string> Read();
  rt::Error Ping(std::string_view payload);
  // The payload of the last pong received during Read.
  std::string LastPong() const;
  // The server's pings answered so far (during Read).
  int PingsReceived() const;
  rt::Error Close(int code = 1000);

 private:
  explicit WSClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::http::testing
