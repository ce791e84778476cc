#pragma once

// Scripted stand-ins for the node's method handlers, for the tests of the processor and the
// front ends: each method answers the JSON text or the error it was given (unscripted methods
// answer null), after its hook, when it has one, has returned (a long call, one that waits for
// the test or for its context).

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include "internal/node/api/app/http/handlers/rpc/processor/handlers.hpp"

namespace tw::processor::testing {

class Script {
 public:
  using Answer = std::variant<rpc::RawMessage, rt::Error>;
  using Hook = std::function<void(const rt::Context& callCtx)>;
  void Set(const std::string& method, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }
  // Runs before each answer of the method, on the call's task.
  void SetHook(const std::string& method, Hook hook) {
    std::lock_guard lock(mu_);
    hooks_[method] = std::move(hook);
  }
  rt::Result<rpc::RawMessage> Run(const rt::Context& ctx, const std::string& method, const Params& params) {
    ++calls_;
    Hook hook;
    {
      std::lock_guard lock(mu_);
      if (auto h = hooks_.find(method); h != hooks_.end()) hook = h->second;
    }
    if (hook) hook(ctx);
    std::lock_guard lock(mu_);
    lastParams_ = params;
    auto it = answers_.find(method);
    if (it == answers_.end()) return rpc::RawMessage("null");
    if (const auto* err = std::get_if<rt::Error>(&it->second)) return *err;
    return std::get<rpc::RawMessage>(it->second);
  }
  int Calls() const { return calls_; }
  Params LastParams() const {
    std::lock_guard lock(mu_);
    return lastParams_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Hook> hooks_;
  Params lastParams_;
  std::atomic<int> calls_{0};
};

class FakeTarnwellHandler final : public TarnwellHandler, public Script {
 public:
  rt::Result<rpc::RawMessage> HandleTarnCall(const rt::Context& ctx, const Params& p) override { return Run(ctx, "tarn_call", p); }
  rt::Result<rpc::RawMessage> HandleGetContractSchema(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_getContractSchema", p);
  }
  rt::Result<rpc::RawMessage> HandleGetTransactionStatus(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_getTransactionStatus", p);
  }
  rt::Result<rpc::RawMessage> HandleTarnGetTransactionReceipt(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_getTransactionReceipt", p);
  }
  rt::Result<rpc::RawMessage> HandleTarnGetContractState(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_getContractState", p);
  }
  rt::Result<rpc::RawMessage> HandleTarnGetContractCode(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_getContractCode", p);
  }
  rt::Result<rpc::RawMessage> HandleTarnSyncing(const rt::Context& ctx, const Params& p) override { return Run(ctx, "tarn_syncing", p); }
};

class FakeDebugHandler final : public DebugHandler, public Script {
 public:
  rt::Result<rpc::RawMessage> HandleTarnDbgPing(const rt::Context& ctx, const Params& p) override { return Run(ctx, "tarn_dbg_ping", p); }
  rt::Result<rpc::RawMessage> HandleTarnDbgLoadTest(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_dbg_load_test", p);
  }
  rt::Result<rpc::RawMessage> HandleTarnDbgTrie(const rt::Context& ctx, const Params& p) override { return Run(ctx, "tarn_dbg_trie", p); }
  rt::Result<rpc::RawMessage> HandleTarnDbgTraceTransaction(const rt::Context& ctx, const Params& p) override {
    return Run(ctx, "tarn_dbg_traceTransaction", p);
  }
};

}  // namespace tw::processor::testing
