#pragma once

// A SubscriptionProvider over the settlement chain's WebSocket connection: one upstream
// subscription per client subscription, and one pump task that hands each notification to
// the client's sink. When the upstream connection is lost the client gets one notice
// {"error":"upstream connection lost"} and nothing more on that subscription.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/chan.hpp"

namespace tw::rollup {
class WSSClient;
}

namespace tw::wsprotocol {

inline constexpr std::string_view kDisconnectNotice = R"({"error":"upstream connection lost"})";

class UpstreamSubscription {
 public:
  virtual ~UpstreamSubscription() = default;
  // Raw notification results; closed when the subscription ends.
  virtual rt::Chan<std::string> Notifications() const = 0;
  // Yields the connection's error when it ends; closed after that or after Unsubscribe.
  virtual rt::Chan<rt::Error> Err() const = 0;
  virtual void Unsubscribe() = 0;
};

class UpstreamSubscriber {
 public:
  virtual ~UpstreamSubscriber() = default;
  virtual rt::Result<std::shared_ptr<UpstreamSubscription>> Subscribe(const rt::Context& ctx, const std::string& ns,
                                                                       const std::vector<std::string>& params) = 0;
};

// A plain function as an UpstreamSubscriber.
class UpstreamSubscriberFunc final : public UpstreamSubscriber {
 public:
  using Fn = std::function<rt::Result<std::shared_ptr<UpstreamSubscription>>(const rt::Context&, const std::string&,
                                                                             const std::vector<std::string>&)>;
  explicit UpstreamSubscriberFunc(Fn fn) : fn_(std::move(fn)) {}
  rt::Result<std::shared_ptr<UpstreamSubscription>> Subscribe(const rt::Context& ctx, const std::string& ns,
                                                               const std::vector<std::string>& params) override {
    return fn_(ctx, ns, params);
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
  rt::Result<Cancel> Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params, NotificationSink sink) override;

 private:
  std::string namespace_;
  std::shared_ptr<UpstreamSubscriber> subscriber_;
  logging::CtxLoggerPtr logger_;
};

std::shared_ptr<UpstreamProvider> NewUpstreamProvider(std::string ns, std::shared_ptr<UpstreamSubscriber> subscriber,
                                                      logging::CtxLoggerPtr logger);

}  // namespace tw::wsprotocol
