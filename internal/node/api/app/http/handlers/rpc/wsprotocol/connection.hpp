#pragma once

// One upgraded WebSocket client: a bounded outbox of encoded messages and the writer that sends
// them and the pings, all on the connection's own task of the server's event loop (no thread of
// its own). Send never waits; a client whose outbox is full is closed. The writer takes every
// frame that waits at once and writes them together; the frame being written does not count
// against the outbox, the others of its write do. The read deadline of two
// ping intervals is renewed by every pong and every message read.

#include <chrono>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/http/websocket.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::wsprotocol {

inline const rt::Sentinel errOutboxFull{"connection outbox full"};

struct ConnectionConfig {
  int outboxSize = 256;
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

  // Starts the pings and the read deadline (on the connection's task).
  void Start();
  // The peer has shown it is there: the read deadline starts anew (on the connection's task).
  void RenewReadDeadline();

  // Queues one message, from any task: the context's error once closed, errOutboxFull when full.
  rt::Error Send(std::string frame);
  // The same for a message in pieces (a notification whose result is shared).
  rt::Error Send(http::WSText message);
  // Idempotent, from any task, never waits: marks the connection closed, ends its context and
  // closes the socket, so that the read in progress fails.
  void Close();
  bool Closed() const;

 private:
  void Flush();  // on the connection's task
  void SchedulePing();

  std::string id_;
  std::string remoteIP_;
  std::shared_ptr<http::WebSocketConn> ws_;
  ConnectionConfig cfg_;
  logging::CtxLoggerPtr logger_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<http::WSText> outbox_;  // under mu_
  size_t inWrite_ = 0;               // under mu_: the frames of the write in progress
  bool closed_ = false;              // under mu_
  bool flushQueued_ = false;         // under mu_: a Flush is on its way to the connection's task
};

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger);

}  // namespace tw::wsprotocol
