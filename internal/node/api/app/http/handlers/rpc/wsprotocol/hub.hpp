#pragma once

// The subscriptions of the WebSocket clients: per connection, the open subscriptions with the
// function that ends each; a provider per namespace ("eth", "zks") opens them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::wsprotocol {

using ConnectionID = std::string;

inline const rt::Sentinel errSubscriptionLimit{"subscription limit reached"};
inline const rt::Sentinel errProviderNotFound{"subscription provider not registered for namespace"};

// A notification's result (JSON text), one for every subscription the chain sent the same bytes
// to: kept, not copied, by the frames that carry it.
using SharedResult = std::shared_ptr<const std::string>;
// Takes one notification result (never null), on the task that has it; it only queues a frame
// and never waits. An error ends the subscription's relay.
using NotificationSink = std::function<rt::Error(const SharedResult& result)>;
// Makes the sink of one subscription from its local id and namespace.
using SinkBuilder = std::function<NotificationSink(const std::string& localID, const std::string& ns)>;
// Ends one subscription: once it has returned, its sink is not called again. It does not wait
// for the chain.
using Cancel = std::function<void()>;

class SubscriptionProvider {
 public:
  using Done = std::function<void(rt::Result<Cancel>)>;
  virtual ~SubscriptionProvider() = default;
  virtual const std::string& Namespace() const = 0;
  // done runs once, on any task, maybe before this returns.
  virtual void Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params, NotificationSink sink,
                         Done done) = 0;
};

class Hub {
 public:
  // maxSubsPerConn 0 or less: no cap.
  explicit Hub(int maxSubsPerConn) : maxSubsPerConn_(maxSubsPerConn) {}

  // A second provider for a namespace is a programming error (panics).
  void Register(std::shared_ptr<SubscriptionProvider> provider);
  // method: "<namespace>_subscribe". done runs once, on any task, maybe before this returns,
  // with the new local id (a version-4 UUID) once the subscription is recorded, or the failure.
  using Done = std::function<void(rt::Result<std::string>)>;
  void Subscribe(const rt::Context& ctx, const ConnectionID& conn, std::string_view method,
                 const std::vector<rpc::RawMessage>& params, const SinkBuilder& sinks, Done done);
  // Ends a subscription of this connection; false when it has none of that id.
  bool Unsubscribe(const ConnectionID& conn, const std::string& localID);
  // Ends every subscription of the connection, one after the other (none waits for the chain).
  void CancelAll(const ConnectionID& conn);
  size_t Count(const ConnectionID& conn) const;

 private:
  struct Entry {
    std::string ns;
    std::shared_ptr<std::once_flag> once;
    Cancel cancel;
    void Run() const {
      std::call_once(*once, cancel);
    }
  };

  int maxSubsPerConn_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SubscriptionProvider>, std::less<>> providers_;
  std::map<ConnectionID, std::map<std::string, Entry>> subs_;
};

std::shared_ptr<Hub> NewHub(int maxSubsPerConn);

}  // namespace tw::wsprotocol
