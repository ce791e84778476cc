#include "internal/node/api/app/http/handlers/rpc/wsprotocol/connection.hpp"

namespace tw::wsprotocol {

Connection::Connection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws, ConnectionConfig cfg,
                       logging::CtxLoggerPtr logger)
    : id_(std::move(id)), remoteIP_(std::move(remoteIP)), ws_(std::move(ws)), cfg_(cfg), logger_(std::move(logger)) {
  cfg_.outboxSize = std::max(1, cfg_.outboxSize);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Connection::~Connection() {
  cancel_();
  ws_->Kill();
}

void Connection::Start() {
  std::weak_ptr<Connection> weak = weak_from_this();
  ws_->OnPong([weak](std::string_view) {
    if (auto self = weak.lock()) self->RenewReadDeadline();
  });
  RenewReadDeadline();
  SchedulePing();
}

void Connection::RenewReadDeadline() { ws_->SetReadDeadline(std::chrono::steady_clock::now() + 2 * cfg_.pingInterval); }

void Connection::SchedulePing() {
  std::weak_ptr<Connection> weak = weak_from_this();
  ws_->SetTimer(std::chrono::steady_clock::now() + cfg_.pingInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->ws_->Ping({}, self->cfg_.writeTimeout, [weak](rt::Error err) {
      auto c = weak.lock();
      if (!c || !err) return;
      c->logger_->Debug(c->ctx_, "ws ping failed", "conn", c->id_, "error", err);
      c->Close();
    });
    self->SchedulePing();
  });
}

rt::Error Connection::Send(std::string frame) { return Send(http::WSText{.own = std::move(frame)}); }

rt::Error Connection::Send(http::WSText message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ctx_.Err() ? ctx_.Err() : rt::Error(rt::ErrClosed);
    const size_t waiting = outbox_.size() + (inWrite_ > 0 ? inWrite_ - 1 : 0);
    if (waiting >= static_cast<size_t>(cfg_.outboxSize)) return errOutboxFull;
    outbox_.push_back(std::move(message));
    if (inWrite_ > 0 || flushQueued_) return {};
    flushQueued_ = true;
  }
  // Outside the lock: on the connection's own task this flushes at once.
  ws_->Dispatch([self = shared_from_this()] { self->Flush(); });
  return {};
}

void Connection::Flush() {
  std::vector<http::WSText> frames;
  {
    std::lock_guard lock(mu_);
    flushQueued_ = false;
    if (inWrite_ > 0 || closed_ || outbox_.empty()) return;
    frames.swap(outbox_);
    inWrite_ = frames.size();
  }
  ws_->WriteMessages(std::move(frames), cfg_.writeTimeout, [self = shared_from_this()](rt::Error err) {
    {
      std::lock_guard lock(self->mu_);
      self->inWrite_ = 0;
    }
    if (err) {
      self->logger_->Debug(self->ctx_, "ws write failed", "conn", self->id_, "error", err);
      return self->Close();
    }
    self->Flush();
  });
}

void Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    outbox_.clear();
  }
  cancel_();
  ws_->Kill();
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger) {
  return std::make_shared<Connection>(std::move(id), std::move(remoteIP), std::move(ws), cfg, std::move(logger));
}

}  // namespace tw::wsprotocol
