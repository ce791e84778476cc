/*
 * Writes and queries the event index. A block builder puts kind entries, events and round records
 * into the caller's batch while it gathers the block's bloom and kind mask, which Commit stores
 * last. A query walks the blocks in order, drops those whose mask or bloom rules out a match, and
 * hands the remaining rounds to a worker pool, where exact checks on address and topics decide
 * which events reach the callback. Blooms only save reads; they never decide a match alone. The
 * pool exists only once the lifecycle worker has run.
 */
#include "internal/node/infrastructure/db/events/events.hpp"

#include <cstring>

#include "internal/platform/rt/panic.hpp"

namespace tw::events {

// ---- filter ----

bool Filter::AcceptsTopic(size_t position, const Topic& topic) const {
  if (position > 3) rt::Panic("topic position above 3");
  const auto& set = topics_[position];
  return set.empty() || set.contains(topic);
}

// Two addresses and three topics at position 0 give 2 * 3 = 6 blooms of two bits each, fewer if
// bits coincide. Duplicates in the input count towards the limit, since the sets that remove them
// are built afterwards.
Filter NewFilter(std::vector<eth::Address> addresses, std::array<std::vector<Topic>, 4> topics, uint8_t kindMask) {
  // The choices per dimension: addresses, then each topic position; an empty dimension adds
  // no bit and stands as one empty choice.
  std::vector<std::vector<uint16_t>> dims;
  std::vector<uint16_t> addrBits;
  for (const auto& a : addresses) addrBits.push_back(AddressBit(a));
  if (!addrBits.empty()) dims.push_back(std::move(addrBits));
  for (const auto& t : topics) {
    if (t.empty()) continue;
    std::vector<uint16_t> bits;
    for (const auto& topic : t) bits.push_back(TopicBit(topic));
    dims.push_back(std::move(bits));
  }
  size_t combinations = 1;
  for (const auto& d : dims) {
    combinations *= d.size();
    // Leaving at the first excess also keeps the product from overflowing on long lists.
    if (combinations > kMaxBloomCombinations) break;
  }
  ManyBloomFilter bloom;
  if (combinations > kMaxBloomCombinations) {
    bloom.Filters.emplace_back();
  } else {
    // The empty seed is what the first dimension multiplies. With no dimensions it remains, and
    // the filter passes every bloom; an empty list would pass none.
    bloom.Filters.emplace_back();
    for (const auto& d : dims) {
      std::vector<BloomFilter> next;
      next.reserve(bloom.Filters.size() * d.size());
      for (const auto& f : bloom.Filters) {
        for (uint16_t bit : d) {
          BloomFilter g = f;
          g.setBit(bit);
          next.push_back(g);
        }
      }
      bloom.Filters = std::move(next);
    }
  }
  std::unordered_set<eth::Address> addrSet(addresses.begin(), addresses.end());
  std::array<std::set<Topic>, 4> topicSets;
  for (size_t i = 0; i < 4; ++i) topicSets[i] = std::set<Topic>(topics[i].begin(), topics[i].end());
  return Filter(std::move(addrSet), std::move(topicSets), kindMask, std::move(bloom));
}

// ---- block builder ----

rt::Error BlockBuilderProvider::AddKindEntry(Kind kind, const TxUID& uid) {
  // The kind bit is set before the write, so it stays in the mask even if Set fails. The entry's
  // value is empty, as its key carries everything.
  kindMask_.fetch_or(kind);
  return rt::Wrap("addKindEntry", batch_.Set(dbkeys::EventsBlockTx{block_, kind, uid}.Encode(), {}));
}

rt::Error BlockBuilderProvider::TxAccepted(const eth::Address& address, const TxUID& uid,
                                           const std::vector<RawEvent>& events) {
  // The index and the count are 16-bit: a longer list is refused before anything is written.
  if (events.size() > kMaxEventsPerRound) return ErrTooManyEvents;
  TW_RETURN_IF_ERROR(AddKindEntry(kAccepted, uid));
  uint16_t addrBit = AddressBit(address);
  bloomBuilder_.setBit(addrBit);
  BloomFilter round;
  round.setBit(addrBit);

  std::vector<uint8_t> value;
  for (size_t i = 0; i < events.size(); ++i) {
    const RawEvent& ev = events[i];
    // One buffer serves all events. Each record is four topics of 32 bytes, then the blob, so the
    // blob starts at byte 128.
    value.clear();
    value.reserve(128 + ev.Blob.size());
    for (const auto& topic : ev.Topics) {
      round.setBit(TopicBit(topic));
      value.insert(value.end(), topic.begin(), topic.end());
    }
    value.insert(value.end(), ev.Blob.begin(), ev.Blob.end());
    TW_RETURN_IF_ERROR(batch_.Set(dbkeys::EventUID{uid, static_cast<uint16_t>(i)}.Encode(), value));
  }
  // Topic bits reach the block bloom only after all events of the round were written without
  // error.
  bloomBuilder_.Or(round);

  // This record lets later kind entries and queries use the round's bloom without reading its
  // events.
  dbkeys::EventsTxUIDInfoVal info;
  info.Bloom = round.Encode();
  info.Address = address;
  info.Count = static_cast<uint16_t>(events.size());
  return batch_.Set(dbkeys::EventsTxUIDInfoKey{uid}.Encode(), info.Encode());
}

// Reads the round's record from db_, not from the batch, so it must already be readable there. If
// it is not, the call fails with the kind entry and address bit already added.
rt::Error BlockBuilderProvider::AddExisting(Kind kind, const eth::Address& address, const TxUID& uid) {
  TW_RETURN_IF_ERROR(AddKindEntry(kind, uid));
  bloomBuilder_.setBit(AddressBit(address));
  auto info = dbkeys::ReadDecoding<dbkeys::EventsTxUIDInfoVal>(*db_, dbkeys::EventsTxUIDInfoKey{uid}.Encode(),
                                                               dbkeys::DecodeEventsTxUIDInfoVal);
  if (!info) return rt::Wrap("addExistingEventsBloom", info.error());
  bloomBuilder_.Or(DecodeBloom(info->Bloom));
  return {};
}

rt::Error BlockBuilderProvider::TxFinalized(const eth::Address& address, const TxUID& uid) {
  return AddExisting(kFinalized, address, uid);
}

rt::Error BlockBuilderProvider::TxUnaccepted(const eth::Address& address, const TxUID& uid) {
  return AddExisting(kUnaccepted, address, uid);
}

// Records the bits gathered so far; after further rounds it must run again to include them. It
// only adds to the batch, whose own commit is left to the caller.
rt::Error BlockBuilderProvider::Commit() {
  dbkeys::EventsBlockBloomVal v;
  v.Bloom = bloomBuilder_.Load().Encode();
  v.KindMask = static_cast<uint8_t>(kindMask_.load());
  return batch_.Set(dbkeys::EventsBlockBloomKey{block_}.Encode(), v.Encode());
}

// ---- repository ----

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db) {
  return std::make_shared<RepositoryProvider>(std::move(logger), std::move(db));
}

