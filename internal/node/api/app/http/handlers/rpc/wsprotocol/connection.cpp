#include "internal/node/api/app/http/handlers/rpc/wsprotocol/connection.hpp"

#include "internal/platform/rt/clock.hpp"

namespace tw::wsprotocol {

Connection::Connection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws, ConnectionConfig cfg,
                       logging::CtxLoggerPtr logger, const threads::Group& group)
    : id_(std::move(id)),
      remoteIP_(std::move(remoteIP)),
      ws_(std::move(ws)),
      cfg_(cfg),
      logger_(std::move(logger)),
      outbox_(static_cast<size_t>(std::max(1, cfg.outboxSize))) {
  auto [ctx, cancel] = rt::WithCancel(group.Context());
  ctx_ = ctx;
  cancel_ = cancel;
  // The writer holds what it uses, not the connection, so the last owner can be anywhere.
  group.Go([ws = ws_, outbox = outbox_, cfg = cfg_, logger = logger_, id = id_, cancel = cancel_, ctx = ctx_,
            done = writerDone_](const rt::Context&) {
    const rt::Clock& clock = rt::RealClock();
    rt::SteadyTime nextPing = clock.Now() + cfg.pingInterval;
    for (;;) {
      std::optional<std::string> frame;
      auto which = rt::Select(ctx, rt::RecvCase(outbox, frame), rt::TimerCase(clock, nextPing));
      if (!which || !(*which == 1 || frame)) break;
      if (*which == 0) {
        ws->SetWriteDeadline(clock.Now() + cfg.writeTimeout);
        if (rt::Error err = ws->WriteText(ctx, *frame)) {
          logger->Debug(ctx, "ws write failed", "conn", id, "error", err);
          break;
        }
        continue;
      }
      nextPing = clock.Now() + cfg.pingInterval;
      ws->SetWriteDeadline(clock.Now() + cfg.writeTimeout);
      if (rt::Error err = ws->Ping(ctx)) {
        logger->Debug(ctx, "ws ping failed", "conn", id, "error", err);
        break;
      }
    }
    cancel();
    done->Close();
    return rt::Error{};
  });
}

Connection::~Connection() { Close(); }

rt::Error Connection::Send(std::string frame) {
  if (closed_.load() || ctx_.Done()) return ctx_.Err() ? ctx_.Err() : rt::Error(rt::ErrClosed);
  if (!outbox_.TrySend(std::move(frame))) return errOutboxFull;
  return {};
}

void Connection::Close() {
  if (!closed_.exchange(true)) cancel_();
  (void)writerDone_->Recv(rt::Context::Background());
}

std::shared_ptr<Connection> NewConnection(std::string id, std::string remoteIP, std::shared_ptr<http::WebSocketConn> ws,
                                          ConnectionConfig cfg, logging::CtxLoggerPtr logger, const threads::Group& group) {
  return std::make_shared<Connection>(std::move(id), std::move(remoteIP), std::move(ws), cfg, std::move(logger), group);
}

}  // namespace tw::wsprotocol
