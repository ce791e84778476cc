#pragma once

// A SubscriptionProvider over the settlement chain's WebSocket connection: one upstream
// subscription per client subscription, whose notifications the chain client hands to the
// client's sink as they come, on its own reading task (no task per subscription). When the
// upstream connection is lost the client gets one notice {"error":"upstream connection lost"}
// and nothing more on that subscription.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::rollup {
class WSSClient;
}

namespace tw::wsprotocol {

inline constexpr std::string_view kDisconnectNotice = R"({"error":"upstream connection lost"})";

// Takes one upstream subscription's notifications, on the chain client's reading task, one call
// at a time: each notification result, then at most one OnLost when the upstream connection
// ends (err: why). Never called again once Unsubscribe has returned. Neither may wait.
class UpstreamListener {
 public:
  virtual ~UpstreamListener() = default;
  virtual void OnNotification(std::string_view result) = 0;
  // The same with a result that other subscriptions of the same head get too.
  virtual void OnSharedNotification(const SharedResult& result) { OnNotification(*result); }
  virtual void OnLost(const rt::Error& err) = 0;
};

class UpstreamSubscription {
 public:
  virtual ~UpstreamSubscription() = default;
  // Stops the notifications at once and ends the subscription upstream without waiting for
  // the chain's answer.
  virtual void Unsubscribe() = 0;
};

class UpstreamSubscriber {
 public:
  using Done = std::function<void(rt::Result<std::shared_ptr<UpstreamSubscription>>)>;
  virtual ~UpstreamSubscriber() = default;
  // done runs once, on any task, maybe before this returns; the listener may be called before
  // it (from the moment the chain confirms the subscription).
  virtual void Subscribe(const rt::Context& ctx, const std::string& ns, const std::vector<std::string>& params,
                         std::shared_ptr<UpstreamListener> listener, Done done) = 0;
};

// A plain function as an UpstreamSubscriber.
class UpstreamSubscriberFunc final : public UpstreamSubscriber {
 public:
  using Fn = std::function<void(const rt::Context&, const std::string&, const std::vector<std::string>&,
                                std::shared_ptr<UpstreamListener>, Done)>;
  explicit UpstreamSubscriberFunc(Fn fn) : fn_(std::move(fn)) {}
  void Subscribe(const rt::Context& ctx, const std::string& ns, const std::vector<std::string>& params,
                 std::shared_ptr<UpstreamListener> listener, Done done) override {
    fn_(ctx, ns, params, std::move(listener), std::move(done));
  }

 private:
  Fn fn_;
};

// Subscribe of the chain's WebSocket client.
std::shared_ptr<UpstreamSubscriber> NewWSSClientSubscriber(std::shared_ptr<rollup::WSSClient> client);

class UpstreamProvider final : public SubscriptionProvider {
 public:
  UpstreamProvider(std::string ns, std::shared_ptr<UpstreamSubscriber> subscriber, logging::CtxLoggerPtr logger)
      : namespace_(std::move(ns)), subscriber_(std::move(subscriber)), logger_(std::move(logger)) {}
  const std::string& Namespace() const override { return namespace_; }
  void Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params, NotificationSink sink,
                 Done done) override;

 private:
  std::string namespace_;
  std::shared_ptr<UpstreamSubscriber> subscriber_;
  logging::CtxLoggerPtr logger_;
};

std::shared_ptr<UpstreamProvider> NewUpstreamProvider(std::string ns, std::shared_ptr<UpstreamSubscriber> subscriber,
                                                      logging::CtxLoggerPtr logger);

}  // namespace tw::wsprotocol
