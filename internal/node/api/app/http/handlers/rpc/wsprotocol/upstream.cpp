#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"

#include <mutex>

#include "internal/node/infrastructure/rollup/wss_client.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::wsprotocol {
namespace {

class WSSSubscription final : public UpstreamSubscription {
 public:
  explicit WSSSubscription(std::shared_ptr<rollup::Subscription> sub) : sub_(std::move(sub)) {}
  rt::Chan<std::string> Notifications() const override { return sub_->Notifications(); }
  rt::Chan<rt::Error> Err() const override { return sub_->Err(); }
  void Unsubscribe() override { sub_->Unsubscribe(); }

 private:
  std::shared_ptr<rollup::Subscription> sub_;
};

class WSSSubscriber final : public UpstreamSubscriber {
 public:
  explicit WSSSubscriber(std::shared_ptr<rollup::WSSClient> client) : client_(std::move(client)) {}
  rt::Result<std::shared_ptr<UpstreamSubscription>> Subscribe(const rt::Context& ctx, const std::string& ns,
                                                               const std::vector<std::string>& params) override {
    auto sub = client_->Subscribe(ctx, ns, params);
    if (!sub) return sub.error();
    return std::shared_ptr<UpstreamSubscription>(std::make_shared<WSSSubscription>(std::move(*sub)));
  }

 private:
  std::shared_ptr<rollup::WSSClient> client_;
};

// One subscription's pump. Its sink is called under mu_, and the cancel sets stopped_ under
// mu_ first: once a cancel has begun the sink is never called again, whatever the upstream
// queues do meanwhile.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::string ns, std::shared_ptr<UpstreamSubscription> sub, NotificationSink sink, logging::CtxLoggerPtr logger)
      : ns_(std::move(ns)), sub_(std::move(sub)), sink_(std::move(sink)), logger_(std::move(logger)) {}

  void Start() {
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    cancel_ = cancel;
    group_.emplace(threads::NewGroupNamed(ctx, "ws-subscription"));
    group_->Go([self = shared_from_this()](const rt::Context& c) {
      self->Run(c);
      return rt::Error{};
    });
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cancel_();
    sub_->Unsubscribe();
    (void)group_->Wait();
  }

 private:
  // Hands one value to the sink unless cancelled; false when the pump should end.
  bool Hand(std::string_view value) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (rt::Error err = sink_(value)) {
      logger_->Debug(rt::Context::Background(), "upstream sink failed", "namespace", ns_, "error", err);
      return false;
    }
    return true;
  }

  void Run(const rt::Context& ctx) {
    auto notifications = sub_->Notifications();
    auto errs = sub_->Err();
    for (;;) {
      std::optional<std::string> note;
      std::optional<rt::Error> err;
      auto which = rt::Select(ctx, rt::RecvCase(notifications, note), rt::RecvCase(errs, err));
      if (!which || ctx.Done()) return;
      if (*which == 1) {
        if (err && *err) logger_->Debug(ctx, "upstream subscription error", "namespace", ns_, "error", *err);
        Hand(kDisconnectNotice);
        return;
      }
      if (!note) {  // closed
        Hand(kDisconnectNotice);
        return;
      }
      if (!Hand(*note)) return;
    }
  }

  std::string ns_;
  std::shared_ptr<UpstreamSubscription> sub_;
  NotificationSink sink_;
  logging::CtxLoggerPtr logger_;
  std::mutex mu_;
  bool stopped_ = false;
  rt::CancelFunc cancel_;
  std::optional<threads::Group> group_;
};

}  // namespace

std::shared_ptr<UpstreamSubscriber> NewWSSClientSubscriber(std::shared_ptr<rollup::WSSClient> client) {
  return std::make_shared<WSSSubscriber>(std::move(client));
}

rt::Result<Cancel> UpstreamProvider::Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params,
                                               NotificationSink sink) {
  auto sub = subscriber_->Subscribe(ctx, namespace_, params);
  if (!sub) return sub.error();
  auto pump = std::make_shared<Pump>(namespace_, std::move(*sub), std::move(sink), logger_);
  pump->Start();
  return Cancel([pump] { pump->Cancel(); });
}

std::shared_ptr<UpstreamProvider> NewUpstreamProvider(std::string ns, std::shared_ptr<UpstreamSubscriber> subscriber,
                                                      logging::CtxLoggerPtr logger) {
  return std::make_shared<UpstreamProvider>(std::move(ns), std::move(subscriber), std::move(logger));
}

}  // namespace tw::wsprotocol
