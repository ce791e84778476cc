/*
 * Connects a client's sink to a subscription on the chain's WebSocket client. Subscribing wraps
 * the sink in a relay and hands that to the subscriber as its listener; results then travel from
 * the chain client through a thin adapter to the relay and on to the sink. The relay stops for
 * good on a cancel, a lost connection or a sink error, whichever comes first. The cancel function
 * given back to the caller stops the relay and then unsubscribes upstream.
 */
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/upstream.hpp"

#include <mutex>

#include "internal/node/infrastructure/rollup/wss_client.hpp"

namespace tw::wsprotocol {
namespace {

// The chain client's listener as ours.
class MuxListenerOf final : public rollup::MuxListener {
 public:
  explicit MuxListenerOf(std::shared_ptr<UpstreamListener> listener) : listener_(std::move(listener)) {}
  void OnNotification(std::string_view result) override { listener_->OnNotification(result); }
  // Passes the shared pointer on, so subscriptions that get the same result keep sharing one text.
  void OnSharedNotification(const rollup::SharedResult& result) override { listener_->OnSharedNotification(result); }
  void OnLost(const rt::Error& reason) override { listener_->OnLost(reason); }

 private:
  std::shared_ptr<UpstreamListener> listener_;
};

// Holds the chain client's subscription and passes Unsubscribe on to it, so callers depend on our
// interface alone.
class WSSSubscription final : public UpstreamSubscription {
 public:
  explicit WSSSubscription(std::shared_ptr<rollup::ListenedSubscription> sub) : sub_(std::move(sub)) {}
  void Unsubscribe() override { sub_->Unsubscribe(); }

 private:
  std::shared_ptr<rollup::ListenedSubscription> sub_;
};

class WSSSubscriber final : public UpstreamSubscriber {
 public:
  explicit WSSSubscriber(std::shared_ptr<rollup::WSSClient> client) : client_(std::move(client)) {}
  void Subscribe(const rt::Context& ctx, const std::string& ns, const std::vector<std::string>& params,
                 std::shared_ptr<UpstreamListener> listener, Done done) override {
    // Does not wait for the chain: the answer comes through the callback, which turns a failure
    // into done's error and a success into our own subscription type.
    client_->SubscribeAsync(ctx, ns, params, std::make_shared<MuxListenerOf>(std::move(listener)),
                            [done = std::move(done)](rt::Result<std::shared_ptr<rollup::ListenedSubscription>> sub) {
                              if (!sub) return done(sub.error());
                              done(std::shared_ptr<UpstreamSubscription>(std::make_shared<WSSSubscription>(std::move(*sub))));
                            });
  }

 private:
  std::shared_ptr<rollup::WSSClient> client_;
};

// One subscription's relay from the chain to the client's sink. The sink is called under mu_,
// and the cancel sets stopped_ under mu_ first: once a cancel has begun the sink is never
// called again, whatever the upstream does meanwhile.
class Relay final : public UpstreamListener {
 public:
  Relay(std::string ns, NotificationSink sink, logging::CtxLoggerPtr logger)
      : ns_(std::move(ns)), sink_(std::move(sink)), logger_(std::move(logger)) {}

  // The view may not outlive this call while a sink may keep its result, so the text is copied
  // once into an owned string.
  void OnNotification(std::string_view result) override { OnSharedNotification(std::make_shared<const std::string>(result)); }

  void OnSharedNotification(const SharedResult& result) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // A sink error stops this relay but does not unsubscribe; that is left to Cancel.
    if (rt::Error err = sink_(result)) {
      logger_->Debug(rt::Context::Background(), "upstream sink failed", "namespace", ns_, "error", err);
      stopped_ = true;
    }
  }

  void OnLost(const rt::Error& err) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (err) logger_->Debug(rt::Context::Background(), "upstream subscription error", "namespace", ns_, "error", err);
    // Set before the notice goes out, so the notice is the last thing the sink gets. Its error is
    // ignored, as nothing would follow anyway. Without a reason nothing is logged, but the notice
    // is still sent.
    stopped_ = true;
    (void)sink_(std::make_shared<const std::string>(kDisconnectNotice));
  }

  void Cancel(const std::shared_ptr<UpstreamSubscription>& sub) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    // Called with mu_ released, so a notification waiting for the lock can go on, see stopped_ and
    // return.
    sub->Unsubscribe();
  }

 private:
  std::string ns_;
  NotificationSink sink_;
  logging::CtxLoggerPtr logger_;
  // Guards stopped_ and keeps sink calls one at a time. It is not recursive: a sink must not
  // cancel its own subscription from inside its call.
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<UpstreamSubscriber> NewWSSClientSubscriber(std::shared_ptr<rollup::WSSClient> client) {
  return std::make_shared<WSSSubscriber>(std::move(client));
}

void UpstreamProvider::Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params, NotificationSink sink,
                                 Done done) {
  // The relay exists before the request is made, because notifications may arrive before done
  // runs.
  auto relay = std::make_shared<Relay>(namespace_, std::move(sink), logger_);
  subscriber_->Subscribe(ctx, namespace_, params, relay,
                         [relay, done = std::move(done)](rt::Result<std::shared_ptr<UpstreamSubscription>> sub) {
                           if (!sub) return done(sub.error());
                           // The cancel function owns both the relay and the upstream
                           // subscription, so they live as long as any copy of it.
                           done(Cancel([relay, sub = std::move(*sub)] { relay->Cancel(sub); }));
                         });
}

std::shared_ptr<UpstreamProvider> NewUpstreamProvider(std::string ns, std::shared_ptr<UpstreamSubscriber> subscriber,
                                                      logging::CtxLoggerPtr logger) {
  return std::make_shared<UpstreamProvider>(std::move(ns), std::move(subscriber), std::move(logger));
}

}  // namespace tw::wsprotocol
