#pragma once

// WebSocket on the server side, on the server's event loop. A handler (best a quick route, which
// runs on the connection's socket task) upgrades its request; from then on the connection lives
// on its socket task: every callback of it runs there, one at a time, never inside the call that
// started it, so a connection needs no thread of its own.
//
//   return http::Upgrade(req, res, {.allowedOrigins = {"https://app.example"}},
//                        [](rt::Result<std::shared_ptr<http::WebSocketConn>> ws) {
//     if (!ws) return;                        // the handshake failed
//     auto conn = *ws;
//     conn->Read([conn](rt::Result<http::WSMessage> msg) {
//       if (!msg) return;                     // closed, deadline, server stopping
//       conn->WriteText("echo:" + msg->data, std::chrono::seconds(10), [](rt::Error) {});
//     });
//   });
//
// One read at a time; writes (messages, pings, the close) queue and go out one after the other,
// each with its own deadline. WriteTexts hands over several messages at once, which go out in
// one write of the socket; WriteMessages does the same with messages made of pieces, one of
// which may be shared with other messages and connections (it is written from where it is).
// Pings from the peer are answered while a read is in progress, and a close from the peer is
// answered and ends the read with a CloseError. A shutdown during the opening handshake ends the
// connection without a close frame. After a deadline passes or
// Kill, the socket is closed and every operation in progress or later fails. The server closes
// upgraded connections when it shuts down (close code 1001); operations then fail with
// ErrServerClosed.
//
// The calls may come from any task: off the connection's task they are handed to it.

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

// One text message in three pieces, sent as one frame: own, then the shared bytes (may be null:
// none), then tail. The shared bytes are kept, not copied, until the message is out, so that one
// text can go to many connections at the cost of a pointer each.
struct WSText {
  std::string own{};
  std::shared_ptr<const std::string> shared{};
  std::string tail{};
  size_t Size() const { return own.size() + (shared ? shared->size() : 0) + tail.size(); }
};

class WebSocketConn {
 public:
  struct Impl;
  using ReadDone = std::function<void(rt::Result<WSMessage>)>;
  using WriteDone = std::function<void(rt::Error)>;

  explicit WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Closes the socket unless it has ended already.
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The next message: one read at a time. A read that fails because the read deadline passed
  // fails with rt::ErrDeadlineExceeded.
  void Read(ReadDone done);
  // Queues a text message, written once the writes before it are out; it must be out within
  // timeout, else the connection is closed and the write fails with rt::ErrDeadlineExceeded.
  void WriteText(std::string data, rt::Duration timeout, WriteDone done);
  // Queues several text messages, each a message of its own, in this order, written together (one
  // write of the socket for them all); each must be out within timeout of the one before it (of
  // the write's start, the first). done runs once, with the outcome of them all.
  void WriteTexts(std::vector<std::string> data, rt::Duration timeout, WriteDone done);
  // The same for messages in pieces.
  void WriteMessages(std::vector<WSText> messages, rt::Duration timeout, WriteDone done);
  // Queues a ping control frame, as WriteText.
  void Ping(std::string payload, rt::Duration timeout, WriteDone done);
  // Sends a close frame after the queued writes and waits for the peer's (within the handshake
  // limit); then the socket is closed.
  void Close(int code, std::string reason, WriteDone done);
  // Closes the socket now; what is in progress fails. Idempotent.
  void Kill();

  // Runs fn on the connection's task: at once when called there, else later.
  void Dispatch(std::function<void()> fn);
  // True on the connection's task.
  bool OnOwnTask() const;

  // Called with the payload of each pong, on the connection's task.
  void OnPong(std::function<void(std::string_view)> fn);
  // The deadline of the reads: when it passes the connection is closed. None removes it.
  void SetReadDeadline(std::optional<rt::SteadyTime> t);
  // One timer of the owner's: fn runs on the connection's task at t. Setting it again replaces
  // the one before; none cancels it; it never fires once the connection has ended.
  void SetTimer(std::optional<rt::SteadyTime> t, std::function<void()> fn);
  // fn runs once on the connection's task when the connection has ended, however it ended (a
  // failed read or write, a deadline, Kill, a close handshake, the server's shutdown); at once
  // (later, on that task) when it has already ended. Setting it again replaces it.
  void OnEnd(std::function<void()> fn);
  // The bytes the read buffer holds on to, on the connection's task: a message larger than 64 KiB
  // is let go of once it has been read.
  size_t ReadBufferCapacity() const;

  const std::string& RemoteAddr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const Request& req);
// The origin rule of UpgradeSettings::allowedOrigins.
bool OriginAllowed(const Request& req, const std::vector<std::string>& allowedOrigins);

using OnOpen = std::function<void(rt::Result<std::shared_ptr<WebSocketConn>>)>;

// Checks the request and takes the connection over. A refusal is an HTTPError for the handler
// to return (400 not a WebSocket request, 403 origin not allowed, 500 no connection to take) and
// onOpen then never runs. Otherwise the opening handshake goes on on the connection's task and
// onOpen runs there with the connection or the handshake's failure; the handler returns.
rt::Error Upgrade(Request& req, Response& res, const UpgradeSettings& settings, OnOpen onOpen);

}  // namespace tw::http
