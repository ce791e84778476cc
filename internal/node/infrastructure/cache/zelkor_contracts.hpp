#pragma once

// The contract transaction cache: answers of the latest-transaction provider fetched ahead of
// the runs that will ask for them (the sync producer preloads the recipient of each accepted
// transaction at its activation block). Each preloaded answer is handed out once; a run that
// asks while its preload is on the way waits for that fetch instead of starting another;
// answers that were not preloaded come from the provider and are not kept. Entries expire
// after a time to live and a sweeper, a worker of the cache's owner, deletes those nobody took.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/node/infrastructure/cache/inmemory.hpp"
#include "internal/node/infrastructure/consensus/contracts/preloader.hpp"
#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/clock.hpp"

namespace tw::cache {

using namespace std::chrono_literals;
using zelkorconsensus::BlockNumber;
using zelkorconsensus::ConsensusDataTransactionData;
using zelkorconsensus::TransactionProvider;

struct ZelkorContractsCacheConfig {
  rt::Duration TTL = 15min;
  rt::Duration CleanupInterval = 60s;
  std::shared_ptr<const rt::Clock> Clock = rt::RealClockPtr();
};

class ZelkorContractsCache final : public TransactionProvider,
                                   public contracts::TransactionLatestPreloader,
                                   public lifecycle::HasLifecycle {
 public:
  ZelkorContractsCache(std::shared_ptr<TransactionProvider> underlying, const logging::LoggerPtr& logger,
                       ZelkorContractsCacheConfig config);

  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) override;
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) override;
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) override;
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffectExcluding(
      const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
      const eth::Hash& excludeTxID) override;

  rt::Error PreloadAccepted(const rt::Context& ctx, const eth::Address& recipient,
                            const BlockNumber& blockNumber) override;
  rt::Error PreloadFinalized(const rt::Context& ctx, const eth::Address& recipient,
                             const BlockNumber& blockNumber) override;

  // Reports ready at once and hands back the sweeper (once; later starts get no worker).
  threads::Worker StartLifecycle(lifecycle::Service& service) override;
  rt::Error Close() override { return {}; }
  std::string LifecycleName() const override { return "ZelkorContractsCache"; }

  // The sweeper: every CleanupInterval, deletes the entries whose time to live has passed.
  rt::Error Sweeper(const rt::Context& ctx);
  // The reads now waiting for a preload.
  size_t WaitingReads() const { return waiting_.load(); }

  enum class Status : uint8_t { kAccepted = 0, kFinalized = 1 };
  struct Key {
    eth::Address recipient;
    std::string blockNumber;  // decimal
    Status status = Status::kAccepted;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

 private:
  struct Entry {
    ConsensusDataTransactionData data;
    rt::SteadyTime expiresAt;
  };
  struct InFlight {
    rt::Chan<std::monostate> done;  // closed when the preload has finished
    ConsensusDataTransactionData data;
    rt::Error err;
    bool consumed = false;
  };
  struct Answer {
    rt::Result<ConsensusDataTransactionData> value;
  };

 public:
  // What differs between the accepted and the finalized reads.
  struct Kind;

 private:

  rt::Result<ConsensusDataTransactionData> Read(const rt::Context& ctx, const Kind& kind,
                                                const eth::Address& recipient, const BlockNumber& blockNumber);
  rt::Result<ConsensusDataTransactionData> ReadExcluding(const rt::Context& ctx, const Kind& kind,
                                                         const eth::Address& recipient,
                                                         const BlockNumber& blockNumber, const eth::Hash& excludeTxID);
  rt::Error Preload(const rt::Context& ctx, const Kind& kind, const eth::Address& recipient,
                    const BlockNumber& blockNumber);
  // The entry when present and not expired; the key is deleted either way.
  std::optional<ConsensusDataTransactionData> Take(const Key& key);
  // The answer of the preload of the key under way, once it finishes; none when there is none.
  std::optional<Answer> AwaitPreload(const rt::Context& ctx, const Key& key);
  void RemoveOneKey(const Key& key);
  void Sweep();

  std::shared_ptr<TransactionProvider> underlying_;
  ZelkorContractsCacheConfig config_;
  InMemoryCache<Key, std::shared_ptr<const Entry>, KeyHash> cache_{"zelkor-contracts-cache"};
  logging::CtxLoggerPtr logger_;
  mutable std::shared_mutex keysMu_;
  std::vector<Key> keys_;  // one occurrence for every time a key was stored
  std::mutex inFlightMu_;
  std::unordered_map<Key, std::shared_ptr<InFlight>, KeyHash> inFlight_;
  std::once_flag sweeperStarted_;
  std::atomic<size_t> waiting_{0};
};

std::shared_ptr<ZelkorContractsCache> NewZelkorContractsCache(std::shared_ptr<TransactionProvider> underlying,
                                                              const logging::LoggerPtr& logger,
                                                              ZelkorContractsCacheConfig config = {});

}  // namespace tw::cache