std::unique_ptr<BlockBuilder> RepositoryProvider::NewBlockBuilder(const Block& block, Writer& w) {
  return NewBlockBuilderProvider(block, w);
}

std::unique_ptr<BlockBuilderProvider> RepositoryProvider::NewBlockBuilderProvider(const Block& block, Writer& w) {
  return std::make_unique<BlockBuilderProvider>(block, db_, w);
}

std::optional<threads::Worker> RepositoryProvider::StartLifecycle(dbcommon::LifecycleService& service) {
  // The worker keeps plain pointers to this repository and the service, so both must outlive it.
  // The pool is stored before Ready, so a query started after that signal finds it.
  return threads::Worker([this, svc = &service](const rt::Context& ctx) -> rt::Error {
    {
      std::lock_guard lock(mu_);
      pool_ = threads::NewPool(ctx, kQueryWorkers);
    }
    svc->Ready({});
    return {};
  });
}

rt::Error RepositoryProvider::Close() {
  // GetPool returns a copy, so mu_ is not held during the wait. Without a pool there is nothing to
  // wait for.
  auto pool = GetPool();
  if (!pool) return {};
  return pool->Wait();
}

std::optional<threads::Pool> RepositoryProvider::GetPool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

rt::Error RepositoryProvider::Query(const rt::Context& ctx, const Filter& filter, const Block& from, const Block& to,
                                    const Callback& cb) {
  auto pool = GetPool();
  if (!pool) return ErrPoolNotStarted;
  // An empty or reversed range reports nothing. Each block is finished before the next begins, but
  // rounds within a block may run the callback concurrently and in any order.
  for (Block block = from; block < to;) {
    if (ctx.Done()) return ctx.Err();
    TW_RETURN_IF_ERROR(InspectBlock(ctx, *pool, filter, block, cb));
    // Increment fails at the largest block number, where the loop has to end.
    if (!block.Increment()) break;
  }
  return {};
}

