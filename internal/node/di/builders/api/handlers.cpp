// The handlers of the APIs over the container's components: the tarn_ and debug methods over
// the query and debug services, the ops routes over the health checker, the metrics registry,
// the chain service and the store, and the admin routes over the event router service, the
// consensus service and the node signer.

#include <limits>
#include <mutex>

#include "internal/node/api/admin/admin.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"
#include "internal/node/api/ops/http/ops.hpp"
#include "internal/node/di/builders/api/api.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/healthchecker/healthchecker.hpp"
#include "internal/node/infrastructure/metrics/prometheus.hpp"
#include "internal/node/infrastructure/signer/signer.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/node/services/tarnwell/service.hpp"

namespace tw::builders {
namespace {

inline const rt::Sentinel ErrBlockTooLarge{"block number does not fit in 64 bits"};

// Converts the node's checks into the form the health handler takes. The list is read anew on each
// call, so nothing is remembered between health requests.
class opsHealth final : public tw::ops::HealthChecker {
 public:
  explicit opsHealth(std::shared_ptr<healthchecker::HealthChecker> h) : h_(std::move(h)) {}
  std::vector<tw::ops::Check> Checkers() override {
    std::vector<tw::ops::Check> out;
    for (auto& c : h_->Checkers()) out.push_back({.name = c.Name, .fn = c.Func, .timeout = c.Timeout});
    return out;
  }

 private:
  std::shared_ptr<healthchecker::HealthChecker> h_;
};

// Exposes only the registry of the metrics component; the shared pointer keeps that component
// alive as long as the handler uses the adapter.
class opsMetrics final : public tw::ops::Metrics {
 public:
  explicit opsMetrics(std::shared_ptr<metrics::Prometheus> m) : m_(std::move(m)) {}
  std::shared_ptr<metrics::Registry> Registry() const override { return m_->Registry(); }

 private:
  std::shared_ptr<metrics::Prometheus> m_;
};

// The latest balance is read from the chain at most once per kBalanceTTL, one read at a time,
// whatever the number of requests: /balance is open to everyone, the chain client is the node's.
constexpr rt::Duration kBalanceTTL = std::chrono::seconds{5};

// The cache is a single slot: one result, the address it belongs to and its expiry, all guarded by
// mu_. Asking for another address replaces the slot, which suits a handler built for one balance
// address.
class opsBalance final : public tw::ops::Balance {
 public:
  explicit opsBalance(std::shared_ptr<services::zksync::Service> c) : c_(std::move(c)) {}
  rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const eth::Address& address,
                                   const std::optional<eth::BigInt>& block) override {
    // A request for a given block goes straight to the chain, without the lock, and neither reads
    // nor fills the slot, which holds latest balances only.
    if (block) return c_->GetBalance(ctx, address, block);
    // The lock stays held during the chain read. If twenty requests arrive together on an empty
    // slot, the first one reads and the others wait, then find the stored result.
    std::lock_guard lock(mu_);
    // Taken after the lock is acquired, so time spent waiting counts, but before the read, so the
    // lifetime runs from its start. A read that begins at 0 s and takes 2 s is served until 5 s,
    // which is 3 s after it finished.
    const auto now = clock_->Now();
    // The address comparison keeps one account's balance from being returned for another; at the
    // exact expiry time the slot already counts as old.
    if (cached_ && cachedFor_ == address && now < cachedUntil_) return *cached_;
    auto got = c_->GetBalance(ctx, address, block);
    // A read the caller gave up on says nothing of the chain.
    if (!got && ctx.Done()) return got;
    // Failures are stored as well as balances. While the chain is failing, callers get the same
    // error for the rest of the five seconds instead of each starting a new read.
    cached_ = got;
    cachedFor_ = address;
    cachedUntil_ = now + kBalanceTTL;
    return got;
  }

 private:
  std::shared_ptr<services::zksync::Service> c_;
  std::shared_ptr<const rt::Clock> clock_ = rt::RealClockPtr();
  std::mutex mu_;
  // Empty until the first latest-balance read completes; afterwards it holds either a balance or
  // an error.
  std::optional<rt::Result<eth::U256>> cached_;
  eth::Address cachedFor_{};
  rt::SteadyTime cachedUntil_{};
};

// Narrows the store to its Checkpoint call for the snapshot handler, and the store's error is
// returned as it is.
class opsSnapshot final : public tw::ops::Snapshotter {
 public:
  explicit opsSnapshot(std::shared_ptr<db::DBProvider> db) : db_(std::move(db)) {}
  rt::Error Checkpoint(const std::string& path) override { return db_->Checkpoint(path); }

 private:
  std::shared_ptr<db::DBProvider> db_;
};

class adminRouter final : public tw::admin::EventRouter {
 public:
  explicit adminRouter(std::shared_ptr<EventRouterService> r) : r_(std::move(r)) {}
  rt::Error SetUntilBlock(const eth::BigInt& block) override {
    // The range is checked on the wide number because the cast below narrows it.
    // 18446744073709551615 is accepted, while the next number and any negative one are refused
    // before the service is called.
    if (block < 0 || block > std::numeric_limits<uint64_t>::max()) return rt::Error{ErrBlockTooLarge};
    return r_->SetUntilBlock(static_cast<uint64_t>(block));
  }

