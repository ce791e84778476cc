/*
 * Defines the chain operations as an abstract interface together with the provider that implements
 * it over a shared chain client. Calls for blocks, balances, logs and transactions pass straight
 * through, and results and errors come back as the client gave them. The provider's own state
 * serves the worker alone: StartWorker hands out a function, each run of it records a task, and
 * Wait or the destructor joins those tasks. The context passed to the worker must therefore end
 * before the provider can be destroyed.
 */
#pragma once

// The chain service that the dependency container hands to the APIs and to `run`: the
// new-head worker and the client operations the APIs use, forwarded to the chain client.

#include <memory>

#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::services::zksync {

using tw::zksync::Address;
using tw::zksync::BigInt;
using tw::zksync::Bytes;
using tw::zksync::Hash;

// Callers that hold this type can use a substitute in place of the provider. Wait is not part of
// it, so joining the worker needs the concrete type.
class Service {
 public:
  virtual ~Service() = default;
  // The batch is a mutable reference, unlike the other arguments here, so the client can write
  // into the caller's elements.
  virtual rt::Error BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) = 0;
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
  // The generic call: parameters and result are plain strings, and this layer neither encodes nor
  // decodes them.
  virtual rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) = 0;
  virtual rt::Result<Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<Bytes> CodeAt(const rt::Context& ctx, const Address& contract, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const ethrpc::CallMsg& msg) = 0;
  virtual rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) = 0;
  virtual rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) = 0;
  virtual rt::Result<Bytes> PendingCodeAt(const rt::Context& ctx, const Address& account) = 0;
  // Takes no block, unlike NonceAt. In Ethereum terms the pending nonce also counts transactions
  // that are still waiting, which suits numbering the next one to send.
  virtual rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& account) = 0;
  // Expects a transaction that is already signed and serialized; no key passes through this
  // interface.
  virtual rt::Error SendTransaction(const rt::Context& ctx, const Bytes& signedTx) = 0;
  // Returns a function and starts nothing itself. The work begins when the caller runs that
  // function with a context.
  virtual threads::Worker StartWorker() = 0;
  // Matching logs arrive on ch, while the returned subscription is the handle for the stream.
  virtual rt::Result<tw::zksync::LogSubscription> SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                                      rt::Chan<ethrpc::Log> ch) = 0;
  virtual rt::Result<BigInt> SuggestGasPrice(const rt::Context& ctx) = 0;
  virtual rt::Result<BigInt> SuggestGasTipCap(const rt::Context& ctx) = 0;
  virtual rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const Hash& hash) = 0;
};

// The client pointer must not be null: the forwarding methods and the destructor's Wait use it
// without a check.
class ServiceProvider final : public Service {
 public:
  ServiceProvider(logging::LoggerPtr logger, std::shared_ptr<tw::zksync::ZkSync> zksync);
  // Blocks until the recorded tasks have finished, so destroying the provider while a worker's
  // context is still live waits for that context to end.
  ~ServiceProvider() override;

  rt::Error BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& b) override { return zksync_->BatchCallContext(ctx, b); }
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override { return zksync_->BlockNumber(ctx); }
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view m, const std::vector<std::string>& p) override {
    return zksync_->CallContext(ctx, m, p);
  }
  rt::Result<Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& b) override {
    return zksync_->CallContract(ctx, msg, b);
  }
  rt::Result<Bytes> CodeAt(const rt::Context& ctx, const Address& a, const ethrpc::BlockNumber& b) override { return zksync_->CodeAt(ctx, a, b); }
  rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const ethrpc::CallMsg& msg) override { return zksync_->EstimateGas(ctx, msg); }
  rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& q) override {
    return zksync_->FilterLogs(ctx, q);
  }
  rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const Address& a, const ethrpc::BlockNumber& b) override {
    return zksync_->GetBalance(ctx, a, b);
  }
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& b) override {
    return zksync_->HeaderByNumber(ctx, b);
  }
  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& a, const ethrpc::BlockNumber& b) override {
    return zksync_->NonceAt(ctx, a, b);
  }
  rt::Result<Bytes> PendingCodeAt(const rt::Context& ctx, const Address& a) override { return zksync_->PendingCodeAt(ctx, a); }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& a) override { return zksync_->PendingNonceAt(ctx, a); }
  rt::Error SendTransaction(const rt::Context& ctx, const Bytes& tx) override { return zksync_->SendTransaction(ctx, tx); }
  // The returned function captures this, so the provider must still exist when the function is
  // called and while it runs.
  threads::Worker StartWorker() override;
  rt::Result<tw::zksync::LogSubscription> SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& q,
                                                              rt::Chan<ethrpc::Log> ch) override {
    return zksync_->SubscribeFilterLogs(ctx, q, std::move(ch));
  }
  rt::Result<BigInt> SuggestGasPrice(const rt::Context& ctx) override { return zksync_->SuggestGasPrice(ctx); }
  rt::Result<BigInt> SuggestGasTipCap(const rt::Context& ctx) override { return zksync_->SuggestGasTipCap(ctx); }
  rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const Hash& h) override {
    return zksync_->TransactionReceipt(ctx, h);
  }

  // Joins the worker's tasks once the worker's context has ended.
  void Wait();

 private:
  logging::CtxLoggerPtr logger_;
  // Shared ownership keeps the client alive through the destructor, which waits on it after the
  // tasks.
  std::shared_ptr<tw::zksync::ZkSync> zksync_;
  // Guards tasks_, which worker runs append to while Wait may be emptying it from another thread.
  std::mutex mu_;
  // Holds one group for each worker run since the last Wait; a group ends when its run's context
  // is done.
  std::vector<threads::Group> tasks_;
};

std::shared_ptr<ServiceProvider> NewServiceProvider(logging::LoggerPtr logger, std::shared_ptr<tw::zksync::ZkSync> zksync);

// Capacity of the header channel that each worker run creates for its subscription.
inline constexpr size_t kHeaderChannelCapacity = 100;

}  // namespace tw::services::zksync