namespace {

// The rounds of one block queued in the pool. A round is left in the waiter exactly once:
// by its task, or, when the pool stops before the task runs, by the pool's end.
struct PendingRounds {
  std::mutex mu;
  bool poolDone = false;
  std::vector<std::shared_ptr<std::atomic<bool>>> claims;
};

}  // namespace

rt::Error RepositoryProvider::InspectBlock(const rt::Context& ctx, const threads::Pool& pool, const Filter& filter,
                                           const Block& block, const Callback& cb) {
  auto bv = dbkeys::ReadDecoding<dbkeys::EventsBlockBloomVal>(*db_, dbkeys::EventsBlockBloomKey{block}.Encode(),
                                                              dbkeys::DecodeEventsBlockBloomVal);
  if (!bv) {
    // A block without a record has no index and counts as empty; other read errors end the query.
    if (rt::Is(bv.error(), dbcommon::ErrNotFound)) return {};
    return rt::Wrapf(bv.error(), "reading EventsBlockBloomKey {}", block.String());
  }
  if ((filter.KindMask() & bv->KindMask) == 0) {
    logger_->Trace("block skipped by kind mask");
    return {};
  }
  BloomFilter blockBloom = DecodeBloom(bv->Bloom);
  if (!filter.GetBloom().CanBeIn(blockBloom)) {
    logger_->Trace("skipped by block bloom", "filter.bloom", filter.GetBloom().Filters.size(), "block.bloom",
                   std::span<const uint8_t>(bv->Bloom));
    return {};
  }

  auto lower = dbkeys::EventsBlockTxPrefix{block}.Encode();
  auto upper = lower;
  // For the largest block the carry runs into the two prefix bytes, 45 54 to 45 55, which still
  // bounds the range correctly.
  TW_RETURN_IF_ERROR(dbkeys::IncrementArray(upper));
  auto it = db_->NewIter({.lower = std::string(lower.begin(), lower.end()), .upper = std::string(upper.begin(), upper.end())});
  if (!it) return it.error();

  auto waiter = threads::NewWaiter(logger_);
  auto pending = std::make_shared<PendingRounds>();
  // Submitting stops when the query's context or the pool's ends.
  auto [submitCtx, cancelSubmit] = rt::WithCancel(ctx);
  // Releases rounds whose tasks the stopped pool will never run; otherwise Wait would block
  // forever. The claims are copied so that Leave runs outside the lock.
  rt::Registration onPoolDone = pool.GetGroup().Context().OnDone([pending, waiter, cancel = cancelSubmit] {
    std::vector<std::shared_ptr<std::atomic<bool>>> unclaimed;
    {
      std::lock_guard lock(pending->mu);
      pending->poolDone = true;
      unclaimed = pending->claims;
    }
    for (auto& c : unclaimed) {
      // exchange returns the old value, so only the first to claim a round sees false and may
      // leave for it.
      if (!c->exchange(true)) waiter->Leave(ErrPoolStopped);
    }
    cancel();
  });

  for (; (*it)->Valid(); (*it)->Next()) {
    auto key = (*it)->Key();
    if (key.size() != dbkeys::EventsBlockTx::kSize) continue;
    dbkeys::EventsBlockTx entry = dbkeys::DecodeEventsBlockTx(key);
    if (!filter.AcceptsKind(entry.kind)) continue;

    logging::LoggerPtr log = logger_;
    // The block and round texts are built only when trace output is on.
    if (logger_->IsLevelEnabled(logging::LogLevel::kTrace)) {
      log = logger_->With("block", block.String(), "txUID", entry.uid.String(), "kind", entry.kind);
    }
    waiter->Enter();
    auto claim = std::make_shared<std::atomic<bool>>(false);
    {
      // Sharing the handler's lock closes a gap: either the handler finds this claim in the list,
      // or poolDone is seen here.
      std::lock_guard lock(pending->mu);
      if (pending->poolDone) {
        claim->store(true);
      } else {
        pending->claims.push_back(claim);
      }
    }
    if (claim->load()) {
      waiter->Leave(ErrPoolStopped);
      break;
    }
    // filter and cb are captured by reference. That holds because this method waits for every
    // claimed round, and a task that finds its claim taken returns without touching them.
    rt::Error err = pool.Submit(submitCtx, [this, log, &filter, block, entry, &cb, waiter, claim] {
      if (claim->exchange(true)) return;
      rt::Error res;
      // An escaping exception would skip Leave and hang the wait, so it is turned into an error.
      try {
        res = InspectRound(*log, filter, block, entry.kind, entry.uid, cb);
      } catch (...) {
        res = rt::New("panic while inspecting round: " + rt::DescribeCurrentException().value);
      }
      waiter->Leave(res);
    });
    if (err) {
      if (!claim->exchange(true)) {
        bool poolDone;
        {
          std::lock_guard lock(pending->mu);
          poolDone = pending->poolDone;
        }
        // The handler cancels submitCtx, so a pool stop would look like a cancelled query; it is
        // reported as ErrPoolStopped unless the query's own context has ended too.
        waiter->Leave(poolDone && !ctx.Done() ? rt::Error(ErrPoolStopped) : ctx.Err() ? ctx.Err() : err);
      }
      break;
    }
  }
  // This Leave has no Enter in the loop: it stands for the scan itself and passes on the
  // iterator's close error.
  waiter->Leave((*it)->Close());
  // The handler must stay registered until the wait ends, as it may be needed to release queued
  // rounds.
  rt::Error result = waiter->Wait();
  onPoolDone.Reset();
  cancelSubmit();
  return result;
}

