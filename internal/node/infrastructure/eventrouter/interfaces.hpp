#pragma once

// What the event router needs of the chain client and of the consensus contract client.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/bind/backend.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/context.hpp"

namespace tw::eventrouter {

// The chain reads of the router: log queries and headers.
class ZkSyncClient {
 public:
  virtual ~ZkSyncClient() = default;
  virtual rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) = 0;
  virtual rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) = 0;
};

// Any chain client with those two calls (the node's zksync::ZkSync) as that interface.
template <class C>
std::shared_ptr<ZkSyncClient> AsZkSyncClient(std::shared_ptr<C> client) {
  class Adapter final : public ZkSyncClient {
   public:
    explicit Adapter(std::shared_ptr<C> c) : c_(std::move(c)) {}
    rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) override {
      return c_->FilterLogs(ctx, query);
    }
    rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) override {
      return c_->HeaderByNumber(ctx, block);
    }

   private:
    std::shared_ptr<C> c_;
  };
  return std::make_shared<Adapter>(std::move(client));
}

// The contract client's addresses and event parsers. A parser refuses a log of another kind.
class ConsensusContracts {
 public:
  virtual ~ConsensusContracts() = default;
  virtual eth::Address GetIdlenessAddress() const = 0;
  virtual eth::Address GetMainAddress() const = 0;
  virtual eth::Address GetStakingAddress() const = 0;

  virtual rt::Result<consensusmain::ConsensusMainAppealStarted> ParseAppealStarted(const bind::RawLog& log) const = 0;
  virtual rt::Result<itarnwellstaking::ITarnwellStakingEpochAdvance> ParseEpochAdvance(const bind::RawLog& log) const = 0;
  virtual rt::Result<itarnwellstaking::ITarnwellStakingEpochFinalize> ParseEpochFinalize(const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainLeaderIdlenessProcessed> ParseLeaderIdlenessProcessed(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainNewTransaction> ParseNewTransaction(const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainProcessIdlenessAccepted> ParseProcessIdlenessAccepted(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<itarnwellstaking::ITarnwellStakingSetEpochMinDuration> ParseSetEpochMinDuration(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<idleness::IdlenessTimeoutsSet> ParseTimeoutsSet(const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionAccepted> ParseTransactionAccepted(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionActivated> ParseTransactionActivated(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionFinalized> ParseTransactionFinalized(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<idleness::IdlenessTransactionLeaderChanged> ParseTransactionLeaderChanged(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionLeaderRevealed> ParseTransactionLeaderRevealed(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionLeaderRotated> ParseTransactionLeaderRotated(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionLeaderTimeout> ParseTransactionLeaderTimeout(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionReceiptProposed> ParseTransactionReceiptProposed(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainTransactionUndetermined> ParseTransactionUndetermined(
      const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainVoteCommitted> ParseVoteCommitted(const bind::RawLog& log) const = 0;
  virtual rt::Result<consensusmain::ConsensusMainVoteRevealed> ParseVoteRevealed(const bind::RawLog& log) const = 0;
};

// One log query over a block range (both ends included).
using RangeFilter = std::function<rt::Result<std::vector<ethrpc::Log>>(const rt::Context& ctx, uint64_t fromBlock,
                                                                        uint64_t toBlock)>;
// The header of one block.
using HeaderLookup = std::function<rt::Result<ethrpc::Header>(const rt::Context& ctx, uint64_t number)>;

// The contract client's bloom-checked log filtering: the range filter's logs over the range,
// in block order, with the blocks near the head that came back empty checked against their
// header's bloom (queried again while the bloom says they hold logs of the addresses; the
// block-wide filter, a query of one block without address or topic, tells a bloom's false
// positive from a lagging log index). The router passes no address-only filter and no event
// identifiers.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t fromBlock,
                                                                       uint64_t toBlock,
                                                                       std::span<const eth::Address> addresses,
                                                                       const RangeFilter& rangeFilter,
                                                                       const RangeFilter& blockWideFilter,
                                                                       const HeaderLookup& headerLookup,
                                                                       const logging::CtxLoggerPtr& logger) = 0;
};

}  // namespace tw::eventrouter
