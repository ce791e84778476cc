// The sync batch producer: sync targets in, per-block batches of accepted, finalized and
// successfully appealed transactions out, strictly in block order, with up to ten chunks of at
// most 201 blocks read at once. Also the multi-event filter and the acceptance-block search.

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::contracts {
namespace {

using consensusmain::ConsensusMainTransactionAccepted;
using consensusmain::ConsensusMainTransactionActivated;
using consensusmain::ConsensusMainTransactionFinalized;
using consensusmain::ConsensusMainVoteRevealed;

constexpr uint64_t kChunkSpan = 200;  // a chunk holds at most 201 blocks
// Limits the chunks running together in one FilterTransactionSync. They read in parallel but
// deliver one after another.
constexpr int kChunksInFlight = 10;
// Preloads beyond this number are skipped, not queued, so a busy sync never waits for them.
constexpr int kPreloadSlots = 5;
// The transaction reads of one range in flight at a time; taken in block order, so that the
// range's first batches are complete first.
constexpr size_t kLoadsInFlight = 16;
// Both ends of a filter range are included, so one step of the acceptance search covers up to 2001
// blocks.
constexpr uint64_t kAcceptanceWindow = 2000;

std::string TypeName(const std::any& v) {
  int status = 0;
  // With a null buffer the function allocates the result with malloc, so it must be released with
  // std::free. On failure it returns null, which free accepts, and the mangled name is used
  // instead.
  char* demangled = abi::__cxa_demangle(v.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : v.type().name();
  std::free(demangled);
  return name;
}

// The ids of `votes` that are also in `activated`, in the order of `votes`, each once.
std::vector<TxID> Intersection(const std::vector<TxID>& votes, const std::vector<TxID>& activated) {
  if (votes.empty() || activated.empty()) return {};
  std::set<TxID> in(activated.begin(), activated.end());
  std::set<TxID> kept;
  std::vector<TxID> out;
  for (const auto& id : votes) {
    // The insert fails for an id already kept, which removes repeats: votes A, B, A against
    // activated A give just A.
    if (in.contains(id) && kept.insert(id).second) out.push_back(id);
  }
  return out;
}

TxID IdOf(const eth::Hash& h) {
  TxID id;
  id.bytes = h.bytes;
  return id;
}

// Describes one consensus-main event for FilterMultipleEvents. The parser turns the log into its
// raw form, decodes it and stores the result in a std::any as exactly Record; the receiver's
// any_cast must name that same type or it will not match.
template <class Record, class Parse>
EventQuery MainQuery(std::string name, const eth::Address& address, Parse parse) {
  const auto* event = Contracts::MainABI()->FindEvent(name);
  return EventQuery{.name = name, .id = event ? event->id : eth::Hash{}, .address = address,
                    .parser = [parse](const ethrpc::Log& log) -> rt::Result<std::any> {
                      auto raw = zksync::ToRawLog(log);
                      if (!raw) return raw.error();
                      rt::Result<Record> r = parse(*raw);
                      if (!r) return r.error();
                      return std::any(std::move(*r));
                    }};
}

}  // namespace

// Drops batches with nothing in them but keeps the last one even if empty, so the consumer still
// learns how far the range was read. Blocks 5 to 8 with events only in 6 come out as 6 and 8.
// Order is kept, and empty input gives empty output.
std::vector<SyncBatch> CompressBatches(std::vector<SyncBatch> batches) {
  std::vector<SyncBatch> out;
  for (size_t i = 0; i < batches.size(); ++i) {
    auto& b = batches[i];
    const bool last = i + 1 == batches.size();
    if (last || !b.AcceptedTxDatas.empty() || !b.FinalizedTxIDs.empty() || !b.SuccessfulAppealsTxIDs.empty()) {
      out.push_back(std::move(b));
    }
  }
  return out;
}

rt::Result<std::vector<ethrpc::Log>> Contracts::FilterLogsWithBloomCheck(
    const rt::Context& ctx, uint64_t start, uint64_t end, const std::vector<eth::Address>& addresses,
    const std::vector<eth::Hash>& ids, const RangeFilter& filter, const RangeFilter& addressOnly,
    const RangeFilter& blockWide, const HeaderLookup& headers) {
  // The namespace is spelt out because the member has the same name and would hide the free
  // function. The block number is passed by address, so the check works on the client's shared
  // value rather than a copy.
  return contracts::FilterLogsWithBloomCheck(ctx, start, end, addresses, ids, filter, addressOnly, blockWide, headers,
                                             BloomCheckEnv{&heads_->blockNumber, clock_, logger_, ChainHeadersRead(client_)});
}

rt::Error Contracts::FilterMultipleEvents(const rt::Context& ctx, uint64_t start, uint64_t end, rt::Chan<std::any> queue,
                                          const std::optional<ethrpc::Header>& header,
                                          const std::vector<EventQuery>& queries) {
  const rt::Context lctx = logging::AddFields(ctx, "from", start, "to", end);
  const auto began = clock_->Now();
  std::vector<eth::Hash> ids;
  std::vector<eth::Address> addresses;
  for (const auto& q : queries) {
    ids.push_back(q.id);
    // Several queries usually share a contract, so each address goes into the filter once.
    if (std::find(addresses.begin(), addresses.end(), q.address) == addresses.end()) addresses.push_back(q.address);
  }
  HeaderLookup headers = ChainHeaderLookup(client_);
  // Saves reading a header the caller already has; other blocks still go to the chain.
  if (header && header->number) headers = WithPrefetchedHeaders({{*header->number, *header}}, std::move(headers));
  // Three filters over the same range, from narrow to wide: these addresses with any of these ids
  // as the first topic, these addresses with any topic, and no restriction at all. The bloom check
  // takes all three.
  const RangeFilter filter = NewFilterLogsFn(addresses, {ids}, client_, clock_);
  const RangeFilter addressOnly = NewFilterLogsFn(addresses, {}, client_, clock_);
  const RangeFilter blockWide = NewFilterLogsFn({}, {}, client_, clock_);
  auto logs = FilterLogsWithBloomCheck(lctx, start, end, addresses, ids, filter, addressOnly, blockWide, headers);
  if (!logs) return rt::Wrap("filter events", logs.error());
  logger_->Debug(lctx, "Filtered events", "eventCount", logs->size(), "duration",
                 std::chrono::duration<double>(clock_->Now() - began).count());
  uint64_t previous = 0;
  for (const auto& log : *logs) {
    // Consumers rely on block order, so a step backwards fails the whole read. Several logs of one
    // block are fine: blocks 7, 7, 9 pass, while 9, 7 does not.
    if (log.blockNumber < previous) {
      return rt::Errorf("block events out of order. Current block: {}, Event block: {}", previous, log.blockNumber);
    }
    previous = log.blockNumber;
    // An anonymous event has no topics, so there is no id to match it by.
    if (log.topics.empty()) continue;
    for (const auto& q : queries) {
      // The log filter accepts any listed address with any listed id, so a log can pair the
      // address of one query with the id of another; both are compared again here.
      if (q.id != log.topics[0] || q.address != log.address) continue;
      auto parsed = q.parser(log);
      if (!parsed) return rt::Wrapf(parsed.error(), "parse event {}", q.name);
      // Waits while the queue is full. If the context has ended, its own error is returned in
      // place of the channel's. The queue is left open, and closing it is up to the caller.
      if (rt::Error err = queue.Send(ctx, std::move(*parsed))) return ctx.Done() ? ctx.Err() : err;
    }
  }
  return {};
}

void Contracts::SpawnPreloadAccepted(const rt::Context& ctx, const std::shared_ptr<TransactionLatestPreloader>& preloader,
                                     const eth::Address& recipient, std::optional<eth::U256> activationBlock,
                                     const TxID& txID) {
  const std::string idHex = eth::HexEncode0x(txID.bytes);
  // Takes a slot first and checks afterwards: fetch_add returns the earlier count, so with five
  // running it returns 5 and the slot is given back at once. Testing before adding would let two
  // threads take the last slot together.
  if (preloadsRunning_.fetch_add(1) >= kPreloadSlots) {
    --preloadsRunning_;
    logger_->Debug(ctx, "Skipping PreloadAccepted: semaphore at capacity", "txID", idHex, "capacity", kPreloadSlots);
    return;
  }
  // Held across both the closed_ check and the start of the job, so the flag cannot be changed
  // under this lock between the two.
  std::lock_guard lock(lifeLock_);
  if (closed_) {
    --preloadsRunning_;
    return;
  }
  background_.Go([this, ctx, preloader, recipient, activationBlock, idHex](const rt::Context&) -> rt::Error {
    // A failed preload is logged and goes no further, since the sync does not depend on it;
    // returning the error would hand it to the background group.
    if (rt::Error err = preloader->PreloadAccepted(ctx, recipient, activationBlock)) {
      logger_->Debug(ctx, "Failed to preload accepted transaction data", "txID", idHex, "error", err);
    }
    // Gives the slot back on success and on failure alike; a path that missed this would lower the
    // capacity for good.
    --preloadsRunning_;
    return {};
  });
}

rt::Error Contracts::CollectEvents(const rt::Context& ctx, uint64_t start, uint64_t end,
                                   const std::optional<ethrpc::Header>& header, const std::vector<EventQuery>& queries,
                                   const std::function<rt::Error(const std::any&)>& onEvent) {
  // Room for one event per block, up to 201: blocks 100 to 150 give 51 places. It is only a
  // buffer, and a range with more events makes the filter wait for the reader.
  rt::Chan<std::any> events(static_cast<size_t>(std::min<uint64_t>(end - start, kChunkSpan) + 1));
  auto [fctx, stopFilter] = rt::WithCancel(ctx);
  auto filterGroup = threads::NewGroup(fctx);
  filterGroup.Go([&, events](const rt::Context& g) -> rt::Error {
    rt::Error err = FilterMultipleEvents(g, start, end, events, header, queries);
    // Closed on failure as well, or the loop below would wait for events that no longer come. The
    // error itself travels through the group.
    events.Close();
    return err;
  });
  // Leaving early stops the filter, which may be waiting for room in the queue, and waits for it.
  auto leave = [&](rt::Error err) -> rt::Error {
    stopFilter();
    (void)filterGroup.Wait();
    return err;
  };
  for (;;) {
    auto next = events.Recv(ctx);
    if (!next) {
      // A closed queue says only that the filter has ended, not that it succeeded; the Wait after
      // the loop tells which.
      if (rt::Is(next.error(), rt::ErrClosed)) break;
      return leave(next.error());
    }
    if (rt::Error err = onEvent(*next)) return leave(err);
  }
  // Also needed for lifetime: the filter task uses this function's parameters by reference and
  // must end before they go away.
  rt::Error filtered = filterGroup.Wait();
  stopFilter();
  if (filtered) return rt::Wrap("filter multiple events", filtered);
  return {};
}

rt::Error Contracts::FilterTransactionSyncChunk(const rt::Context& ctx, uint64_t start, uint64_t end,
                                                const std::shared_ptr<TransactionLatestPreloader>& preloader,
                                                const std::optional<ethrpc::Header>& header,
                                                const std::optional<rt::Chan<int>>& prev,
                                                const std::function<rt::Error(SyncBatch)>& deliver) {
  const rt::Context lctx = logging::AddFields(ctx, "from", start, "to", end);
  logger_->Debug(lctx, "Filtering events");
  std::map<uint64_t, size_t> acceptedCount;
  std::map<uint64_t, std::vector<TxID>> finalized, lastVotes, activated;
  // Where the data of one accepted transaction belongs: its place within the block and, once the
  // batches are built, the batch. The reads can then finish in any order and still fill the right
  // slot.
  struct AcceptedSpec {
    uint64_t blockNumber;
    TxID txID;
    size_t idx;
    size_t batch = 0;  // in `batches` below
  };
  std::vector<AcceptedSpec> specs;

  auto main = mainParser_;
  const std::vector<EventQuery> queries = {
      MainQuery<ConsensusMainTransactionAccepted>("TransactionAccepted", mainAddress_,
                                                  [main](const bind::RawLog& l) { return main->ParseTransactionAccepted(l); }),
      MainQuery<ConsensusMainTransactionFinalized>("TransactionFinalized", mainAddress_,
                                                   [main](const bind::RawLog& l) { return main->ParseTransactionFinalized(l); }),
      MainQuery<ConsensusMainVoteRevealed>("VoteRevealed", mainAddress_,
                                           [main](const bind::RawLog& l) { return main->ParseVoteRevealed(l); }),
      MainQuery<ConsensusMainTransactionActivated>("TransactionActivated", mainAddress_,
                                                   [main](const bind::RawLog& l) { return main->ParseTransactionActivated(l); }),
  };
  rt::Error collected = CollectEvents(ctx, start, end, header, queries, [&](const std::any& ev) -> rt::Error {
    if (const auto* a = std::any_cast<ConsensusMainTransactionAccepted>(&ev)) {
      // The counter gives the index and then moves on: two acceptances in block 7 get 0 and 1 and
      // leave a count of 2, which later sizes that block's list.
      specs.push_back({a->Raw.blockNumber, IdOf(a->TxId), acceptedCount[a->Raw.blockNumber]++});
    } else if (const auto* f = std::any_cast<ConsensusMainTransactionFinalized>(&ev)) {
      finalized[f->Raw.blockNumber].push_back(IdOf(f->TxId));
    } else if (const auto* v = std::any_cast<ConsensusMainVoteRevealed>(&ev)) {
      // Only the last vote of a round can settle an appeal, so earlier reveals are ignored.
      if (v->IsLastVote) lastVotes[v->Raw.blockNumber].push_back(IdOf(v->TxId));
    } else if (const auto* t = std::any_cast<ConsensusMainTransactionActivated>(&ev)) {
      activated[t->Raw.blockNumber].push_back(IdOf(t->TxId));
    } else {
      return rt::Errorf("unknown event type: {}", TypeName(ev));
    }
    return {};
  });
  if (collected) return collected;

  // The range's batches, each accepted transaction's data still to be read into its place.
  std::vector<SyncBatch> batches;
  // The end is tested inside the loop, after the block is handled: a condition of b <= end could
  // never fail if end were the largest uint64_t.
  for (uint64_t b = start;; ++b) {
    SyncBatch batch;
    batch.BlockNumber = b;
    // Makes the empty slots the reads write into. The list must not change size after this,
    // because readers run in parallel and hold references to its elements.
    if (auto it = acceptedCount.find(b); it != acceptedCount.end()) batch.AcceptedTxDatas.resize(it->second);
    if (auto it = finalized.find(b); it != finalized.end()) batch.FinalizedTxIDs = std::move(it->second);
    auto votes = lastVotes.find(b);
    auto acts = activated.find(b);
    // An appeal counts as successful when the transaction has both its last vote and a new
    // activation in the same block.
    if (votes != lastVotes.end() && acts != activated.end()) batch.SuccessfulAppealsTxIDs = Intersection(votes->second, acts->second);
    batches.push_back(std::move(batch));
    if (b == end) break;
  }
  // Must come before the positions below are worked out, since they index the compressed list.
  batches = CompressBatches(std::move(batches));
  // The events come in block order, so the specs of a batch follow those of the batches before
  // it: batch i is complete once the specs before specsEnd[i] are.
  std::vector<size_t> specsEnd(batches.size(), 0);
  // Walks both lists once. With two acceptances in block 5, only a finalization in block 7 and one
  // acceptance in block 9, specsEnd becomes 2, 2, 3.
  for (size_t i = 0, k = 0; i < batches.size(); ++i) {
    while (k < specs.size() && specs[k].blockNumber == batches[i].BlockNumber) specs[k++].batch = i;
    specsEnd[i] = k;
  }
  // Acceptances left over belong to no batch, which means the node returned a block outside the
  // range or out of order; going on would lose them.
  if (const size_t placed = specsEnd.empty() ? 0 : specsEnd.back(); placed < specs.size()) {
    return rt::Errorf("transaction accepted event of block {} outside the range", specs[placed].blockNumber);
  }

  // One place per transaction, written by the one task that reads it, so no lock is needed.
  std::vector<rt::Error> results(specs.size());
  auto load = [&](const rt::Context& c, size_t i) {
    const AcceptedSpec& s = specs[i];
    // Reads the state as of the block of the event, so a later change to the transaction does not
    // leak into this batch.
    auto data = GetAllData(WithDataLoadOptions(c, DataLoadOptions{.SkipMessages = true}), s.txID, s.blockNumber, {});
    if (!data) {
      results[i] = rt::Wrap("get all data for transaction accepted event", data.error());
      return;
    }
    // Clears the error of an earlier attempt, which is how the retry pass below sees that this
    // read has now succeeded.
    results[i] = {};
    auto& slot = batches[s.batch].AcceptedTxDatas[s.idx];
    slot = std::move(*data);
    if (!preloader) return;
    if (slot.ReadStateBlockRanges.empty()) {
      logger_->Debug(c, "Skipping PreloadAccepted: no read-state block range", "txID", eth::HexEncode0x(s.txID.bytes));
      return;
    }
    // Uses the chunk's context rather than the reader's: the readers' context is cancelled as soon
    // as the reading block ends, which would cut the preload short.
    SpawnPreloadAccepted(ctx, preloader, slot.Recipient, slot.ReadStateBlockRanges.back().ActivationBlock, s.txID);
  };

  // Delivery: nothing before the previous range has delivered everything; then each batch as
  // soon as its reads, and those of every batch before it, are done, so the first blocks of a
  // range are applied while its later reads still run.
  bool turn = !prev;
  // Counts the batches already handed on. They have been moved from, so delivery resumes here and
  // never goes back.
  size_t delivered = 0;
  auto deliverReady = [&](size_t readySpecs) -> rt::Error {
    // Sends the batches whose reads lie within the finished prefix. With specsEnd 2, 2, 3 and two
    // reads ready, the first two batches go out and the third waits. Before this chunk's turn
    // nothing is sent.
    for (; turn && delivered < batches.size() && specsEnd[delivered] <= readySpecs; ++delivered) {
      TW_RETURN_IF_ERROR(deliver(std::move(batches[delivered])));
    }
    return {};
  };
  auto predecessorEnded = [&](const std::optional<int>& fired) -> rt::Error {
    // A value means the previous chunk delivered everything; an empty result means its channel was
    // closed without one, so it failed.
    if (fired) {
      turn = true;
      return {};
    }
    // The predecessor failed: its error ends the group, and nothing of this range goes out.
    ctx.WaitDone();
    return ctx.Err();
  };

  if (!specs.empty()) {
    // The reads, in block order, kLoadsInFlight at a time; each finished index is reported.
    rt::Chan<size_t> finished(specs.size());
    std::atomic<size_t> next{0};
    auto [loadsCtx, stopLoads] = rt::WithCancel(ctx);
    auto loads = threads::NewGroup(loadsCtx);
    // Stops and joins the readers on any way out of this block. It is declared after the channel,
    // the counter and the group, so it is destroyed before them, while the readers' references are
    // still valid.
    struct Join {
      threads::Group& group;
      rt::CancelFunc& stop;
      ~Join() {
        stop();
        (void)group.Wait();
      }
    } join{loads, stopLoads};
    const size_t workers = std::min<size_t>(kLoadsInFlight, specs.size());
    for (size_t w = 0; w < workers; ++w) {
      loads.Go([&](const rt::Context& g) -> rt::Error {
        // Each worker claims the next index atomically, so reads start in block order and no index
        // is taken twice. A cancelled worker stops without reporting.
        for (size_t i = next++; i < specs.size() && !g.Done(); i = next++) {
          load(g, i);
          // Cannot find the channel full: it has a place for each index, and each index is
          // reported once. A failed read is reported too, with its error in results.
          finished.TrySend(i);
        }
        return {};
      });
    }
    std::vector<bool> done(specs.size(), false);
    size_t received = 0, readySpecs = 0;
    while (received < specs.size()) {
      std::optional<size_t> got;
      if (turn) {
        auto r = finished.Recv(ctx);
        if (!r) return r.error();
        got = *r;
      } else {
        std::optional<int> fired;
        // While waiting for its turn the chunk listens for both, so its own reads go on being
        // counted.
        auto which = rt::Select(ctx, rt::RecvCase(finished, got), rt::RecvCase(*prev, fired));
        if (!which) return which.error();
        if (*which == 1) {
          TW_RETURN_IF_ERROR(predecessorEnded(fired));
          // Sends what became ready while waiting; without this it would sit until the next read
          // finished.
          TW_RETURN_IF_ERROR(deliverReady(readySpecs));
          continue;
        }
      }
      ++received;
      // Reads finish out of order, but readySpecs grows only over an unbroken run of successes. If
      // reads 0 and 2 are done it stays at 1, and a failed read holds it until the retry.
      done[*got] = true;
      while (readySpecs < specs.size() && done[readySpecs] && !results[readySpecs]) ++readySpecs;
      TW_RETURN_IF_ERROR(deliverReady(readySpecs));
    }

    std::vector<size_t> failed;
    std::vector<rt::Error> errors;
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i]) {
        failed.push_back(i);
        errors.push_back(results[i]);
      }
    }
    if (!failed.empty()) {
      // The classifier weighs the number of failures against the number of reads to judge whether
      // the node had a passing hiccup. Without a classifier any failure is final.
      const rpc::ClassifyResult verdict =
          hiccupClassifier_ ? hiccupClassifier_->Classify(static_cast<int>(failed.size()), static_cast<int>(specs.size()), errors)
                            : rpc::ClassifyResult{.Action = rpc::ClassifyResult::kGiveUp, .RetryLimit = 0, .RetryDelay = {}};
      // By now batches before the first failure may already have been delivered; the chunk's error
      // then stops the producer.
      if (verdict.Action == rpc::ClassifyResult::kGiveUp) return rt::Join(errors);
      if (verdict.RetryDelay > rt::Duration::zero()) {
        if (rt::Error err = clock_->Sleep(ctx, verdict.RetryDelay)) return err;
      }
      auto retries = threads::NewGroup(ctx);
      if (verdict.RetryLimit > 0) retries.Limit(verdict.RetryLimit);
      for (size_t i : failed) {
        // The outcome is left in results and not returned, so one failed retry does not cancel the
        // others in the group.
        retries.Go([&load, i](const rt::Context& g) -> rt::Error {
          load(g, i);
          return {};
        });
      }
      (void)retries.Wait();
      // There is one retry and no more: a read that fails again fails the chunk.
      for (size_t i : failed) {
        if (results[i]) return rt::Wrap("retry after hiccup failed", results[i]);
      }
    }
  }
  logger_->Debug(lctx, "filterTransactionSync completed", "batchCount", batches.size());

  // Reached when the reads finished before the previous chunk did, or when there were none to do.
  // Even a chunk without acceptances must wait, or its blocks would overtake earlier ones.
  if (!turn) {
    std::optional<int> fired;
    if (auto w = rt::Select(ctx, rt::RecvCase(*prev, fired)); !w) return w.error();
    TW_RETURN_IF_ERROR(predecessorEnded(fired));
  }
  // All reads have succeeded here, so this sends what is left, including batches that had been
  // held behind a retried read.
  return deliverReady(specs.size());
}

