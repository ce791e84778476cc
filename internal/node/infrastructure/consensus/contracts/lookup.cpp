/*
 * Finds the receipts of successful calls to one contract method, grouped by the account that sent
 * them. A step method such as LookupForCallsCommitVote names an event and a contract method;
 * LookupStep resolves the method in an ABI and builds a hash source that watches for the event.
 * WaitForCalls runs that source and hands the hashes to LookupForCalls, which fetches each
 * transaction, compares its selector and keeps receipts with status 1. Steps that expect a single
 * call then reduce the map to one receipt through CheckSender or CheckSingle, while the vote steps
 * return the map itself.
 */
#include <set>

#include "internal/node/infrastructure/consensus/contracts/family_impl.hpp"
#include "internal/node/infrastructure/consensus/contracts/waiters.hpp"

namespace tw::contracts {

namespace {

// Five attempts have four pauses between them, so a hash that never shows up costs 8 seconds plus
// the time of the calls. Hashes are handled one after another, so three such hashes cost 24
// seconds.
constexpr int kLookupAttempts = 5;
constexpr auto kLookupPause = std::chrono::seconds{2};

// Adapts the zkSync client to the narrow interface the lookup needs, which lets a scripted client
// take its place. It shares ownership of the client and passes calls through without retrying.
class ZkSyncLookupClient final : public CallLookupClient {
 public:
  explicit ZkSyncLookupClient(std::shared_ptr<zksync::ZkSynClient> client) : client_(std::move(client)) {}
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method,
                                      const std::vector<std::string>& params) override {
    return client_->CallContext(ctx, method, params);
  }
  rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const eth::Hash& hash) override {
    return client_->TransactionReceipt(ctx, hash);
  }

 private:
  std::shared_ptr<zksync::ZkSynClient> client_;
};

}  // namespace

std::shared_ptr<CallLookupClient> NewCallLookupClient(std::shared_ptr<zksync::ZkSynClient> client) {
  return std::make_shared<ZkSyncLookupClient>(std::move(client));
}

MethodSelector::MethodSelector(const eth::abi::Method& m) : name_(m.rawName), sig_(m.Sig()), id_(m.selector) {}

