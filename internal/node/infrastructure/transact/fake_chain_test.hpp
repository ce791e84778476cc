#pragma once

// A scripted settlement chain for the manager's tests: a pool that keeps the last transaction
// accepted at each nonce, receipts the test mines, scripted send failures and raw-call answers.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

namespace tw::transact::testing {

inline const rt::Sentinel ErrNotFound{"not found"};

// A JSON-RPC error as the chain client returns it.
class RpcError final : public ErrorCoder {
 public:
  RpcError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  int ErrorCode() const override { return code_; }

 private:
  int code_;
  std::string msg_;
};

inline rt::Error Rpc(int code, std::string msg) { return rt::MakeError<RpcError>(code, std::move(msg)); }

inline eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

class FakeChain final : public Client {
 public:
  explicit FakeChain(std::shared_ptr<rt::FakeClock> clock) : clock_(std::move(clock)) {}

  // Script.
  uint64_t latest = 0, pool = 0;
  rt::Result<eth::BigInt> balance = eth::BigInt(1'000'000'000'000'000'000ull);
  rt::Result<eth::BigInt> suggested = rt::Error(ErrNotFound);
  std::deque<rt::Error> sendErrors;          // answers of the next sends (empty error: accepted)
  std::deque<rt::Error> lateErrors;          // answers of sends that still reach the pool (a retried send)
  std::function<rt::Error(const eth::Transaction&)> sendHook;  // consulted after sendErrors
  bool failNonces = false;
  std::map<std::string, rt::Result<std::string>> calls;       // method -> raw answer
  bool failByHash = false;                  // TransactionByHash fails for every hash
  std::map<eth::Hash, bool> forgotten;      // hashes the node no longer reports

  void Mine(const eth::Hash& h, uint64_t status = 1, uint64_t block = 10) {
    std::lock_guard lock(mu_);
    receipts_[h] = Receipt{.status = status, .blockNumber = block, .gasUsed = 21000, .logs = {}};
    if (auto it = known_.find(h); it != known_.end()) it->second.isPending = false;
  }
  // Known but no longer pending, without a receipt yet.
  void MarkMinedWithoutReceipt(const eth::Hash& h) {
    std::lock_guard lock(mu_);
    known_[h].isPending = false;
  }
  std::vector<eth::Transaction> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::map<uint64_t, eth::Transaction> Pool() const {
    std::lock_guard lock(mu_);
    return pool_;
  }
  std::vector<rt::SteadyTime> ReceiptPolls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  // Waits (real time, bounded) until n receipt polls were made.
  bool AwaitPolls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return polls_.size() >= n; });
  }
  std::vector<std::string> CallMethods() const {
    std::lock_guard lock(mu_);
    return callMethods_;
  }
  std::vector<std::string> CallParams() const {
    std::lock_guard lock(mu_);
    return callParams_;
  }

  rt::Result<uint64_t> NonceAt(const rt::Context&, const eth::Address&) override {
    if (failNonces) return rt::Error(ErrNotFound);
    return latest;
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address&) override {
    if (failNonces) return rt::Error(ErrNotFound);
    return pool;
  }
  rt::Result<eth::BigInt> BalanceAt(const rt::Context&, const eth::Address&, std::optional<uint64_t>) override {
    return balance;
  }
  rt::Result<std::string> CallContext(const rt::Context&, std::string_view method, std::string params) override {
    std::lock_guard lock(mu_);
    callMethods_.emplace_back(method);
    callParams_.push_back(std::move(params));
    if (auto it = calls.find(std::string(method)); it != calls.end()) return it->second;
    return rt::Error(ErrNotFound);
  }
  rt::Error SendTransaction(const rt::Context&, const eth::Transaction& tx) override {
    rt::Error err;
    {
      std::lock_guard lock(mu_);
      if (!sendErrors.empty()) {
        err = sendErrors.front();
        sendErrors.pop_front();
      }
    }
    if (!err && sendHook) err = sendHook(tx);
    std::lock_guard lock(mu_);
    sent_.push_back(tx);
    if (err) return err;
    pool_[tx.nonce] = tx;
    const auto h = eth::TransactionHash(tx);
    known_[h] = TxLookup{.tx = tx, .isPending = true};
    if (!lateErrors.empty()) {
      err = lateErrors.front();
      lateErrors.pop_front();
    }
    return err;
  }
  rt::Result<eth::BigInt> SuggestGasPrice(const rt::Context&) override { return suggested; }
  rt::Result<TxLookup> TransactionByHash(const rt::Context&, const eth::Hash& h) override {
    std::lock_guard lock(mu_);
    if (failByHash || forgotten.contains(h)) return rt::Error(ErrNotFound);
    auto it = known_.find(h);
    if (it == known_.end()) return rt::Error(ErrNotFound);
    return it->second;
  }
  rt::Result<Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& h) override {
    std::lock_guard lock(mu_);
    if (pollingctx::IsPollingReceipt(ctx)) {
      polls_.push_back(clock_->Now());
      cv_.notify_all();
    }
    auto it = receipts_.find(h);
    if (it == receipts_.end()) return rt::Error(ErrNotFound);
    return it->second;
  }
  // Adds a transaction the node knows (a blocker of another account, say).
  void Know(const eth::Transaction& tx, bool pending = true) {
    std::lock_guard lock(mu_);
    known_[eth::TransactionHash(tx)] = TxLookup{.tx = tx, .isPending = pending};
  }

 private:
  std::shared_ptr<rt::FakeClock> clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<eth::Hash, Receipt> receipts_;
  std::map<eth::Hash, TxLookup> known_;
  std::map<uint64_t, eth::Transaction> pool_;
  std::vector<eth::Transaction> sent_;
  std::vector<rt::SteadyTime> polls_;
  std::vector<std::string> callMethods_, callParams_;
};

