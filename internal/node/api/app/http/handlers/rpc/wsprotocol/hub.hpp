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

// Takes one notification result (JSON text); an error ends the subscription's pump.
using NotificationSink = std::function<rt::Error(std::string_view result)>;
// Makes the sink of one subscription from its local id and namespace.
using SinkBuilder = std::function<NotificationSink(const std::string& localID, const std::string& ns)>;
// Ends one subscription; waits until it hands nothing more to its sink.
using Cancel = std::function<void()>;

class SubscriptionProvider {
 public:
  virtual ~SubscriptionProvider() = default;
  virtual const std::string& Namespace() const = 0;
  virtual rt::Result<Cancel> Subscribe(const rt::Context& ctx, const std::vector<rpc::RawMessage>& params,
                                       NotificationSink sink) = 0;
};

class Hub {
 public:
  // maxSubsPerConn 0 or less: no cap.
  explicit Hub(int maxSubsPerConn) : maxSubsPerConn_(maxSubsPerConn) {}

  // A second provider for a namespace is a programming error (panics).
  void Register(std::shared_ptr<SubscriptionProvider> provider);
  // method: "<namespace>_subscribe". Gives the new local id (a version-4 UUID).
  rt::Result<std::string> Subscribe(const rt::Context& ctx, const ConnectionID& conn, std::string_view method,
                                    const std::vector<rpc::RawMessage>& params, const SinkBuilder& sinks);
  // Ends a subscription of this connection; false when it has none of that id.
  bool Unsubscribe(const ConnectionID& conn, const std::string& localID);
  // Ends every subscription of the connection, one after the other.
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