// A hash that cannot be used is logged and skipped, so one bad transaction does not spoil the
// rest. The call as a whole fails only if a pause is interrupted or if no hash of a non-empty list
// qualifies. Hashes are not deduplicated: one listed twice adds its receipt twice.
rt::Result<CallReceipts> EventFamily::LookupForCalls(const rt::Context& ctx, const std::vector<eth::Hash>& hashes,
                                                     const MethodSelector& method) {
  CallReceipts out;
  // Nothing asked for is a success with an empty map, in contrast to the error at the end for
  // hashes that all dropped out.
  if (hashes.empty()) return out;
  auto s = GetEventSources();
  // Pauses go through this clock, so a clock set in the sources can replace real waiting.
  const rt::Clock& clock = s.clock ? *s.clock : rt::RealClock();
  const std::string selectorHex = eth::HexEncode(method.Bytes());
  s.logger->Info(ctx, "Looking for contract method calls", "txCount", hashes.size(), "methodName", method.String(),
                 "methodSelector", selectorHex);
  for (const eth::Hash& hash : hashes) {
    const std::string hashHex = hash.Hex();
    std::optional<ethrpc::Transaction> tx;
    rt::Error lastErr;
    for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
      // Parameters are passed as JSON text, hence the quotes around the hash.
      auto raw = s.lookupClient->CallContext(ctx, "eth_getTransactionByHash", {"\"" + hashHex + "\""});
      // Cleared at each attempt so that only the last one decides the final message. After four
      // failures and then a null answer, the hash is reported as not found, not with the error of
      // attempt four.
      lastErr = {};
      if (!raw) {
        // A failed call, a null answer and an undecodable transaction all lead to another attempt;
        // they differ only in what lastErr holds.
        lastErr = raw.error();
      } else if (!ethrpc::IsNull(*raw)) {
        auto decoded = ethrpc::DecodeTransaction(*raw);
        if (decoded) {
          tx = std::move(*decoded);
          break;
        }
        lastErr = decoded.error();
      }
      // Leaves before the pause, since nothing would follow it.
      if (attempt == kLookupAttempts) break;
      s.logger->Warn(ctx, "Transaction not available yet, retrying", "txHash", hashHex, "attempt", attempt, "maxRetries",
                     kLookupAttempts, "error", lastErr);
      // An interrupted pause, for example by a cancelled context, ends the whole lookup and drops
      // the receipts collected for earlier hashes.
      if (rt::Error err = clock.Sleep(ctx, kLookupPause)) return err;
    }
    if (!tx) {
      if (lastErr) {
        s.logger->Warn(ctx, "Failed to get transaction after retries", "txHash", hashHex, "error", lastErr);
      } else {
        s.logger->Warn(ctx, "Transaction not found after retries", "txHash", hashHex);
      }
      continue;
    }
    const auto& input = tx->input;
    // The length is tested first because std::equal reads as many input bytes as the selector has,
    // without a bound of its own. A plain transfer with empty input ends here.
    if (input.size() < 4 || !std::equal(method.Bytes().begin(), method.Bytes().end(), input.begin())) {
      // Limits the logged part to what exists: an input of 2 bytes shows 2, a longer one shows its
      // first 4.
      const size_t n = std::min<size_t>(input.size(), 4);
      s.logger->Warn(ctx, "Transaction does not match method selector", "txHash", hashHex, "expected", selectorHex,
                     "actual", eth::HexEncode(std::span<const uint8_t>(input.data(), n)));
      continue;
    }
    // Asked once, with no retry, unlike the transaction itself.
    auto receipt = s.lookupClient->TransactionReceipt(ctx, hash);
    if (!receipt) {
      s.logger->Warn(ctx, "Failed to get transaction receipt", "txHash", hashHex, "error", receipt.error());
      continue;
    }
    // Status 1 is Ethereum's mark for success; a reverted transaction has 0.
    if (receipt->status != 1) {
      s.logger->Warn(ctx, "Transaction failed", "txHash", hashHex, "blockNumber", receipt->blockNumber, "status",
                     receipt->status);
      continue;
    }
    // A transaction without a sender is filed under the zero address instead of being dropped.
    const eth::Address from = tx->from.value_or(eth::Address{});
    s.logger->Debug(ctx, "Found successful method call", "txHash", hashHex, "blockNumber", receipt->blockNumber, "from",
                    from.Hex(), "method", method.Name());
    out[from].push_back(std::move(*receipt));
  }
  if (out.empty()) return rt::Errorf("no valid {} method calls found in provided transactions", method.String());
  s.logger->Info(ctx, "Collected receipts for contract method calls", "receipts", out.size(), "methodName",
                 method.String());
  return out;
}

// Blocks for as long as the source does. If the source fails, its error is returned and no
// transaction is fetched.
rt::Result<CallReceipts> EventFamily::WaitForCalls(const rt::Context& ctx, const HashSource& source,
                                                   const MethodSelector& method) {
  auto hashes = source(ctx);
  if (!hashes) return hashes.error();
  return LookupForCalls(ctx, *hashes, method);
}

