#pragma once

// One upgraded WebSocket client: a bounded outbox of encoded frames and the one writer that
// sends them and the pings. Send never waits; a client whose outbox is full is closed.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/http/websocket.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::wsprotocol {

inline const rt::Sentinel errOutboxFull{"connection outbox full"};

struct ConnectionConfig {
  int outboxSize = 256;
  rt::Duration writeTimeout = std::chrono::seconds{10};
  rt::Duration pingInterval = std::chrono::seconds{30};
};

class Connection {
 public:
  // The writer runs in group, on a context derived from the group's.
  Connection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws, ConnectionConfig cfg,
             logging::CtxLoggerPtr logger, const threads::Group& group);
  ~Connection();

  const std::string& ID() const { return id_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  const rt::Context& Ctx() const { return ctx_; }
  http::WebSocketConn& WS() { return *ws_; }

  // Queues one frame: the context's error once closed, errOutboxFull when full.
  rt::Error Send(std::string frame);
  // Idempotent, from any task: marks the connection closed, ends its context (which ends a
  // read or write in progress and so closes the socket) and waits for the writer.
  void Close();

 private:
  std::string id_;
  std::string remoteIP_;
  std::shared_ptr<http::WebSocketConn> ws_;
  ConnectionConfig cfg_;
  logging::CtxLoggerPtr logger_;
  rt::Chan<std::string> outbox_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<rt::Chan<bool>> writerDone_ = std::make_shared<rt::Chan<bool>>(1);
};

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger, const threads::Group& group);

}  // namespace tw::wsprotocol
