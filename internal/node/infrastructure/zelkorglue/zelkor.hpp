#pragma once

// The node's facade over Zelkor as the rest of the node sees it, and the input of one run.
// The facade itself (RunContract over the store) is built on these declarations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/consensus/contracts/preloader.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/zelkor/run.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_server.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"

namespace tw::events {
class BlockBuilder;
}

namespace tw::zelkorglue {

// What a run does with the contract's state.
using TransactionType = int64_t;
inline constexpr TransactionType kTransactionCall = 0;
inline constexpr TransactionType kTransactionDeploy = 1;
inline constexpr TransactionType kTransactionNoApply = 2;  // storage changes are not applied

struct TxRunInfo {
  dbcommon::TxUID UID;
  eth::BigInt ActivationBlock = 0;
};

// The input of one run.
struct Transaction {
  TransactionType Type = kTransactionCall;
  TxRunInfo Tx;
  eth::Address OriginAddress;
  eth::Address FromAddress;
  eth::Address ToAddress;
  std::vector<uint8_t> Calldata;
  std::vector<uint8_t> Code;
  eth::U256 Value = 0;
  int64_t GasLimit = 0;  // milliseconds
  rt::WallTime CreatedAt{};
  std::shared_ptr<events::BlockBuilder> EventsBuilder;
  // The leader's equivalence outputs; none when this node leads.
  std::shared_ptr<const entities::ConsensusLeaderPublicData> LeaderData;
  bool IsSync = false;
  bool AddValueToBalance = false;
  std::function<void(zelkor::VMResult)> OnSyncCleanup;
  // The run gets the node's signing route and the admin token in its host data. Only the
  // engine's own runs of a chain transaction ask for it: a run a client starts (a call, a
  // replay) hands its outputs back to the client, so the code it runs could read the token
  // and have the operator's key sign bytes of its choosing.
  bool WithSigning = false;
};

struct ZelkorMetricsUpdate {
  int32_t MaxConcurrent = 0;
  int64_t TotalExecutions = 0;
  rt::Duration TotalExecutionTime{};
};

// The node's Zelkor facade.
class Zelkor : public lifecycle::HasLifecycle {
 public:
  virtual std::shared_ptr<zelkor::Manager> GetManager() = 0;
  virtual ZelkorMetricsUpdate GetMetricsData() = 0;
  // The health signal of the manager supervision; none before the first readiness.
  virtual std::optional<HealthSignal> Healthy() = 0;
  virtual zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const Transaction& tx) = 0;
  virtual rt::Error SetPermits(const rt::Context& ctx, int64_t permits) = 0;
  // The preloading side of the transaction provider, when it has one.
  virtual std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() { return nullptr; }
  // {"manager": its process} while the node runs one.
  virtual std::map<std::string, std::shared_ptr<zelkor::Process>> GetProcesses() { return {}; }
};

}  // namespace tw::zelkorglue
