// Bloom-checked log filtering: empty blocks near the head are checked against their header
// bloom and queried again until their logs come or the head has moved far enough past them.

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"
#include "internal/node/infrastructure/consensus/contracts/filterer.hpp"
#include "internal/platform/eth/bloom.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;

// The comparison is strict: with the head at 5,000, an empty block 3,999 is accepted as it stands,
// while block 4,000 (5,000 is not greater than 4,000 + 1,000) is still re-checked.
constexpr uint64_t kProximityGate = 1000;
constexpr unsigned kFastAttempts = 10;
constexpr auto kFastDelay = 500ms;
constexpr auto kSlowFirstWait = 60s;
constexpr auto kSlowMaxWait = 600s;
constexpr int kParallelRechecks = 10;
constexpr size_t kHeadersPerBatch = 100;

// Marks a query that succeeded but returned no logs. It is the one error the fast retry repeats
// on, and Run tells it apart from real failures to decide on the slow path.
const rt::Sentinel ErrBloomStillEmpty{"bloom retry: block still empty"};

// Atomic because up to kParallelRechecks checks update these at once. A check that entered the
// slow path and was cut short by a failed sleep counts as neither resolved nor accepted, so the
// last two need not add up to the first.
std::atomic<uint64_t> bloomMismatchEnteredSlowRetry{0};
std::atomic<uint64_t> bloomMismatchSlowRetries{0};
std::atomic<uint64_t> bloomMismatchResolvedByLogs{0};
std::atomic<uint64_t> bloomMismatchAccepted{0};