rt::Error Contracts::FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<SyncTarget> targets,
                                           rt::Chan<SyncBatch> batches,
                                           std::shared_ptr<TransactionLatestPreloader> preloader) {
  const rt::Context lctx = logging::AddFields(ctx, "start", start);
  logger_->Debug(lctx, "FilterTransactionSync started");
  auto [pctx, stopProducer] = rt::WithCancel(lctx);
  auto group = threads::NewGroup(pctx);
  group.Limit(kChunksInFlight);
  uint64_t from = start;
  // Empty for the first chunk, which may therefore deliver at once.
  std::optional<rt::Chan<int>> prevDone;

  for (;;) {
    // A failed chunk ends the group (and with it every other chunk) with its own error first;
    // scheduling stops then too.
    std::optional<SyncTarget> target;
    auto which = rt::Select(pctx, rt::RecvCase(targets, target), rt::DoneCase(group.Context()));
    if (!which || *which == 1 || !target) break;  // the context ended, a chunk failed, or the queue closed
    // A target below the next unread block schedules nothing, so repeated or older targets do no
    // harm.
    while (from <= target->BlockNumber) {
      // From block 100 with a target of 450 the chunks are 100 to 300 and 301 to 450.
      const uint64_t to = std::min(from + kChunkSpan, target->BlockNumber);
      logger_->Trace(pctx, "Scheduling block range for processing", "from", from, "to", to);
      std::optional<ethrpc::Header> header;
      // The target's header describes its own block, so only the chunk ending there can use it.
      if (to == target->BlockNumber) header = target->Header;
      rt::Chan<int> done(1);  // holds 1 once the chunk delivered everything; closed when it ends
      // The task outlives this turn of the loop, so the range, the header and the channels are
      // captured by value; copies of a channel share its state.
      group.Go([this, from, to, header = std::move(header), preloader, prev = prevDone, done,
                batches](const rt::Context& g) -> rt::Error {
        struct Fire {
          rt::Chan<int> ch;
          // Closing on every way out wakes the next chunk even after a failure. Closed without a
          // value, it tells that chunk not to deliver.
          ~Fire() { ch.Close(); }
        } fire{done};
        logger_->Trace(g, "Starting processing block range", "from", from, "to", to);
        // A failure cancels the group, and with it the other chunks.
        TW_RETURN_IF_ERROR(FilterTransactionSyncChunk(g, from, to, preloader, header, prev, [&](SyncBatch b) -> rt::Error {
          // A cancelled producer delivers nothing more, even with room in the queue.
          if (g.Done()) return g.Err();
          if (rt::Error err = batches.Send(g, std::move(b))) return g.Done() ? g.Err() : err;
          return {};
        }));
        // Must come before the close at the end of the task. The channel has one place and this is
        // its only send, so there is room.
        fire.ch.TrySend(1);  // delivered everything: the next chunk may deliver
        return {};
      });
      // Links the chunks into a chain: each waits for the one before it, which keeps the output in
      // block order across targets too.
      prevDone = done;
      // Otherwise to + 1 would wrap to 0 and the scan would start again from the first block.
      if (to == std::numeric_limits<uint64_t>::max()) break;
      from = to + 1;
    }
  }
  // When the target queue closes, the chunks already scheduled still finish and deliver before
  // this returns.
  rt::Error err = group.Wait();
  stopProducer();
  if (err) return rt::Wrap("filter transaction sync", err);
  logger_->Debug(lctx, "FilterTransactionSync finished");
  return {};
}