namespace {

// kFirst ends with the first event. The other two go on until the wanted number is reached and
// differ only in the parallel flag passed to the watch.
enum class Collect { kFirst, kParallel, kOneByOne };
enum class Check { kSender, kSingle, kMap };

// The hash source of one step: the hashes of the chain transactions that emitted the step's
// events for the transaction. Each event counts once (by its log's identity), also when a
// fresh subscriber replays it.
template <class T>
HashSource EventHashes(const EventSources& s, const TxID& txID, uint64_t fromBlock, std::optional<uint64_t> toBlock,
                       Collect collect, int64_t amount, std::string foundMessage) {
  return [s, txID, fromBlock, toBlock, collect, amount, foundMessage](const rt::Context& ctx)
             -> rt::Result<std::vector<eth::Hash>> {
    using Traits = EventTraits<T>;
    // With amount 3, the third distinct event closes stop. Zero or a negative amount gives 0, and
    // then the first event already closes it.
    const size_t wanted = amount > 0 ? static_cast<size_t>(amount) : 0;
    // Guards hashes and counted, which the handler changes and which kParallel may touch from
    // several threads. All this state is created anew on each run of the source, so separate runs
    // count independently.
    std::mutex mu;
    std::vector<eth::Hash> hashes;
    std::set<eventKey> counted;
    Signal stop;
    SubscriberFactory<T> factory = familydetail::FactoryOf<T>(s, txID, fromBlock, toBlock);
    ProcessEventFunc<T> handle = [&](const rt::Context& c, const EventPtr<T>& ev) {
      const bind::RawLog& raw = ev->Raw;
      std::lock_guard lock(mu);
      // The key is block number, transaction index and log index, not the transaction hash: two
      // events of one transaction at log indexes 3 and 4 both count, while a replay of index 3 is
      // dropped. An empty error tells the watch that the event was handled.
      if (!counted.insert(eventKey{raw.blockNumber, raw.txIndex, raw.index}).second) return rt::Error{};
      hashes.push_back(raw.txHash);
      s.logger->Debug(c, foundMessage, "blockNumber", raw.blockNumber, "txHash", raw.txHash.Hex(), "index", raw.index);
      if (collect != Collect::kFirst && hashes.size() >= wanted) stop.Close();
      return rt::Error{};
    };
    // For kFirst the handler never closes stop; the watch ends by itself because continuous is
    // false.
    const bool continuous = collect != Collect::kFirst;
    auto [event, err] = watchEventsWithRetry<T>(ctx, s.logger, Traits::kWatcher, factory, handle,
                                                collect == Collect::kParallel, continuous, nullptr, stop, std::nullopt);
    if (err) return rt::Wrap(std::string(Traits::kPhrase), err);
    // The list is copied into the result while the lock is still held, since locals are destroyed
    // only after the return value is built.
    std::lock_guard lock(mu);
    return hashes;
  };
}

// T selects the event to watch, methodName the call that should have emitted it, and walletAbi the
// ABI in which that method is looked up.
template <class T>
rt::Result<CallReceipts> LookupStep(EventFamily& family, const rt::Context& ctx, const TxID& txID, uint64_t fromBlock,
                                    std::optional<uint64_t> toBlock, std::string_view methodName, bool walletAbi,
                                    Collect collect, int64_t amount, std::string foundMessage) {
  auto s = family.GetEventSources();
  const auto& abi = walletAbi ? s.walletAbi : s.mainAbi;
  // Resolved before the watch starts, so a wrong name fails at once and not after waiting for
  // events. An ABI that was never set gives the same error as a method it lacks.
  const eth::abi::Method* m = abi ? abi->FindMethod(methodName) : nullptr;
  if (!m) {
    return rt::Errorf("method {} not found in {} ABI", methodName, walletAbi ? "ValidatorWallet" : "ConsensusMain");
  }
  MethodSelector method(*m);
  return family.WaitForCalls(ctx, EventHashes<T>(s, txID, fromBlock, toBlock, collect, amount, std::move(foundMessage)),
                             method);
}

// Demands one sender with exactly one receipt and, if callerAddress is not zero, that this sender
// is the one expected. The zero address accepts whoever sent it.
rt::Result<ethrpc::Receipt> CheckSender(rt::Result<CallReceipts> found, std::string_view methodName,
                                        const eth::Address& callerAddress) {
  if (!found) return found.error();
  if (found->size() != 1) {
    return rt::Errorf("expected exactly one caller for {}, found {} callers", methodName, found->size());
  }
  // Valid only after the size check above, as begin() of an empty map must not be dereferenced.
  // The references point into found, which this function owns.
  const auto& [sender, receipts] = *found->begin();
  if (receipts.size() != 1) {
    return rt::Errorf("expected exactly one successful {} call from address {}, found {}", methodName, sender.Hex(),
                      receipts.size());
  }
  if (!callerAddress.IsZero() && callerAddress != sender) {
    return rt::Errorf("expected {} call from address {}, but found call from {}", methodName, callerAddress.Hex(),
                      sender.Hex());
  }
  return receipts.front();
}

// For steps where the sender is not compared with anything. front() has an element because
// LookupForCalls creates a map entry only while adding a receipt to it.
rt::Result<ethrpc::Receipt> CheckSingle(rt::Result<CallReceipts> found, std::string_view methodName) {
  if (!found) return found.error();
  if (found->size() != 1) {
    return rt::Errorf("expected exactly one successful {} call, found {} callers", methodName, found->size());
  }
  return found->begin()->second.front();
}

}  // namespace

using namespace consensusmain;