// Go's duration text for whole seconds and minutes (1m0s, 10m0s, 30s).
std::string DurationText(rt::Duration d) {
  // Fractions of a second are cut off. 90 s gives 1m30s and 3,725 s gives 1h2m5s.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

// The maximum delay equals the base delay, so the pauses cannot grow past 500 ms.
rt::Context FastRetry(const rt::Context& ctx, const std::shared_ptr<const rt::Clock>& clock) {
  return retry::WithRetryOptions(ctx, {retry::Attempts(kFastAttempts), retry::Delay(kFastDelay),
                                       retry::MaxDelay(kFastDelay), retry::WithClock(clock)});
}

// An empty answer for a block this far behind the head is trusted without a re-check.
bool TrustedEmpty(uint64_t head, uint64_t block) { return head != 0 && head > block + kProximityGate; }

// True for a sequence of no bytes as well, so the caller has to check the length itself.
bool AllZero(const eth::Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Holds references to the caller's lists and must not outlive them.
struct Query {
  const std::vector<eth::Address>& addresses;
  const std::vector<eth::Hash>& ids;
  // A log the caller asked for: one of the addresses and, when ids are given, one of them first.
  bool Wanted(const ethrpc::Log& log) const {
    if (std::find(addresses.begin(), addresses.end(), log.address) == addresses.end()) return false;
    if (ids.empty()) return true;
    // Event ids are compared with the first topic only. A log without topics cannot match once ids
    // are given.
    return !log.topics.empty() && std::find(ids.begin(), ids.end(), log.topics[0]) != ids.end();
  }
  // The block's header rules out every log asked for: its bloom is empty or lacks their bits.
  bool RuledOutBy(const ethrpc::Header& header) const {
    const eth::Bytes& bloom = header.bloom;
    // The length test keeps a bloom of zero bytes, for which AllZero is true, out of this
    // shortcut; bloomMatchesQuery decides that case.
    if (bloom.size() == eth::kLogsBloomSize && AllZero(bloom)) return true;
    return !bloomMatchesQuery(bloom, addresses, ids);
  }
};

// Re-checks single blocks for one FilterLogsWithBloomCheck call. One instance is shared by the
// parallel tasks, so Run keeps its state in locals and changes no member. The members are
// references to the caller's objects, which must live until the tasks have ended.
class BlockCheck {
 public:
  BlockCheck(const Query& q, const RangeFilter& filter, const RangeFilter& addressOnly, const RangeFilter& blockWide,
             const HeaderLookup& headers, const BloomCheckEnv& env)
      : q_(q), filter_(filter), addressOnly_(addressOnly), blockWide_(blockWide), headers_(headers), env_(env) {}

  rt::Result<std::vector<ethrpc::Log>> Run(const rt::Context& ctx, uint64_t block) const {
    // The head is read again here because it may have moved on since the block was listed or while
    // the task waited for its turn.
    if (TrustedEmpty(env_.headBlockNumber->Get(), block)) return std::vector<ethrpc::Log>{};

    // Filled only by a successful lookup; the error return after the retry is what makes the later
    // dereference valid.
    std::optional<ethrpc::Header> header;
    rt::Error fetchErr = retry::Do(FastRetry(ctx, env_.clock), [&]() -> rt::Error {
      auto h = headers_(ctx, block);
      if (!h) return h.error();
      header = std::move(*h);
      return {};
    });
    // An unread header fails the check, since returning an empty list would claim that the block
    // has no matching logs.
    if (fetchErr) return rt::Wrapf(fetchErr, "fetch header for block {}", block);
    if (q_.RuledOutBy(*header)) return std::vector<ethrpc::Log>{};

    bool askBlockWide = true;
    // Three outcomes. Logs from the address show that the node serves this block: if none is
    // wanted, the bits came from separate logs and empty is final, otherwise the filter is retried
    // below. No logs leads to the block-wide query. An error proves nothing and goes straight to
    // the retry.
    if (addressOnly_) {
      auto own = addressOnly_(ctx, block, block);
      if (own && !own->empty()) {
        askBlockWide = false;
        if (std::none_of(own->begin(), own->end(), [&](const ethrpc::Log& l) { return q_.Wanted(l); })) {
          env_.logger->Debug(ctx, "Compound bloom false positive: address has non-matching events in this block", "block",
                             block, "addrOnlyLogCount", own->size());
          return std::vector<ethrpc::Log>{};
        }
      } else if (!own) {
        askBlockWide = false;
      }
    }
    if (askBlockWide && blockWide_) {
      // The bloom's bits may come from other contracts' logs: look at the whole block once.
      auto all = blockWide_(ctx, block, block);
      // A block that returns logs is being served by the node, so its wanted logs, even none, are
      // the final answer. An error or an empty block leaves the question open and falls through to
      // the retry.
      if (all && !all->empty()) {
        std::vector<ethrpc::Log> wanted;
        std::copy_if(all->begin(), all->end(), std::back_inserter(wanted), [&](const ethrpc::Log& l) { return q_.Wanted(l); });
        if (wanted.empty()) {
          env_.logger->Debug(ctx, "Bloom false positive: block has logs of other contracts only", "block", block,
                             "blockLogCount", all->size());
        }
        return wanted;
      }
    }

    env_.logger->Warn(ctx, "Bloom indicates events should exist but FilterLogs returned empty, retrying", "block", block);
    std::vector<ethrpc::Log> got;
    rt::Context fast = retry::WithRetryOptions(
        FastRetry(ctx, env_.clock), {retry::OnRetry([&](unsigned n, const rt::Error&) {
          env_.logger->Debug(ctx, "Bloom retry: block still empty, retrying", "block", block, "attempt", n + 1);
        })});
    rt::Error err = retry::Do(fast, [&]() -> rt::Error {
      // The query gets ctx and not fast, because a filter from NewFilterLogsFn takes its retry
      // settings from its context and would otherwise inherit the short ones meant for this loop.
      auto r = filter_(ctx, block, block);
      // A failed query ends the loop at once; only an empty answer is worth repeating here.
      if (!r) return retry::Unrecoverable(rt::Wrapf(r.error(), "retry filter for block {}", block));
      if (r->empty()) return ErrBloomStillEmpty;
      got = std::move(*r);
      return {};
    });
    if (!err) return got;
    // Checked before the sentinel: a cancelled context may leave "still empty" as the last error,
    // and that must not start the slow path.
    if (ctx.Done()) return ctx.Err();
    if (rt::Is(err, ErrBloomStillEmpty)) return SlowRetry(ctx, block);
    return rt::Wrapf(err, "bloom retry for block {}", block);
  }

 private:
  // The gate's head: the engine's, or while it has seen none, the chain's latest.
  uint64_t GateHead(const rt::Context& ctx) const {
    if (uint64_t head = env_.headBlockNumber->Get(); head != 0) return head;
    auto latest = headers_(ctx, std::nullopt);
    // A failed lookup or a header without a number gives 0, which stays inside the gate. An
    // unknown head therefore never leads to an empty result being accepted.
    return latest && latest->number ? *latest->number : 0;
  }

  // Ends in three ways: logs arrive, the head passes the gate, or the sleep fails. The gate is
  // tested before the first wait, so a head that moved on during the fast retry ends it with no
  // slow attempt.
  rt::Result<std::vector<ethrpc::Log>> SlowRetry(const rt::Context& ctx, uint64_t block) const {
    ++bloomMismatchEnteredSlowRetry;
    uint64_t attempt = 1;
    rt::Duration wait = kSlowFirstWait;
    uint64_t head = GateHead(ctx);
    for (; head <= block + kProximityGate; head = GateHead(ctx)) {
      ++bloomMismatchSlowRetries;
      env_.logger->Warn(ctx, "Bloom mismatch persisting after fast retry; sleeping before next attempt", "block", block,
                        "attempt", attempt, "nextRetryIn", DurationText(wait));
      // This is where a cancelled wait leaves the loop, handing the error to the caller.
      if (rt::Error err = env_.clock->Sleep(ctx, wait)) return err;
      auto r = filter_(ctx, block, block);
      // Unlike in the fast retry, a failed query is only logged and counts as one more attempt, so
      // a passing node failure does not end a long wait.
      if (!r) {
        env_.logger->Warn(ctx, "Bloom slow retry: FilterLogs returned error; will retry", "block", block, "attempt",
                          attempt, "error", r.error());
      } else if (!r->empty()) {
        env_.logger->Info(ctx, "Bloom mismatch self-resolved: logs returned after slow retry", "block", block, "attempts",
                          attempt, "logCount", r->size());
        ++bloomMismatchResolvedByLogs;
        return std::move(*r);
      }
      ++attempt;
      // The waits run 60, 120, 240, 480 and then 600 s, where they stay.
      wait = std::min<rt::Duration>(wait * 2, kSlowMaxWait);
    }
    // attempt is already the number of the next try, hence the minus one.
    env_.logger->Info(ctx, "Bloom mismatch accepted: head moved past proximity gate; trusting empty result", "block", block,
                      "attempts", attempt - 1, "headBlockNumber", head);
    ++bloomMismatchAccepted;
    return std::vector<ethrpc::Log>{};
  }

  const Query& q_;
  const RangeFilter& filter_;
  const RangeFilter& addressOnly_;
  const RangeFilter& blockWide_;
  const HeaderLookup& headers_;
  const BloomCheckEnv& env_;
};

}  // namespace

// The returned function owns copies of the conditions and shares the client and clock, so it can
// outlive this call.
RangeFilter NewFilterLogsFn(std::vector<eth::Address> addresses, std::vector<std::vector<eth::Hash>> topics,
                            std::shared_ptr<zksync::ZkSynClient> client, std::shared_ptr<const rt::Clock> clock) {
  return [addresses = std::move(addresses), topics = std::move(topics), client = std::move(client),
          clock = std::move(clock)](const rt::Context& ctx, uint64_t from, uint64_t to) -> rt::Result<std::vector<ethrpc::Log>> {
    const ethrpc::FilterQuery q{.blockHash = std::nullopt, .fromBlock = ethrpc::BigInt(from), .toBlock = ethrpc::BigInt(to),
                                .addresses = addresses, .topics = topics};
    std::vector<ethrpc::Log> logs;
    rt::Error err = retry::Do(retry::WithRetryOptions(ctx, {retry::WithClock(clock)}), [&]() -> rt::Error {
      auto r = client->FilterLogs(ctx, q);
      if (!r) return r.error();
      logs = std::move(*r);
      return {};
    });
    if (err) return err;
    return logs;
  };
}

HeaderLookup ChainHeaderLookup(std::shared_ptr<zksync::ZkSynClient> client) {
  return [client = std::move(client)](const rt::Context& ctx, std::optional<uint64_t> block) {
    return client->HeaderByNumber(ctx, block ? ethrpc::BlockNumber(ethrpc::BigInt(*block)) : std::nullopt);
  };
}

// Returns an empty function when the client lacks the batch role; FilterLogsWithBloomCheck tests
// for that before calling it.
HeadersRead ChainHeadersRead(std::shared_ptr<zksync::ZkSynClient> client) {
  // The chain client's batch calls are those of its relay role.
  auto rpc = std::dynamic_pointer_cast<zksync::RPCClient>(client);
  if (!rpc) return nullptr;
  return [rpc = std::move(rpc)](const rt::Context& ctx,
                                const std::vector<uint64_t>& blocks) -> rt::Result<std::map<uint64_t, ethrpc::Header>> {
    std::map<uint64_t, ethrpc::Header> out;
    // 250 blocks go out as batches of 100, 100 and 50.
    for (size_t from = 0; from < blocks.size(); from += kHeadersPerBatch) {
      std::vector<ethrpc::BatchElem> batch;
      for (size_t i = from; i < std::min(blocks.size(), from + kHeadersPerBatch); ++i) {
        // The parameters are JSON text, so the block number carries its own quotes: block 255 is
        // sent as "0xff". The false asks for transaction hashes in place of full transactions.
        batch.push_back({.method = "eth_getBlockByNumber",
                         .params = {fmt::format("\"0x{:x}\"", blocks[i]), "false"},
                         .result = {},
                         .error = {}});
      }
      // One failed batch discards the headers already read; the caller then falls back to single
      // lookups.
      TW_RETURN_IF_ERROR(rpc->BatchCallContext(ctx, batch));
      for (const auto& e : batch) {
        // A failed or undecodable element is left out, not reported. Headers are keyed by their
        // own number, so gaps do not shift the others.
        if (e.error) continue;
        auto h = ethrpc::DecodeHeader(e.result);
        if (h && h->number) out.emplace(*h->number, std::move(*h));
      }
    }
    return out;
  };
}

HeaderLookup WithPrefetchedHeaders(std::map<uint64_t, ethrpc::Header> headers, HeaderLookup lookup) {
  return [headers = std::move(headers), lookup = std::move(lookup)](const rt::Context& ctx,
                                                                    std::optional<uint64_t> block) -> rt::Result<ethrpc::Header> {
    // A request for the latest header goes to the lookup, as the held ones cannot tell which is
    // newest.
    if (block) {
      if (auto it = headers.find(*block); it != headers.end()) return it->second;
    }
    return lookup(ctx, block);
  };
}

BloomMismatchStats GetBloomMismatchStats() {
  // The counters are loaded one by one, so the figures may differ by updates made in between.
  return BloomMismatchStats{.EnteredSlowRetry = bloomMismatchEnteredSlowRetry.load(),
                            .SlowRetryAttempts = bloomMismatchSlowRetries.load(),
                            .ResolvedByLogs = bloomMismatchResolvedByLogs.load(),
                            .Accepted = bloomMismatchAccepted.load()};
}

rt::Result<std::vector<ethrpc::Log>> FilterLogsWithBloomCheck(const rt::Context& ctx, uint64_t start, uint64_t end,
                                                              const std::vector<eth::Address>& addresses,
                                                              const std::vector<eth::Hash>& ids, const RangeFilter& filter,
                                                              const RangeFilter& addressOnly, const RangeFilter& blockWide,
                                                              const HeaderLookup& headers, const BloomCheckEnv& env) {
  auto logs = filter(ctx, start, end);
  if (!logs) return logs.error();
  // The map is ordered by block number, which later gives chain order without a sort; within a
  // block the filter's order is kept.
  std::map<uint64_t, std::vector<ethrpc::Log>> byBlock;
  for (const auto& l : *logs) byBlock[l.blockNumber].push_back(l);
  // Only the empty blocks near the head get a re-check task: a sync far behind the head
  // starts none.
  const uint64_t head = env.headBlockNumber->Get();
  std::vector<uint64_t> empty;
  for (uint64_t b = start; b <= end; ++b) {
    if (!byBlock.contains(b) && !TrustedEmpty(head, b)) empty.push_back(b);
    if (b == end) break;  // end may be the largest block number
  }
  if (empty.empty()) return logs;

  // One read of all their headers in place of one round trip each; a failed read leaves each
  // check to read its own. A block whose header rules out the query is settled here: a task per
  // block (a thread each) cost more than the header read for a run of empty blocks.
  const Query q{addresses, ids};
  HeaderLookup checkHeaders = headers;
  // For a single block a batch would save no round trip.
  if (env.headersRead && empty.size() > 1) {
    if (auto read = env.headersRead(ctx, empty)) {
      // Blocks missing from the answer stay in the list and fetch their header in their own check.
      std::erase_if(empty, [&](uint64_t b) {
        auto it = read->find(b);
        return it != read->end() && q.RuledOutBy(it->second);
      });
      if (empty.empty()) return logs;
      checkHeaders = WithPrefetchedHeaders(std::move(*read), headers);
    }
  }
  const BlockCheck check(q, filter, addressOnly, blockWide, checkHeaders, env);
  // One slot per block, sized before the tasks start: each task writes only its own slot, so no
  // lock is needed. The list of empty blocks must not change from here on.
  std::vector<std::vector<ethrpc::Log>> found(empty.size());
  auto group = threads::NewGroup(ctx);
  group.Limit(kParallelRechecks);
  for (size_t i = 0; i < empty.size(); ++i) {
    // i is captured by value because the loop moves on while the task runs.
    group.Go([&, i](const rt::Context& g) -> rt::Error {
      auto r = check.Run(g, empty[i]);
      if (!r) return r.error();
      found[i] = std::move(*r);
      return {};
    });
  }
  // One failed check fails the whole call, even if logs were found, so a caller does not take a
  // partial result for a complete one.
  if (rt::Error err = group.Wait()) return err;
  bool any = false;
  for (size_t i = 0; i < empty.size(); ++i) {
    if (found[i].empty()) continue;
    any = true;
    // The block had no entry before, so nothing is overwritten.
    byBlock[empty[i]] = std::move(found[i]);
  }
  if (!any) return logs;
  std::vector<ethrpc::Log> out;
  // With first logs in blocks 10 and 12 and late ones in 11, the output runs 10, 11, 12. Logs the
  // filter returned from outside the range are dropped here.
  for (auto& [block, list] : byBlock) {
    if (block < start || block > end) continue;
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return out;
}

}  // namespace tw::contracts
