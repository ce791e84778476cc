/*
 * Answers the provider's reads from lists held in memory. Each override first records its call and
 * block, then either returns the injected failure or serves the scripted data, so refused reads
 * show up in Calls() too. The accepted and finalized methods share the Count and Page helpers and
 * differ only in the list and the word they pass. The mutex guards the recorded calls, the
 * insertion into blocks and the page counter; the scripted fields are read without it and must be
 * set beforehand.
 */
#pragma once

// A scripted contract client for the latest-transaction provider: each recipient's accepted
// and finalized lists, the execution result of each transaction, injected failures, and the
// reads made, in order.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/node/infrastructure/zelkorglue/consensus/provider.hpp"

namespace tw::zelkorconsensus::testing {

// A fixed address, the same on every call, for tests that need just one contract.
inline eth::Address Recipient() {
  eth::Address a;
  a.bytes.fill(0xC0);
  return a;
}

// The number sits in the first byte, where the fake and the tests look it up. The last byte is set
// too, so even Id(0) differs from the all-zero hash that stands for no transaction.
inline eth::Hash Id(uint8_t i) {
  eth::Hash h;
  h.bytes[0] = i;
  h.bytes[31] = 0x5A;
  return h;
}

// A transaction that passes the field tests: an execution hash and majority agreement.
inline ConsensusDataTransactionData Tx(uint8_t i, uint8_t round = 0) {
  ConsensusDataTransactionData t;
  t.TxId = Id(i);
  t.TxExecutionHash.bytes.fill(0xEE);
  t.LastRound.Result = 1;
  t.LastRound.Round = round;
  return t;
}

class FakeContracts final : public Contracts {
 public:
  using List = std::vector<ConsensusDataTransactionData>;

  // Set before the reads start; the lists of any recipient not named in the maps' "of" forms.
  List accepted, finalized;
  // A recipient found here gets its own list, even an empty one, in place of the shared list
  // above.
  std::map<eth::Address, List> acceptedOf, finalizedOf;
  std::set<uint8_t> failingData;       // first id byte: GetAllData fails
  std::map<uint8_t, uint8_t> results;  // first id byte: TxExecutionResult (default 1)
  // Counted over the page reads of both lists together, starting at 0; -1 never matches.
  int failPage = -1;
  bool failCount = false;
  // The distinct blocks seen over all reads, so a single element means every read used the same
  // one.
  std::set<std::optional<uint64_t>> blocks;

  // Returns a copy taken under the lock, so the caller can compare it freely.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  rt::Result<contracts::TransactionData> GetAllData(const rt::Context&, const dbcommon::TxID& txID,
                                                    std::optional<uint64_t> blockNumber,
                                                    const std::vector<types::TxStatus>&) override {
    Record(fmt::format("data {}", txID.bytes[0]), blockNumber);
    if (failingData.contains(txID.bytes[0])) return rt::New("data refused");
    contracts::TransactionData d;
    // An id without an entry counts as a successful run.
    auto it = results.find(txID.bytes[0]);
    d.TxExecutionResult = it == results.end() ? 1 : it->second;
    return d;
  }
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestAcceptedTransactions(
      const rt::Context&, const eth::Address& recipient, const eth::U256& start, const eth::U256& size,
      std::optional<uint64_t> blockNumber) override {
    return Page("accepted", ListOf(acceptedOf, accepted, recipient), start, size, blockNumber);
  }
  rt::Result<eth::U256> GetLatestAcceptedTxCount(const rt::Context&, const eth::Address& recipient,
                                                 std::optional<uint64_t> blockNumber) override {
    return Count("accepted", ListOf(acceptedOf, accepted, recipient), blockNumber);
  }
  rt::Result<std::vector<ConsensusDataTransactionData>> GetLatestFinalizedTransactions(
      const rt::Context&, const eth::Address& recipient, const eth::U256& start, const eth::U256& size,
      std::optional<uint64_t> blockNumber) override {
    return Page("finalized", ListOf(finalizedOf, finalized, recipient), start, size, blockNumber);
  }
  rt::Result<eth::U256> GetLatestFinalizedTxCount(const rt::Context&, const eth::Address& recipient,
                                                  std::optional<uint64_t> blockNumber) override {
    return Count("finalized", ListOf(finalizedOf, finalized, recipient), blockNumber);
  }

 private:
  // Returns a reference into the fake's own fields, valid as long as those lists are not changed.
  static const List& ListOf(const std::map<eth::Address, List>& of, const List& fallback, const eth::Address& r) {
    auto it = of.find(r);
    return it == of.end() ? fallback : it->second;
  }
  void Record(std::string call, std::optional<uint64_t> block) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    blocks.insert(block);
  }
  rt::Result<eth::U256> Count(const char* kind, const List& list, std::optional<uint64_t> block) {
    Record(fmt::format("count {}", kind), block);
    if (failCount) return rt::New("count refused");
    return eth::U256{list.size()};
  }
  rt::Result<std::vector<ConsensusDataTransactionData>> Page(const char* kind, const List& list,
                                                             const eth::U256& start, const eth::U256& size,
                                                             std::optional<uint64_t> block) {
    // The number is taken in its own scope because Record locks the same mutex, which is not
    // recursive; holding it across that call would deadlock.
    int n;
    {
      std::lock_guard lock(mu_);
      n = pages_++;
    }
    Record(fmt::format("page {} {} {}", kind, start.str(), size.str()), block);
    if (n == failPage) return rt::New("page refused");
    auto first = static_cast<size_t>(start), count = static_cast<size_t>(size);
    // A window past the end is refused instead of shortened, so a wrong index calculation shows up
    // as an error. With 12 records, start 2 size 10 passes and start 3 size 10 does not.
    if (first + count > list.size()) return rt::New("page beyond the list");
    return List(list.begin() + static_cast<std::ptrdiff_t>(first),
                list.begin() + static_cast<std::ptrdiff_t>(first + count));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int pages_ = 0;
};

}  // namespace tw::zelkorconsensus::testing