// callerAddress is matched against the account that sent the transaction, not against a contract
// it called.
rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsActivateTransaction(const rt::Context& ctx, const TxID& txID,
                                                                           const eth::Address& callerAddress,
                                                                           uint64_t fromBlock, Block toBlock) {
  return CheckSender(LookupStep<ConsensusMainTransactionActivated>(*this, ctx, txID, fromBlock, toBlock,
                                                                  "activateTransaction", true, Collect::kFirst, 1,
                                                                  "Found TransactionActivated event"),
                     "activateTransaction", callerAddress);
}

rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsProposeReceipt(const rt::Context& ctx, const TxID& txID,
                                                                      const eth::Address& callerAddress,
                                                                      uint64_t fromBlock, Block toBlock) {
  return CheckSender(LookupStep<ConsensusMainTransactionReceiptProposed>(*this, ctx, txID, fromBlock, toBlock,
                                                                        "proposeReceipt", true, Collect::kFirst, 1,
                                                                        "Found TransactionReceiptProposed event"),
                     "proposeReceipt", callerAddress);
}

rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsLeaderRevealVote(const rt::Context& ctx, const TxID& txID,
                                                                        const eth::Address& callerAddress,
                                                                        uint64_t fromBlock, Block toBlock) {
  return CheckSender(LookupStep<ConsensusMainTransactionLeaderRevealed>(*this, ctx, txID, fromBlock, toBlock,
                                                                       "leaderRevealVote", true, Collect::kFirst, 1,
                                                                       "Found TransactionLeaderRevealed event"),
                     "leaderRevealVote", callerAddress);
}

// amount counts events, not senders. Transactions that fail the selector or status check are
// dropped later, so the map can hold fewer receipts than amount, and callers have to compare the
// numbers themselves.
rt::Result<CallReceipts> EventFamily::LookupForCallsCommitVote(const rt::Context& ctx, const TxID& txID, int64_t amount,
                                                               uint64_t fromBlock, Block toBlock) {
  return LookupStep<ConsensusMainVoteCommitted>(*this, ctx, txID, fromBlock, toBlock, "commitVote", true,
                                                Collect::kParallel, amount, "Found VoteCommitted event");
}

// Collects like the commit step, but with the parallel flag off.
rt::Result<CallReceipts> EventFamily::LookupForCallsRevealVote(const rt::Context& ctx, const TxID& txID, int64_t amount,
                                                               uint64_t fromBlock, Block toBlock) {
  return LookupStep<ConsensusMainVoteRevealed>(*this, ctx, txID, fromBlock, toBlock, "revealVote", true,
                                               Collect::kOneByOne, amount, "Found VoteRevealed event");
}

// The selector comes from the main contract's ABI here, as in the two steps below, so the
// transaction must call that method directly. An event emitted under another selector is skipped,
// and the step ends with the "no valid" error.
rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsLeaderIdleness(const rt::Context& ctx, const TxID& txID,
                                                                      uint64_t fromBlock, Block toBlock) {
  return CheckSingle(LookupStep<ConsensusMainLeaderIdlenessProcessed>(*this, ctx, txID, fromBlock, toBlock,
                                                                     "leaderIdleness", false, Collect::kFirst, 1,
                                                                     "Found LeaderIdlenessProcessed event"),
                     "leaderIdleness");
}

rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsProcessIdleness(const rt::Context& ctx, const TxID& txID,
                                                                       uint64_t fromBlock, Block toBlock) {
  return CheckSingle(LookupStep<ConsensusMainProcessIdlenessAccepted>(*this, ctx, txID, fromBlock, toBlock,
                                                                     "processIdleness", false, Collect::kFirst, 1,
                                                                     "Found ProcessIdlenessAccepted event"),
                     "processIdleness");
}

rt::Result<ethrpc::Receipt> EventFamily::LookupForCallsFinalizeTransaction(const rt::Context& ctx, const TxID& txID,
                                                                           uint64_t fromBlock, Block toBlock) {
  return CheckSingle(LookupStep<ConsensusMainTransactionFinalized>(*this, ctx, txID, fromBlock, toBlock,
                                                                  "finalizeTransaction", false, Collect::kFirst, 1,
                                                                  "Found TransactionFinalized event"),
                     "finalizeTransaction");
}

}  // namespace tw::contracts
