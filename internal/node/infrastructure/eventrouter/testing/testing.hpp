#pragma once

// Test doubles of the event router's peers: the contract client's parsers over the generated
// bindings, a chain of recorded (or made-up) blocks answering log queries and headers, and a
// log filter without bloom re-checks.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/eventrouter/interfaces.hpp"

namespace tw::eventrouter::testing {

// The parsers of the contract client, straight over the bindings' filterers, with the three
// addresses given.
class BindingsContracts final : public ConsensusContracts {
 public:
  static rt::Result<std::shared_ptr<BindingsContracts>> New(const eth::Address& main, const eth::Address& staking,
                                                           const eth::Address& idleness);

  eth::Address GetIdlenessAddress() const override { return idleness_; }
  eth::Address GetMainAddress() const override { return main_; }
  eth::Address GetStakingAddress() const override { return staking_; }

  rt::Result<consensusmain::ConsensusMainAppealStarted> ParseAppealStarted(const bind::RawLog& l) const override;
  rt::Result<itarnwellstaking::ITarnwellStakingEpochAdvance> ParseEpochAdvance(const bind::RawLog& l) const override;
  rt::Result<itarnwellstaking::ITarnwellStakingEpochFinalize> ParseEpochFinalize(const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainLeaderIdlenessProcessed> ParseLeaderIdlenessProcessed(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainNewTransaction> ParseNewTransaction(const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainProcessIdlenessAccepted> ParseProcessIdlenessAccepted(
      const bind::RawLog& l) const override;
  rt::Result<itarnwellstaking::ITarnwellStakingSetEpochMinDuration> ParseSetEpochMinDuration(
      const bind::RawLog& l) const override;
  rt::Result<idleness::IdlenessTimeoutsSet> ParseTimeoutsSet(const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionAccepted> ParseTransactionAccepted(const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionActivated> ParseTransactionActivated(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionFinalized> ParseTransactionFinalized(
      const bind::RawLog& l) const override;
  rt::Result<idleness::IdlenessTransactionLeaderChanged> ParseTransactionLeaderChanged(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderRevealed> ParseTransactionLeaderRevealed(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderRotated> ParseTransactionLeaderRotated(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionLeaderTimeout> ParseTransactionLeaderTimeout(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionReceiptProposed> ParseTransactionReceiptProposed(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainTransactionUndetermined> ParseTransactionUndetermined(
      const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainVoteCommitted> ParseVoteCommitted(const bind::RawLog& l) const override;
  rt::Result<consensusmain::ConsensusMainVoteRevealed> ParseVoteRevealed(const bind::RawLog& l) const override;

  BindingsContracts(eth::Address main, eth::Address staking, eth::Address idleness, consensusmain::ConsensusMainFilterer m,
                    itarnwellstaking::ITarnwellStakingFilterer s, idleness::IdlenessFilterer i)
      : main_(main), staking_(staking), idleness_(idleness), mainF_(std::move(m)), stakingF_(std::move(s)), idlenessF_(std::move(i)) {}

 private:
  eth::Address main_, staking_, idleness_;
  consensusmain::ConsensusMainFilterer mainF_;
  itarnwellstaking::ITarnwellStakingFilterer stakingF_;
  idleness::IdlenessFilterer idlenessF_;
};

// A chain held in memory: headers and logs by block. FilterLogs answers a range (and the
// addresses, when given) from the logs; HeaderByNumber answers the held headers. Faults are
// injected per call; every call is counted.
class FakeChain final : public ZkSyncClient {
 public:
  // Return an error to fail the call.
  using QueryHook = std::function<rt::Error(const ethrpc::FilterQuery&)>;
  using HeaderHook = std::function<rt::Error(uint64_t number)>;

  void AddHeader(ethrpc::Header h);
  void AddLog(ethrpc::Log l);
  // Empty headers (number, a hash made from it) for every block in [from, to] not held yet.
  void FillHeaders(uint64_t from, uint64_t to);
  void OnFilterLogs(QueryHook hook);
  void OnHeaderByNumber(HeaderHook hook);

  rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) override;
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) override;

  // The [from, to] of every log query, in order.
  std::vector<std::pair<uint64_t, uint64_t>> Queries() const;
  size_t HeaderCalls() const { return headerCalls_; }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, ethrpc::Header> headers_;
  std::multimap<uint64_t, ethrpc::Log> logs_;
  std::vector<std::pair<uint64_t, uint64_t>> queries_;
  QueryHook onQuery_;
  HeaderHook onHeader_;
  std::atomic<size_t> headerCalls_{0};
};

// The range filter's logs, with no bloom re-check.
class PlainLogFilter final : public LogFilter {
 public:
  rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t fromBlock,
                                                               uint64_t toBlock, std::span<const eth::Address>,
                                                               const RangeFilter& rangeFilter, const RangeFilter&,
                                                               const HeaderLookup&, const logging::CtxLoggerPtr&) override {
    return rangeFilter(ctx, fromBlock, toBlock);
  }
};

// test/vectors/router_logs.json: a recorded stretch of blocks of the stand-ins.
struct RecordedLog {
  ethrpc::Log log;
  std::optional<std::string> contract;  // the emitter's deployment key
  std::optional<std::string> event;     // its event name under the emitter's ABI
};
struct RecordedChain {
  std::map<std::string, eth::Address> addresses;
  uint64_t firstBlock = 0;
  uint64_t lastBlock = 0;
  std::vector<ethrpc::Header> headers;
  std::vector<RecordedLog> logs;

  // A fake chain holding every header and log.
  std::shared_ptr<FakeChain> Chain() const;
  rt::Result<std::shared_ptr<BindingsContracts>> Contracts() const;
};
const RecordedChain& LoadRouterLogs();

// The header a chain client publishes on "new-header" for block n (with a made-up hash).
ethrpc::Header MakeHeader(uint64_t number);

}  // namespace tw::eventrouter::testing