 private:
  std::shared_ptr<EventRouterService> r_;
};

class adminStarter final : public tw::admin::Starter {
 public:
  explicit adminStarter(std::shared_ptr<ConsensusService> c) : c_(std::move(c)) {}
  bool IsValidator() override { return c_->IsValidator(); }
  rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::BigInt& block) override {
    // The service takes a U256, so the upper bound here is the largest 256-bit value; the check
    // comes before the conversion for the same reason as in adminRouter.
    if (block < 0 || block > std::numeric_limits<eth::U256>::max()) return rt::Error{ErrBlockTooLarge};
    return c_->StartValidatingFrom(ctx, eth::U256(block));
  }

 private:
  std::shared_ptr<ConsensusService> c_;
};

// Gives the admin handler the signing call and nothing else of the node's signer.
class adminSigner final : public tw::admin::Signer {
 public:
  explicit adminSigner(std::shared_ptr<signer::Signer> s) : s_(std::move(s)) {}
  rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const override {
    return s_->SignMessage(ctx, message);
  }

 private:
  std::shared_ptr<signer::Signer> s_;
};

}  // namespace

// Sets all five entries, replacing whatever f held, so a caller that wants its own factory must
// assign it after this call. The lambdas capture nothing: components are taken from the dependency
// record when a factory runs, not when it is installed.
void AddDefaultHandlerFactories(APIFactories& f) {
  f.OpsHandlers = [](const ops::Dependencies& d, const eth::Address& balanceAddress) -> rt::Result<OpsHandlerSet> {
    // One missing component fails the whole set, so OpsHandlerSet is never returned partly filled.
    // BuildOPS then stops before any ops route is registered.
    if (!d.HealthChecker || !d.Metrics || !d.ZkSync || !d.Snapshotter) return rt::Error{di::ErrNotBuilt};
    // The adapters are created once per set and owned through shared pointers. That matters for
    // opsBalance, whose slot is then shared by all requests to the one balance handler.
    return OpsHandlerSet{
        .Health = tw::ops::NewHealthHandler(d.Logger, std::make_shared<opsHealth>(d.HealthChecker), d.Network),
        .Metrics = tw::ops::NewMetricsHandler(d.Logger, std::make_shared<opsMetrics>(d.Metrics)),
        .Balance = tw::ops::NewBalanceHandler(d.Logger, std::make_shared<opsBalance>(d.ZkSync), balanceAddress, d.NodeMode),
        .Snapshot = tw::ops::NewSnapshotHandler(d.Logger, std::make_shared<opsSnapshot>(d.Snapshotter),
                                                {.stageDir = d.DataDir, .storeDir = d.StoreDir}),
    };
  };
  f.OpsRoutes = [](server::EchoServer& s, const OpsHandlerSet& h, http::Middleware snapshotGuard) -> rt::Error {
    return tw::ops::RegisterRoutes(s, h.Health, h.Metrics, h.Balance, h.Snapshot, {std::move(snapshotGuard)});
  };
  f.QueryHandler = [](const app::Dependencies& d) -> rt::Result<std::shared_ptr<processor::TarnwellHandler>> {
    if (!d.Tarnwell) return rt::Error{di::ErrNotBuilt};
    // The three limits are passed on as they stand. Unlike the relay's caps in BuildApp, a zero is
    // not replaced with a default at this point.
    return std::shared_ptr<processor::TarnwellHandler>(std::make_shared<tarnwellrpc::HandlerProvider>(
        d.Logger, std::make_shared<tarnwellrpc::ServiceOf<services::tarnwell::ServiceProvider>>(d.Tarnwell),
        tarnwellrpc::HandlerSettings{.maxCalldataBytes = d.MaxCalldataBytes,
                                     .maxContractCodeBytes = d.MaxContractCodeBytes,
                                     .maxCallGas = d.MaxCallGas}));
  };
  f.DebugHandler = [](const app::Dependencies& d) -> rt::Result<std::shared_ptr<processor::DebugHandler>> {
    // Tarnwell is required too, because the debug handler is built over both services.
    if (!d.Debug || !d.Tarnwell) return rt::Error{di::ErrNotBuilt};
    return std::shared_ptr<processor::DebugHandler>(std::make_shared<debugrpc::RequestHandler>(
        d.Logger, std::make_shared<debugrpc::ServiceOf<services::debug::ServiceProvider>>(d.Debug),
        std::make_shared<debugrpc::TarnwellServiceOf<services::tarnwell::ServiceProvider>>(d.Tarnwell)));
  };
  f.Admin = [](const admin::Dependencies& d) -> rt::Error {
    // All four components are checked before the first route is added, so a missing one leaves the
    // server without any admin route rather than with some of them.
    if (!d.Server || !d.StopAtBlock || !d.StartValidatingAt || !d.Signer) return rt::Error{di::ErrNotBuilt};
    // MaxBodyBytes goes to the sign handler alone; the other two handlers are built without it.
    tw::admin::RegisterRoutes(*d.Server, tw::admin::NewStopAtBlockHandler(std::make_shared<adminRouter>(d.StopAtBlock)),
                              tw::admin::NewStartValidatingHandler(std::make_shared<adminStarter>(d.StartValidatingAt)),
                              tw::admin::NewZelkorSignHandler(std::make_shared<adminSigner>(d.Signer), d.MaxBodyBytes));
    return {};
  };
}

}  // namespace tw::builders
