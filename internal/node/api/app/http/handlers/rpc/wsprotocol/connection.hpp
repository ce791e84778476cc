#pragma once

// One upgraded WebSocket client: a bounded outbox of encoded messages and the writer that sends
// them and the pings, all on the connection's own task of the server's event loop (no thread of
// its own). Send never waits; a client whose outbox is full is closed. The outbox is bounded in
// frames and in bytes, per connection and (OutboxBudget) for all connections together; a frame
// that finds nothing waiting before it is always taken, whatever its size. The writer takes the
// frames that wait at once, up to a batch's bytes, and writes them together, each frame within
// the write timeout of the one before; the frame being written does not count against the
// outbox, the others of its write do. The read deadline of two ping intervals is renewed by
// every pong and every message read. However the connection ends (closed here, a failed read,
// write or ping, the read deadline, the server's shutdown), its context ends and the owner is
// told once, on the connection's task.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/http/websocket.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::wsprotocol {

inline const rt::Sentinel errOutboxFull{"connection outbox full"};

// The bytes that wait to be written on all connections together.
class OutboxBudget {
 public:
  explicit OutboxBudget(int64_t limit) : limit_(limit) {}
  // Takes n bytes: refused when that passes the limit, unless always.
  bool Take(size_t n, bool always);
  void Give(size_t n) { used_.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }
  int64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

struct ConnectionConfig {
  int outboxSize = 256;
  // The bytes of the frames that may wait.
  int64_t outboxBytes = 16 << 20;
  // Shared by the connections whose waiting bytes count together; none: no such bound.
  std::shared_ptr<OutboxBudget> budget{};
  // The bytes one write takes from the outbox (at least one frame).
  size_t writeBatchBytes = 1 << 20;
  rt::Duration writeTimeout = std::chrono::seconds{10};
  rt::Duration pingInterval = std::chrono::seconds{30};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws, ConnectionConfig cfg,
             logging::CtxLoggerPtr logger);
  ~Connection();

  const std::string& ID() const { return id_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  // Ends when the connection closes: the context of the calls it brings.
  const rt::Context& Ctx() const { return ctx_; }
  http::WebSocketConn& WS() { return *ws_; }

  // Starts the pings and the read deadline (on the connection's task). onEnd runs once on the
  // connection's task when the connection has ended, however it ended.
  void Start(std::function<void()> onEnd = {});
  // The peer has shown it is there: the read deadline starts anew (on the connection's task).
  void RenewReadDeadline();

  // Queues one message, from any task: the context's error once closed, errOutboxFull when full.
  rt::Error Send(std::string frame);
  // The same for a message in pieces (a notification whose result is shared).
  rt::Error Send(http::WSText message);
  // Idempotent, from any task, never waits: marks the connection closed, ends its context and
  // closes the socket, so that the read in progress fails and the end is told.
  void Close();
  bool Closed() const;

 private:
  void Flush();  // on the connection's task
  void SchedulePing();
  // Marks the connection closed and drops what waits; false when it was already.
  bool MarkClosed();
  void Ended();  // on the connection's task: the socket has closed

  std::string id_;
  std::string remoteIP_;
  std::shared_ptr<http::WebSocketConn> ws_;
  ConnectionConfig cfg_;
  logging::CtxLoggerPtr logger_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::function<void()> onEnd_;  // the connection's task only
  mutable std::mutex mu_;
  std::deque<http::WSText> outbox_;  // under mu_
  size_t outboxBytes_ = 0;           // under mu_: the bytes of outbox_
  size_t inWrite_ = 0;               // under mu_: the frames of the write in progress
  size_t inWriteBytes_ = 0;          // under mu_: their bytes
  size_t inWriteFirst_ = 0;          // under mu_: the bytes of the first of them
  bool closed_ = false;              // under mu_
  bool flushQueued_ = false;         // under mu_: a Flush is on its way to the connection's task
};

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger);

}  // namespace tw::wsprotocol
