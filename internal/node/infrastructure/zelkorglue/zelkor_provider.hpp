#pragma once

// The node's facade over Zelkor. RunContract prepares one contract run (the storage versions
// it reads and writes, its budget, message and host data), runs it, and applies the result of
// a state-changing run to the caller's open batch: the contract's storage at a new version,
// the version bookkeeping records and the events. It never commits. The facade also hands out
// the supervised manager, its health signal, the permits setter, run counters and the
// preloading side of the transaction cache.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/config/config.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"

namespace tw::zelkorglue {

// The slot under which a deployed contract keeps its own code: SHA3-256 of 32 zero bytes and
// the little-endian u32 1.
const eth::Hash& CodeSlotID();

struct CommonHostData {
  eth::Address NodeOperatorAddress;
  int AdminPort = 0;
  std::string AdminAuthToken;
};

// A run's time budget from its gas limit, read as milliseconds: none for a limit of 0 or
// less, and at most the longest duration the clock counts (a limit near 2^63 ms would
// overflow a count of nanoseconds).
rt::Duration RunTimeBudget(int64_t gasLimitMs);

// One run's storage changes as page writes: chunk i of a change at page p lands at page p + i.
rt::Result<std::vector<storage::TrieInsertEntry>> StorageDeltasToEntries(
    const std::vector<dbcommon::StorageStateItem>& deltas);

// Writes a state-changing run's result into the caller's batch: version next of the contract's
// storage over base (the run's storage changes for a success, none otherwise), the SeqID and
// transaction-data records, the events of a success, the account info. The storage root
// becomes the result's StorageProof. The accessor is the run's.
rt::Error ApplyRunResult(const rt::Context& ctx, logging::CtxLogger& log, const storage::Repository& storage,
                         account::Repository& accounts, dbcommon::Writer& w, storage::Accessor& accessor,
                         const Transaction& tx, dbcommon::SeqID base, dbcommon::SeqID next, zelkor::VMResult& result);

class ZelkorProvider final : public Zelkor {
 public:
  struct Deps {
    logging::CtxLoggerPtr Logger;
    std::shared_ptr<netwrapper::ListenerFactory> Listeners;
    std::shared_ptr<storage::Repository> Storage;
    std::shared_ptr<account::Repository> Accounts;
    std::shared_ptr<zksync::VMChain> Chain;
    std::shared_ptr<TransactionProvider> Provider;
    std::string RootDir;
    CommonHostData Host;
    std::shared_ptr<ManagerServer> Manager;
  };
  explicit ZelkorProvider(Deps deps);
  ~ZelkorProvider() override;

  // Joins the runs' background clean-ups.
  rt::Error Close() override;
  std::shared_ptr<zelkor::Manager> GetManager() override { return d_.Manager; }
  ZelkorMetricsUpdate GetMetricsData() override;
  std::optional<HealthSignal> Healthy() override { return d_.Manager->Healthy(); }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const Transaction& tx) override;
  rt::Error SetPermits(const rt::Context& ctx, int64_t permits) override { return d_.Manager->SetPermits(ctx, permits); }
  // Registers the manager supervision (and a transaction provider with a lifecycle, the
  // cache's sweeper) as components of their own; ready at once, no worker.
  threads::Worker StartLifecycle(lifecycle::Service& service) override;
  std::string LifecycleName() const override { return "Zelkor"; }
  std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() override;
  std::map<std::string, std::shared_ptr<zelkor::Process>> GetProcesses() override;

 private:
  void CountIn();
  void CountOut(rt::Duration elapsed);

  Deps d_;
  threads::Group background_ = threads::NewGroupNamed(rt::Context::Background(), "zelkor-run-cleanups");
  std::mutex metricsMu_;
  int32_t currentCount_ = 0;
  int32_t maxConcurrent_ = 0;
  int64_t totalExecutions_ = 0;
  rt::Duration totalExecutionTime_{};
};

// The facade with a supervised manager built from the configuration (base URL, start flag,
// root folder) and the start-up permits; supervision replaces the manager's timings (tests).
std::shared_ptr<ZelkorProvider> NewZelkor(logging::LoggerPtr logger, std::shared_ptr<netwrapper::ListenerFactory> listeners,
                                          std::shared_ptr<storage::Repository> storage,
                                          std::shared_ptr<account::Repository> accounts,
                                          std::shared_ptr<zksync::VMChain> chain,
                                          std::shared_ptr<TransactionProvider> provider, const config::ZelkorConfig& cfg,
                                          CommonHostData host, int64_t permits,
                                          std::optional<ManagerServerSettings> supervision = std::nullopt);

}  // namespace tw::zelkorglue