rt::Error RepositoryProvider::InspectRound(logging::Logger& log, const Filter& filter, const Block& block,
                                           uint8_t kind, const TxUID& uid, const Callback& cb) const {
  log.Trace("inspecting tx");
  auto info = dbkeys::ReadDecoding<dbkeys::EventsTxUIDInfoVal>(*db_, dbkeys::EventsTxUIDInfoKey{uid}.Encode(),
                                                               dbkeys::DecodeEventsTxUIDInfoVal);
  if (!info) return rt::Wrapf(info.error(), "reading EventsTxUIDInfoKey {}", uid.String());
  if (!filter.AcceptsAddress(info->Address)) {
    log.Trace("skipped by address");
    return {};
  }
  // Rounds of up to three events skip the bloom test and have their events read directly.
  if (info->Count > 3 && !filter.GetBloom().CanBeIn(DecodeBloom(info->Bloom))) {
    log.Trace("skipped by tx bloom", "tx.bloom", std::span<const uint8_t>(info->Bloom),
                                            "filter.bloom", filter.GetBloom().Filters.size());
    return {};
  }
  CallbackEvent base;
  base.Kind = kind;
  base.Address = info->Address;
  base.Block = block;
  base.TxUID = uid;
  // Count is at most 65535, so i reaches it without wrapping.
  for (uint16_t i = 0; i < info->Count; ++i) {
    TW_RETURN_IF_ERROR(InspectEvent(log, filter, base, i, cb));
  }
  return {};
}

rt::Error RepositoryProvider::InspectEvent(logging::Logger& log, const Filter& filter, const CallbackEvent& base,
                                           uint16_t index, const Callback& cb) const {
  auto v = db_->Get(dbkeys::EventUID{base.TxUID, index}.Encode());
  if (!v) return v.error();
  auto data = v->Data();
  if (data.size() < 128) {
    (void)v->Close();
    return rt::Errorf("event record {} of {} is {} bytes, below 128", index, base.TxUID.String(), data.size());
  }
  CallbackEvent ev = base;
  ev.Index = index;
  for (size_t p = 0; p < 4; ++p) {
    std::memcpy(ev.Topics[p].data(), data.data() + 32 * p, 32);
    // The first topic that does not fit ends the work, before the callback is involved.
    if (!filter.AcceptsTopic(p, ev.Topics[p])) return v->Close();
  }
  // Blob points into the stored value, so v is closed only after the callback returns.
  ev.Blob = data.subspan(128);
  log.Trace("calling cb", "index", index);
  if (rt::Error err = cb(ev)) {
    // The callback's error takes precedence; a close error is then only logged.
    if (rt::Error closeErr = v->Close()) logger_->Error("closing db Get", "error", closeErr);
    return rt::Wrap("reading event", err);
  }
  return v->Close();
}

}  // namespace tw::events
