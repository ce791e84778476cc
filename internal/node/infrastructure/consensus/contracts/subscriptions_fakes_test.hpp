#pragma once

// A chain of logs in memory for the subscription family's tests: the log role of the bindings
// (past-log queries and live log subscriptions, with faults to inject) and the family's
// SubscriberClient (head, headers with their logs bloom, the connection check). The real
// generated bindings sit on top, so records are decoded as on a real chain.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"
#include "internal/node/infrastructure/consensus/contracts/watch.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/bloom.hpp"
#include "test/support/support.hpp"

namespace tw::contracts::testing {

// The messages logged at ERROR or above: a run that went well writes none.
inline std::vector<std::string> ErrorMessages(const testsupport::CaptureLogger& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.level >= logging::LogLevel::kError) out.push_back(line.message + " " + line.Get("error").value_or(""));
  }
  return out;
}

inline eth::Address MainAt() { return eth::Address::FromBytes(std::vector<uint8_t>(20, 0xA1)); }
inline eth::Address StakingAt() { return eth::Address::FromBytes(std::vector<uint8_t>(20, 0xB2)); }

inline eth::Hash TxHashOf(uint8_t n) {
  eth::Hash h;
  h.bytes.fill(n);
  return h;
}

inline dbcommon::TxID TxNumber(uint8_t n) {
  dbcommon::TxID id;
  id.bytes.fill(n);
  return id;
}
inline eth::Hash H(const dbcommon::TxID& id) {
  eth::Hash h;
  h.bytes = id.bytes;
  return h;
}

inline eth::Hash EventID(std::string_view event, bool staking = false) {
  auto abi = staking ? itarnwellstaking::ITarnwellStakingMetaData.GetAbi() : consensusmain::ConsensusMainMetaData.GetAbi();
  return (*abi)->FindEvent(event)->id;
}

// A live log subscription of the fake chain.
class FakeLogSub final : public bind::Subscription {
 public:
  rt::Chan<rt::Error> Err() const override { return err_; }
  void Unsubscribe() override {
    err_.Close();
    ended_.Close();
  }
  void Fail(rt::Error e) {
    err_.TrySend(std::move(e));
    err_.Close();
    ended_.Close();
  }
  bool Ended() const { return ended_.Closed(); }
  const Signal& EndedSignal() const { return ended_; }

 private:
  rt::Chan<rt::Error> err_{1};
  Signal ended_;
};

class FakeLogChain final : public bind::ContractFilterer, public SubscriberClient {
 public:
  // ---- the chain ----
  // Appends a log at the block (its index the next in the block) and hands it to the live
  // subscriptions whose query matches. The head follows.
  bind::RawLog Add(uint64_t block, eth::Address address, std::vector<eth::Hash> topics, eth::Bytes data = {}) {
    std::vector<std::pair<rt::Chan<bind::RawLog>, std::shared_ptr<FakeLogSub>>> targets;
    bind::RawLog log;
    {
      std::lock_guard lock(mu_);
      uint32_t index = 0;
      for (const auto& l : logs_) index += l.blockNumber == block ? 1 : 0;
      log.address = address;
      log.topics = std::move(topics);
      log.data = std::move(data);
      log.blockNumber = block;
      log.txIndex = index;
      log.index = index;
      log.txHash = TxHashOf(static_cast<uint8_t>(logs_.size() + 1));
      logs_.push_back(log);
      if (block > head_) head_ = block;
      for (auto& live : live_) {
        if (!live.sub->Ended() && Matches(live.query, log)) targets.emplace_back(live.sink, live.sub);
      }
    }
    for (auto& [sink, sub] : targets) {
      (void)rt::Select(rt::Context::Background(), rt::SendCase(sink, log), sub->EndedSignal().Fired());
    }
    cv_.notify_all();
    return log;
  }
  bind::RawLog Accepted(uint64_t block, const eth::Hash& txId) {
    return Add(block, MainAt(), {EventID("TransactionAccepted"), txId});
  }
  void SetHead(uint64_t head) {
    std::lock_guard lock(mu_);
    head_ = head;
  }
  // Every later head read answers these, in turn (then the plain head again).
  void ScriptHeads(std::vector<rt::Result<uint64_t>> heads) {
    std::lock_guard lock(mu_);
    scriptedHeads_ = std::move(heads);
  }

  // ---- faults ----
  std::function<rt::Error(const bind::FilterQuery&)> failFilter;     // a past-log query fails
  // Runs (outside the chain's lock) before each past-log query; an error fails the query.
  std::function<rt::Error(const rt::Context&, const bind::FilterQuery&)> beforeFilter;
  std::function<rt::Error()> failSubscribe;                          // a live subscription cannot open
  std::function<rt::Error()> checkConnection = [] { return rt::Error{}; };
  // Ends the newest live subscription with the error.
  void FailLive(rt::Error e) {
    std::shared_ptr<FakeLogSub> sub;
    {
      std::lock_guard lock(mu_);
      if (!live_.empty()) sub = live_.back().sub;
    }
    if (sub) sub->Fail(std::move(e));
  }

