/*
 * Supplies inert implementations of the Zelkor facade, the consensus and event router services and
 * an HTTP handler, so that a container can be wired without the real ones. FakeZelkor passes its
 * start and close to the record callback as text, each time noting whether the shared store still
 * answered, so a test can compare lifecycle order with the store's state. The two services hand
 * out workers that wait for their context to end and then return no error; the other methods give
 * fixed or empty results.
 */
#pragma once

// Stand-ins for the container's tests: the components of subsystems that land separately.

#include <functional>
#include <memory>
#include <string>

#include "internal/node/di/builders/services/services.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/platform/kv/kv.hpp"

namespace tw::di {

// A Zelkor facade that records its lifecycle and checks the store is open while it runs.
struct FakeZelkor final : zelkorglue::Zelkor {
  // Must be set before the lifecycle runs: calling an empty std::function throws.
  std::function<void(std::string)> record;
  std::shared_ptr<db::DBProvider> store;
  // Reads a key that need not exist: only ErrStoreClosed counts as closed, so a plain miss still
  // means open. Without a store the answer is false.
  bool StoreOpen() const { return store && !rt::Is(store->DB->Get(kv::View("k")).error(), kv::ErrStoreClosed); }

  std::shared_ptr<zelkor::Manager> GetManager() override { return nullptr; }
  zelkorglue::ZelkorMetricsUpdate GetMetricsData() override { return {}; }
  std::optional<zelkorglue::HealthSignal> Healthy() override { return std::nullopt; }
  zelkor::RunOutcome RunContract(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&) override {
    return {};
  }
  rt::Error SetPermits(const rt::Context&, int64_t) override { return {}; }
  rt::Error Close() override {
    record(StoreOpen() ? "zelkor closed, store open" : "zelkor closed, store closed");
    return {};
  }
  threads::Worker StartLifecycle(lifecycle::Service& service) override {
    record(StoreOpen() ? "zelkor started, store open" : "zelkor started, store closed");
    service.Ready({});
    return {};
  }
};

struct FakeConsensusService final : builders::ConsensusService {
  threads::Worker ListenToContractEvents() override {
    return [](const rt::Context& ctx) {
      ctx.WaitDone();
      return rt::Error{};
    };
  }
  bool IsValidator() const override { return false; }
  rt::Error StartValidatingFrom(const rt::Context&, const eth::U256&) override { return {}; }
};
struct FakeRouterService final : builders::EventRouterService {
  threads::Worker Start() override {
    return [](const rt::Context& ctx) {
      ctx.WaitDone();
      return rt::Error{};
    };
  }
  rt::Error SetUntilBlock(uint64_t) override { return {}; }
};
struct OkHandler final : server::EchoHandler {
  rt::Error Handle(http::Request&, http::Response&) override { return {}; }
};

}  // namespace tw::di