// "Signs" by stamping a fixed signature: hashes then depend only on the transaction's fields.
inline rt::Result<eth::Transaction> StampSigner(const eth::Address&, const eth::Transaction& tx) {
  eth::Transaction out = tx;
  out.r = 1;
  out.s = 1;
  return out;
}

// A contract call: builds the transaction from the options (its data names the call), signs
// it with the options' signer and sends it.
inline SubmitMethod Call(FakeChain& chain, uint8_t callId) {
  return [&chain, callId](const rt::Context& ctx, eth::TransactOpts& opts) -> rt::Result<eth::Transaction> {
    eth::Transaction tx;
    tx.chainId = 260;
    tx.nonce = opts.nonce.value_or(0);
    tx.gasFeeCap = opts.gasFeeCap ? static_cast<eth::U256>(*opts.gasFeeCap) : eth::U256(0);
    tx.gasTipCap = opts.gasTipCap ? static_cast<eth::U256>(*opts.gasTipCap) : eth::U256(0);
    tx.gas = opts.gasLimit;
    tx.to = Addr(0xcc);
    tx.data = {callId};
    auto signedTx = opts.signer(opts.from, tx);
    if (!signedTx) return signedTx.error();
    if (auto err = chain.SendTransaction(ctx, *signedTx)) return err;
    return *signedTx;
  };
}

inline eth::TransactOpts Opts(std::optional<eth::BigInt> feeCap = eth::BigInt(1000), std::optional<eth::BigInt> tipCap = {}) {
  eth::TransactOpts o;
  o.from = Addr(0xaa);
  o.signer = StampSigner;
  o.gasFeeCap = std::move(feeCap);
  o.gasTipCap = std::move(tipCap);
  o.gasLimit = 100000;
  return o;
}

// Counts what the manager reports to its metric sink.
class CountingMetrics final : public Metrics {
 public:
  void IncrementCounter(std::string_view name, const std::map<std::string, std::string>& labels) override {
    std::lock_guard lock(mu_);
    counts_[std::string(name) + "{" + labels.at("outcome") + "," + labels.at("provider") + "}"]++;
  }
  std::map<std::string, int> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A manager on a fake clock over a fake chain.
struct Harness {
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  FakeChain chain{clock};
  std::shared_ptr<Manager> manager = [this] {
    auto m = NewManager(chain, nullptr, Addr(0xaa));
    m->WithClock(clock);
    return m;
  }();
  rt::Context ctx = rt::Context::Background();

  // Waits (real time, bounded) until a task waits on the clock for a later instant.
  bool AwaitFutureWaiter() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (std::chrono::steady_clock::now() < limit) {
      if (clock->AwaitWaiters(1, std::chrono::milliseconds{5})) {
        if (auto next = clock->NextWaiter(); next && *next > clock->Now()) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // Runs fn in another task; whenever the task waits on the fake clock, moves the clock to the
  // instant it waits for (at most step ahead at a time).
  template <class F>
  auto Driven(F fn, std::chrono::nanoseconds step) {
    auto fut = std::async(std::launch::async, std::move(fn));
    while (fut.wait_for(std::chrono::milliseconds{0}) != std::future_status::ready) {
      if (!clock->AwaitWaiters(1, std::chrono::milliseconds{5})) continue;
      auto next = clock->NextWaiter();
      if (next && *next > clock->Now()) clock->Advance(std::min<std::chrono::nanoseconds>(*next - clock->Now(), step));
    }
    return fut.get();
  }

  rt::Result<eth::Transaction> Send(uint8_t callId, eth::TransactOpts opts = Opts()) {
    return manager->Submit(ctx, opts, Call(chain, callId));
  }
};

}  // namespace tw::transact::testing