// Searches backwards from the latest block in windows, so a recent acceptance is found with few
// log queries. Reaching block 0 without a match is an error.
rt::Result<uint64_t> Contracts::FindAcceptanceBlock(const rt::Context& ctx, const TxID& txID) {
  auto latest = client_->BlockNumber(ctx);
  if (!latest) return rt::Wrap("get latest block number", latest.error());
  uint64_t end = *latest;
  for (;;) {
    // From a latest block of 5000 the windows are 3000 to 5000, 999 to 2999 and 0 to 998; they
    // neither overlap nor leave a gap.
    const uint64_t from = end > kAcceptanceWindow ? end - kAcceptanceWindow : 0;
    auto it = consensusMain_->FilterTransactionAccepted(bind::FilterOpts{.start = from, .end = end, .context = ctx},
                                                        {ToHash(txID)});
    if (!it) return rt::Wrap("filter TransactionAccepted events", it.error());
    auto& iter = **it;
    if (iter.Next()) {
      // Taken before the iterator is closed. If a window holds several acceptances of the
      // transaction, the first one the iterator yields is returned.
      const uint64_t block = iter.Event->Raw.blockNumber;
      (void)iter.Close();
      return block;
    }
    // Next returns false both at the end and on a failure, so the error must be checked before the
    // window is taken as empty.
    if (rt::Error err = iter.Error()) {
      (void)iter.Close();
      return rt::Wrap("iterating TransactionAccepted events", err);
    }
    (void)iter.Close();
    // Has to precede the subtraction below, which would wrap to the largest block number when from
    // is 0.
    if (from == 0) return rt::Errorf("no TransactionAccepted event found for txID {}", eth::HexEncode(txID.bytes));
    end = from - 1;
  }
}

}  // namespace tw::contracts
