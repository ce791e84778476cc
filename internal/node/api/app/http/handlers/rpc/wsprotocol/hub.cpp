/*
 * Routes WebSocket subscription calls to the provider registered for their namespace and
 * remembers, per connection, how to end each one. A confirmed subscription is stored with its
 * cancel function under a new id; Unsubscribe and CancelAll take entries out and run them. One
 * mutex guards both maps, and it is released before a provider or a cancel function is called.
 */
#include "internal/node/api/app/http/handlers/rpc/wsprotocol/hub.hpp"

#include "internal/platform/eth/keyfile.hpp"
#include "internal/platform/rt/panic.hpp"
#include "internal/utils/quote.hpp"

namespace tw::wsprotocol {

namespace {
constexpr std::string_view kSubscribeSuffix = "_subscribe";
}

void Hub::Register(std::shared_ptr<SubscriptionProvider> provider) {
  std::lock_guard lock(mu_);
  const std::string& ns = provider->Namespace();
  if (providers_.contains(ns)) rt::Panic("wsprotocol: duplicate provider registration for namespace " + ns);
  providers_[ns] = std::move(provider);
}

void Hub::Subscribe(const rt::Context& ctx, const ConnectionID& conn, std::string_view method,
                    const std::vector<rpc::RawMessage>& params, const SinkBuilder& sinks, Done done) {
  // "eth_subscribe" less the 10 characters of the suffix leaves the namespace "eth".
  if (!method.ends_with(kSubscribeSuffix)) return done(rt::Errorf("hub: method {} is not a subscribe method", utils::Quote(method)));
  std::string ns(method.substr(0, method.size() - kSubscribeSuffix.size()));
  std::shared_ptr<SubscriptionProvider> provider;
  {
    std::lock_guard lock(mu_);
    auto it = providers_.find(ns);
    if (it == providers_.end()) return done(rt::Wrap(ns, errProviderNotFound));
    provider = it->second;
    // Counts recorded subscriptions: with a cap of 2 and two recorded, the next request is
    // refused.
    if (maxSubsPerConn_ > 0) {
      auto c = subs_.find(conn);
      if (c != subs_.end() && c->second.size() >= static_cast<size_t>(maxSubsPerConn_)) return done(rt::Error(errSubscriptionLimit));
    }
  }
  // The id is made before the provider is asked, because the sink has to know it from the first
  // notification.
  std::string localID = eth::NewUUIDv4();
  NotificationSink sink = sinks(localID, ns);
  provider->Subscribe(ctx, params, std::move(sink),
                      [this, conn, localID, ns, done = std::move(done)](rt::Result<Cancel> cancel) {
                        if (!cancel) return done(cancel.error());
                        {
                          std::lock_guard lock(mu_);
                          // Recorded before done hands out the id, so a caller that unsubscribes
                          // at once finds the entry.
                          subs_[conn][localID] = Entry{ns, std::make_shared<std::once_flag>(), std::move(*cancel)};
                        }
                        done(localID);
                      });
}

bool Hub::Unsubscribe(const ConnectionID& conn, const std::string& localID) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto c = subs_.find(conn);
    if (c == subs_.end()) return false;
    auto it = c->second.find(localID);
    if (it == c->second.end()) return false;
    // Taken out under the lock, so a second call for the same id returns false.
    entry = std::move(it->second);
    c->second.erase(it);
    if (c->second.empty()) subs_.erase(c);
  }
  entry.Run();
  return true;
}

void Hub::CancelAll(const ConnectionID& conn) {
  std::map<std::string, Entry> taken;
  {
    std::lock_guard lock(mu_);
    auto c = subs_.find(conn);
    if (c == subs_.end()) return;
    // Taking the whole map leaves nothing for a concurrent Unsubscribe to find.
    taken = std::move(c->second);
    subs_.erase(c);
  }
  for (auto& [id, entry] : taken) entry.Run();
}

size_t Hub::Count(const ConnectionID& conn) const {
  std::lock_guard lock(mu_);
  auto c = subs_.find(conn);
  return c == subs_.end() ? 0 : c->second.size();
}

std::shared_ptr<Hub> NewHub(int maxSubsPerConn) { return std::make_shared<Hub>(maxSubsPerConn); }

}  // namespace tw::wsprotocol
