/*
 * Carries outgoing frames of one WebSocket connection through a bounded queue and keeps the peer
 * checked with pings. Send queues a frame under the lock and dispatches Flush, which hands a batch
 * to the socket; the write's completion calls Flush again until the queue is empty. Close and
 * Ended both go through MarkClosed, which stops further sends and drops what is queued.
 */
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/connection.hpp"

namespace tw::wsprotocol {

// Adds first and undoes the addition on refusal, so concurrent callers cannot together slip past
// the limit. With always set, the bytes are counted even beyond it.
bool OutboxBudget::Take(size_t n, bool always) {
  const auto bytes = static_cast<int64_t>(n);
  if (used_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_ || always) return true;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

Connection::Connection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws, ConnectionConfig cfg,
                       logging::CtxLoggerPtr logger)
    : id_(std::move(id)), remoteIP_(std::move(remoteIP)), ws_(std::move(ws)), cfg_(std::move(cfg)), logger_(std::move(logger)) {
  // With a size of 0, Send would refuse every frame, as even an empty queue has 0 >= 0 waiting.
  cfg_.outboxSize = std::max(1, cfg_.outboxSize);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Connection::~Connection() {
  MarkClosed();
  cancel_();
  ws_->Kill();
}

void Connection::Start(std::function<void()> onEnd) {
  onEnd_ = std::move(onEnd);
  // Weak references keep the socket's callbacks from owning the connection. They need a shared_ptr
  // owner to exist already, so this cannot move into the constructor.
  std::weak_ptr<Connection> weak = weak_from_this();
  ws_->OnPong([weak](std::string_view) {
    if (auto self = weak.lock()) self->RenewReadDeadline();
  });
  ws_->OnEnd([weak] {
    if (auto self = weak.lock()) self->Ended();
  });
  RenewReadDeadline();
  SchedulePing();
}

// Two intervals leave room for one lost pong: pinging every 10 s, the deadline is 20 s after the
// last renewal.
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
  const size_t size = message.Size();
  {
    std::lock_guard lock(mu_);
    // MarkClosed runs before cancel_, so the context may not have an error yet.
    if (closed_) return ctx_.Err() ? ctx_.Err() : rt::Error(rt::ErrClosed);
    // The first frame of the running write does not count as waiting: 3 in the write and 2 queued
    // make 4.
    const size_t waiting = outbox_.size() + (inWrite_ > 0 ? inWrite_ - 1 : 0);
    if (waiting >= static_cast<size_t>(cfg_.outboxSize)) return errOutboxFull;
    const size_t waitingBytes = outboxBytes_ + (inWrite_ > 0 ? inWriteBytes_ - inWriteFirst_ : 0);
    if (waiting > 0 && static_cast<int64_t>(waitingBytes + size) > cfg_.outboxBytes) return errOutboxFull;
    if (cfg_.budget && !cfg_.budget->Take(size, waiting == 0)) return errOutboxFull;
    outbox_.push_back(std::move(message));
    outboxBytes_ += size;
    if (inWrite_ > 0 || flushQueued_) return {};
    flushQueued_ = true;
  }
  // Outside the lock: on the connection's own task this flushes at once.
  ws_->Dispatch([self = shared_from_this()] { self->Flush(); });
  return {};
}

void Connection::Flush() {
  std::vector<http::WSText> frames;
  size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    flushQueued_ = false;
    if (inWrite_ > 0 || closed_ || outbox_.empty()) return;
    // The first frame goes whatever its size. With a limit of 100, frames of 60, 30 and 20 give a
    // batch of 90, and the 20 waits.
    while (!outbox_.empty() && (frames.empty() || bytes + outbox_.front().Size() <= cfg_.writeBatchBytes)) {
      bytes += outbox_.front().Size();
      frames.push_back(std::move(outbox_.front()));
      outbox_.pop_front();
    }
    outboxBytes_ -= bytes;
    inWrite_ = frames.size();
    inWriteBytes_ = bytes;
    inWriteFirst_ = frames.front().Size();
  }
  ws_->WriteMessages(std::move(frames), cfg_.writeTimeout, [self = shared_from_this(), bytes](rt::Error err) {
    {
      std::lock_guard lock(self->mu_);
      self->inWrite_ = 0;
      self->inWriteBytes_ = 0;
      self->inWriteFirst_ = 0;
    }
    // Bytes in a write are returned here, even after a close; MarkClosed returns just the queued
    // ones, so none are returned twice.
    if (self->cfg_.budget) self->cfg_.budget->Give(bytes);
    if (err) {
      self->logger_->Debug(self->ctx_, "ws write failed", "conn", self->id_, "error", err);
      return self->Close();
    }
    self->Flush();
  });
}

bool Connection::MarkClosed() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    outbox_.clear();
    dropped = std::exchange(outboxBytes_, 0);
  }
  if (cfg_.budget) cfg_.budget->Give(dropped);
  return true;
}

void Connection::Close() {
  if (!MarkClosed()) return;
  cancel_();
  ws_->Kill();
}

void Connection::Ended() {
  MarkClosed();
  cancel_();
  // Emptying onEnd_ first lets the callback run at most once and releases what it captured.
  if (auto fn = std::exchange(onEnd_, nullptr)) fn();
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger) {
  return std::make_shared<Connection>(std::move(id), std::move(remoteIP), std::move(ws), std::move(cfg), std::move(logger));
}

}  // namespace tw::wsprotocol