  // ---- what was asked ----
  std::vector<bind::FilterQuery> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<bind::FilterQuery> LiveQueries() const {
    std::lock_guard lock(mu_);
    std::vector<bind::FilterQuery> out;
    for (const auto& l : live_) out.push_back(l.query);
    return out;
  }
  size_t LiveOpen() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : live_) n += l.sub->Ended() ? 0 : 1;
    return n;
  }
  size_t Subscriptions() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  std::vector<uint64_t> HeaderReads() const {
    std::lock_guard lock(mu_);
    return headerReads_;
  }
  std::vector<bind::RawLog> Logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until pred() holds (checked whenever the chain changes, and every 10 ms).
  bool Await(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds{10}) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(waitMu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds{10});
    }
    return true;
  }

  // ---- bind::ContractFilterer ----
  rt::Result<std::vector<bind::RawLog>> FilterLogs(const rt::Context& ctx, const bind::FilterQuery& query) override {
    if (beforeFilter) {
      if (rt::Error e = beforeFilter(ctx, query)) return e;
    }
    std::lock_guard lock(mu_);
    queries_.push_back(query);
    if (failFilter) {
      if (rt::Error e = failFilter(query)) return e;
    }
    std::vector<bind::RawLog> out;
    for (const auto& l : logs_) {
      if (query.fromBlock && l.blockNumber < *query.fromBlock) continue;
      if (query.toBlock && l.blockNumber > *query.toBlock) continue;
      if (Matches(query, l)) out.push_back(l);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.blockNumber < b.blockNumber; });
    return out;
  }
  rt::Result<std::shared_ptr<bind::Subscription>> SubscribeFilterLogs(const rt::Context&, const bind::FilterQuery& query,
                                                                       rt::Chan<bind::RawLog> sink) override {
    std::lock_guard lock(mu_);
    if (failSubscribe) {
      if (rt::Error e = failSubscribe()) return e;
    }
    auto sub = std::make_shared<FakeLogSub>();
    live_.push_back(Live{query, sink, sub});
    cv_.notify_all();
    return std::shared_ptr<bind::Subscription>(sub);
  }

  // ---- SubscriberClient ----
  // Runs (outside the chain's lock) before each head read, with the number of the read (1, 2, ...).
  std::function<void(int)> onHeadRead;
  rt::Result<uint64_t> BlockNumber(const rt::Context&) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = headReads_ + 1;
    }
    if (onHeadRead) onHeadRead(n);
    std::lock_guard lock(mu_);
    ++headReads_;
    if (!scriptedHeads_.empty()) {
      auto r = scriptedHeads_.front();
      scriptedHeads_.erase(scriptedHeads_.begin());
      return r;
    }
    return head_;
  }
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context&, uint64_t block) override {
    std::lock_guard lock(mu_);
    headerReads_.push_back(block);
    ethrpc::Header h;
    h.number = block;
    h.bloom.assign(eth::kLogsBloomSize, 0);
    std::span<uint8_t, eth::kLogsBloomSize> bloom(h.bloom.data(), eth::kLogsBloomSize);
    for (const auto& l : logs_) {
      if (l.blockNumber != block) continue;
      eth::LogsBloomAdd(bloom, l.address.bytes);
      for (const auto& t : l.topics) eth::LogsBloomAdd(bloom, t.bytes);
    }
    for (const auto& a : extraBloom_[block]) eth::LogsBloomAdd(bloom, a.bytes);
    return h;
  }
  rt::Error CheckConnection(const rt::Context&) override {
    {
      std::lock_guard lock(mu_);
      ++checks_;
    }
    cv_.notify_all();
    return checkConnection();
  }
  int Checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // Sets the address in the block's bloom without a log (a bloom that promises a missing log).
  void BloomOnly(uint64_t block, eth::Address a) {
    std::lock_guard lock(mu_);
    extraBloom_[block].push_back(a);
  }

 private:
  struct Live {
    bind::FilterQuery query;
    rt::Chan<bind::RawLog> sink;
    std::shared_ptr<FakeLogSub> sub;
  };
  static bool Matches(const bind::FilterQuery& q, const bind::RawLog& l) {
    if (!q.addresses.empty() && std::find(q.addresses.begin(), q.addresses.end(), l.address) == q.addresses.end()) {
      return false;
    }
    for (size_t i = 0; i < q.topics.size(); ++i) {
      if (q.topics[i].empty()) continue;
      if (i >= l.topics.size()) return false;
      if (std::find(q.topics[i].begin(), q.topics[i].end(), l.topics[i]) == q.topics[i].end()) return false;
    }
    return true;
  }

  mutable std::mutex mu_;
  mutable std::mutex waitMu_;
  mutable std::condition_variable cv_;
  std::vector<bind::RawLog> logs_;
  std::vector<Live> live_;
  std::vector<bind::FilterQuery> queries_;
  std::vector<uint64_t> headerReads_;
  std::map<uint64_t, std::vector<eth::Address>> extraBloom_;
  std::vector<rt::Result<uint64_t>> scriptedHeads_;
  uint64_t head_ = 0;
  int headReads_ = 0;
  int checks_ = 0;
};

}  // namespace tw::contracts::testing
