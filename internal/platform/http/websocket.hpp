#pragma once

// WebSocket on the server side: a handler upgrades its request, then reads and writes
// messages with blocking calls that honour a context and the connection's deadlines.
//
//   auto ws = http::Upgrade(req, res, {.allowedOrigins = {"https://app.example"}});
//   if (!ws) return ws.error();             // refused: the error carries the HTTP answer
//   for (;;) {
//     auto msg = (*ws)->Read(ctx);
//     if (!msg) break;                      // closed, deadline, context
//     (*ws)->WriteText(ctx, msg->data);
//   }
//
// One task may read while another writes; writes (messages, pings, close) are serialised.
// Pings from the peer are answered during Read. After a deadline passes or a context ends
// during a call, the connection is closed and every later call fails. The server closes
// upgraded connections when it shuts down (close code 1001); calls then fail with
// ErrServerClosed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::http {

inline const rt::Sentinel ErrWebSocketBroken{"websocket: connection closed"};

// The peer closed the connection with this code and reason.
class CloseError final : public rt::ErrorValue {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }
  std::string Message() const override;

 private:
  int code_;
  std::string reason_;
};

struct UpgradeSettings {
  // Browser origins allowed to connect: exact origins (case-insensitive), or "*" for any. An
  // empty list allows only an origin whose host is the request's Host. A request without an
  // Origin header (not a browser) is always allowed.
  std::vector<std::string> allowedOrigins{};
  size_t maxMessageBytes = 10 << 20;
  // Limit for the opening and the closing handshake.
  std::chrono::milliseconds handshakeTimeout{10'000};
};

enum class MessageType { kText, kBinary };

struct WSMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The next message. A close from the peer is answered and returned as a CloseError.
  rt::Result<WSMessage> Read(const rt::Context& ctx);
  rt::Error WriteText(const rt::Context& ctx, std::string_view data);
  rt::Error WriteBinary(const rt::Context& ctx, std::string_view data);
  rt::Error Ping(const rt::Context& ctx, std::string_view payload = {});
  // Called from Read with the payload of each pong; set before the first Read.
  void OnPong(std::function<void(std::string_view)> fn);
  // Sends a close frame and waits for the peer's (within the handshake limit); then closes.
  rt::Error Close(const rt::Context& ctx, int code = 1000, std::string_view reason = {});

  // Deadlines for later and current reads and writes; none removes them.
  void SetReadDeadline(std::optional<rt::SteadyTime> t);
  void SetWriteDeadline(std::optional<rt::SteadyTime> t);
  void SetDeadline(std::optional<rt::SteadyTime> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  const std::string& RemoteAddr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& req);
// The origin rule of UpgradeSettings::allowedOrigins.
bool OriginAllowed(const Request& req, const std::vector<std::string>& allowedOrigins);

// Completes the opening handshake and takes the connection over. Refusals are HTTPErrors
// for the handler to return: 400 not a WebSocket request, 403 origin not allowed.
rt::Result<std::shared_ptr<WebSocketConn>> Upgrade(Request& req, Response& res, const UpgradeSettings& settings);

}  // namespace tw::http
