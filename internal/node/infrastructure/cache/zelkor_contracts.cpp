/*
 * Serves a contract's latest transaction from answers fetched ahead of time, with the wrapped
 * provider as fallback. Both statuses share Read, ReadExcluding and Preload, steered by a Kind. A
 * preload registers in inFlight_, fetches with no lock held, then publishes its result to waiting
 * reads; a successful one can go into cache_, with its key in keys_ for the sweeper. A plain read
 * tries the stored entry, then a preload under way, then the provider. cache_, keys_ and inFlight_
 * have a lock each, and no two of these are held together.
 */
#include "internal/node/infrastructure/cache/zelkor_contracts.hpp"

#include <algorithm>

namespace tw::cache {

// What differs between the accepted and the finalized reads.
struct ZelkorContractsCache::Kind {
  Status status;
  // Pointers to virtual methods of the interface, so a call through them runs the override of the
  // wrapped provider.
  rt::Result<ConsensusDataTransactionData> (TransactionProvider::*read)(const rt::Context&, const eth::Address&,
                                                                        const BlockNumber&);
  rt::Result<ConsensusDataTransactionData> (TransactionProvider::*readExcluding)(const rt::Context&,
                                                                                 const eth::Address&,
                                                                                 const BlockNumber&,
                                                                                 const eth::Hash&);
  const char* hit;
  const char* consumed;
  const char* miss;
  const char* preloading;
};

namespace {

const ZelkorContractsCache::Kind kAccepted{ZelkorContractsCache::Status::kAccepted,
                                           &TransactionProvider::GetLatestAcceptedTransactionWithEffect,
                                           &TransactionProvider::GetLatestAcceptedTransactionWithEffectExcluding,
                                           "cache hit (accepted)",
                                           "consumed in-flight preload (accepted)",
                                           "cache miss (accepted)",
                                           "preloading accepted transaction"};
const ZelkorContractsCache::Kind kFinalized{ZelkorContractsCache::Status::kFinalized,
                                            &TransactionProvider::GetLatestFinalizedTransactionWithEffect,
                                            &TransactionProvider::GetLatestFinalizedTransactionWithEffectExcluding,
                                            "cache hit (finalized)",
                                            "consumed in-flight preload (finalized)",
                                            "cache miss (finalized)",
                                            "preloading finalized transaction"};

// The status is part of the key, so an accepted answer cannot serve a finalized read of the same
// recipient and block. An absent block number gives an error because it has no decimal text to key
// on.
rt::Result<ZelkorContractsCache::Key> MakeKey(const eth::Address& recipient, const BlockNumber& blockNumber,
                                              ZelkorContractsCache::Status status) {
  if (!blockNumber) return rt::New("blockNumber cannot be nil");
  return ZelkorContractsCache::Key{recipient, blockNumber->str(), status};
}

}  // namespace

size_t ZelkorContractsCache::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<eth::Address>{}(k.recipient);
  h ^= std::hash<std::string>{}(k.blockNumber) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  // Accepted is 0 and leaves the hash as it is; finalized is 1 and flips the lowest bit, so the
  // two keys of one recipient and block hash differently.
  return h ^ static_cast<size_t>(k.status);
}

// A null logger is replaced by one that does nothing and a null clock by the real one, so the
// other methods use both without checking.
ZelkorContractsCache::ZelkorContractsCache(std::shared_ptr<TransactionProvider> underlying,
                                           const logging::LoggerPtr& logger, ZelkorContractsCacheConfig config)
    : underlying_(std::move(underlying)),
      config_(std::move(config)),
      logger_(logging::NewLoggerToCtxLogger(logger ? logger : logging::NewNoLogger())) {
  if (!config_.Clock) config_.Clock = rt::RealClockPtr();
}

std::shared_ptr<ZelkorContractsCache> NewZelkorContractsCache(std::shared_ptr<TransactionProvider> underlying,
                                                              const logging::LoggerPtr& logger,
                                                              ZelkorContractsCacheConfig config) {
  return std::make_shared<ZelkorContractsCache>(std::move(underlying), logger, std::move(config));
}

rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::GetLatestAcceptedTransactionWithEffect(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) {
  return Read(ctx, kAccepted, recipient, blockNumber);
}

rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::GetLatestAcceptedTransactionWithEffectExcluding(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
    const eth::Hash& excludeTxID) {
  return ReadExcluding(ctx, kAccepted, recipient, blockNumber, excludeTxID);
}

rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::GetLatestFinalizedTransactionWithEffect(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber) {
  return Read(ctx, kFinalized, recipient, blockNumber);
}

rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::GetLatestFinalizedTransactionWithEffectExcluding(
    const rt::Context& ctx, const eth::Address& recipient, const BlockNumber& blockNumber,
    const eth::Hash& excludeTxID) {
  return ReadExcluding(ctx, kFinalized, recipient, blockNumber, excludeTxID);
}

rt::Error ZelkorContractsCache::PreloadAccepted(const rt::Context& ctx, const eth::Address& recipient,
                                                const BlockNumber& blockNumber) {
  return Preload(ctx, kAccepted, recipient, blockNumber);
}

rt::Error ZelkorContractsCache::PreloadFinalized(const rt::Context& ctx, const eth::Address& recipient,
                                                 const BlockNumber& blockNumber) {
  return Preload(ctx, kFinalized, recipient, blockNumber);
}

// Take runs first because a finished preload is no longer in inFlight_. Only when neither a stored
// entry nor a preload under way exists does the read go to the provider, and that answer is
// returned without being stored.
rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::Read(const rt::Context& ctx, const Kind& kind,
                                                                    const eth::Address& recipient,
                                                                    const BlockNumber& blockNumber) {
  auto key = MakeKey(recipient, blockNumber, kind.status);
  if (!key) return rt::Wrap("building cache key", key.error());
  if (auto data = Take(*key)) {
    logger_->Trace(ctx, kind.hit, "recipient", recipient, "blockNumber", key->blockNumber);
    return *data;
  }
  if (auto answer = AwaitPreload(ctx, *key)) {
    logger_->Trace(ctx, kind.consumed, "recipient", recipient, "blockNumber", key->blockNumber);
    // The value may hold an error: a failed preload, or a cancelled wait, ends the read here with
    // no second try at the provider.
    return std::move(answer->value);
  }
  logger_->Trace(ctx, kind.miss, "recipient", recipient, "blockNumber", key->blockNumber);
  return ((*underlying_).*kind.read)(ctx, recipient, blockNumber);
}

// Hands out a preloaded answer only when it is not the excluded transaction. With transaction 1
// stored, excluding 9 takes the entry, while excluding 1 leaves it for a later plain read and asks
// the provider.
rt::Result<ConsensusDataTransactionData> ZelkorContractsCache::ReadExcluding(const rt::Context& ctx,
                                                                             const Kind& kind,
                                                                             const eth::Address& recipient,
                                                                             const BlockNumber& blockNumber,
                                                                             const eth::Hash& excludeTxID) {
  auto key = MakeKey(recipient, blockNumber, kind.status);
  // Without a block number there is no key, but that is no error here: the request goes on to the
  // provider as it came.
  if (key) {
    auto entry = cache_.Get(*key);
    // Looks at the entry without removing it, since Take deletes the key whatever it finds and
    // would lose an entry that is only excluded for this caller.
    if (entry && config_.Clock->Now() <= (*entry)->expiresAt && (*entry)->data.TxId != excludeTxID) {
      // Another reader or the sweeper may have removed the entry since the look above, so Take can
      // still come back empty.
      if (auto data = Take(*key)) {
        logger_->Trace(ctx, "cache hit (excluded peek)", "recipient", recipient, "blockNumber", key->blockNumber,
                       "status", static_cast<int>(kind.status));
        return *data;
      }
    }
    if (auto answer = AwaitPreload(ctx, *key)) {
      // Unlike Read, a failed wait or an excluded answer does not end the call; it falls through
      // to the provider's excluding read.
      if (answer->value && answer->value->TxId != excludeTxID) {
        logger_->Trace(ctx, "consumed in-flight preload (excluded peek)", "recipient", recipient, "blockNumber",
                       key->blockNumber);
        return std::move(answer->value);
      }
    }
  }
  return ((*underlying_).*kind.readExcluding)(ctx, recipient, blockNumber, excludeTxID);
}

// Fetches one answer on the caller's thread and makes it available to reads. The flight is
// registered before the fetch, so a read that arrives meanwhile finds it and waits.
rt::Error ZelkorContractsCache::Preload(const rt::Context& ctx, const Kind& kind, const eth::Address& recipient,
                                        const BlockNumber& blockNumber) {
  logger_->Trace(ctx, kind.preloading, "recipient", recipient, "blockNumber",
                 blockNumber ? blockNumber->str() : std::string("nil"));
  auto key = MakeKey(recipient, blockNumber, kind.status);
  if (!key) return rt::Wrap("building cache key", key.error());
  auto flight = std::make_shared<InFlight>();
  {
    std::lock_guard lock(inFlightMu_);
    // A duplicate preload returns success at once: it neither waits for the first one nor learns
    // whether that one fails.
    if (!inFlight_.try_emplace(*key, flight).second) return {};  // the preload under way delivers
  }
  auto fetched = ((*underlying_).*kind.read)(ctx, recipient, blockNumber);
  bool consumed = false;
  {
    // The result is written before the channel closes, and waiters take this same lock after
    // waking, so they see a complete result. Erasing the flight does not destroy it under them,
    // because each waiter holds its own shared pointer.
    std::lock_guard lock(inFlightMu_);
    if (fetched) {
      flight->data = *fetched;
    } else {
      flight->err = fetched.error();
    }
    flight->done.Close();
    consumed = flight->consumed;
    inFlight_.erase(*key);
  }
  // A failure goes to the caller and to the waiters but is not stored, so a later read asks the
  // provider again.
  if (!fetched) return fetched.error();
  if (!consumed) {
    // The time to live counts from the moment of storing, not from the start of the fetch.
    cache_.Set(*key, std::make_shared<const Entry>(Entry{*fetched, config_.Clock->Now() + config_.TTL}));
    {
      // The key is listed after the entry is stored. In the other order a sweep in between would
      // find no entry, drop the key, and later sweeps would not see the entry.
      std::unique_lock lock(keysMu_);
      keys_.push_back(*key);
    }
    logger_->Trace(ctx, "cache preloaded", "recipient", recipient, "blockNumber", key->blockNumber, "status",
                   static_cast<int>(kind.status));
  }
  return {};
}

std::optional<ConsensusDataTransactionData> ZelkorContractsCache::Take(const Key& key) {
  // This copy of the shared pointer keeps the entry alive past the deletion below, so its data can
  // still be read at the end.
  auto entry = cache_.Get(key);
  // An entry exactly at its expiry time still counts as present, which matches the strict
  // comparison in Sweep.
  const bool present = entry && config_.Clock->Now() <= (*entry)->expiresAt;
  (void)cache_.Delete(key);  // absent is no error here
  RemoveOneKey(key);
  if (!present) return std::nullopt;
  return (*entry)->data;
}

std::optional<ZelkorContractsCache::Answer> ZelkorContractsCache::AwaitPreload(const rt::Context& ctx,
                                                                              const Key& key) {
  std::shared_ptr<InFlight> flight;
  {
    std::lock_guard lock(inFlightMu_);
    auto it = inFlight_.find(key);
    if (it == inFlight_.end()) return std::nullopt;
    flight = it->second;
  }
  // Counts only the time spent blocked, so WaitingReads drops back as soon as the wait ends,
  // whatever its outcome.
  ++waiting_;
  auto signal = flight->done.Recv(ctx);
  --waiting_;
  // Nothing is sent on this channel; a close is the finish signal and arrives as ErrClosed. Any
  // other error, such as a cancelled context, becomes the reader's answer and leaves the flight
  // untouched.
  if (!signal && !rt::Is(signal.error(), rt::ErrClosed)) return Answer{signal.error()};
  std::lock_guard lock(inFlightMu_);
  flight->consumed = true;
  if (flight->err) return Answer{flight->err};
  return Answer{flight->data};
}

// Removes a single occurrence, since a key stored twice is listed twice, and does nothing when the
// key is absent. The search is linear in the number of listed keys.
void ZelkorContractsCache::RemoveOneKey(const Key& key) {
  std::unique_lock lock(keysMu_);
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) keys_.erase(it);
}

threads::Worker ZelkorContractsCache::StartLifecycle(lifecycle::Service& service) {
  service.Ready({});
  threads::Worker worker;
  // The worker captures a bare pointer to this cache, so the cache must outlive it. On a second
  // start the lambda does not run and an empty worker is returned.
  std::call_once(sweeperStarted_, [&] { worker = [this](const rt::Context& ctx) { return Sweeper(ctx); }; });
  return worker;
}

// Sleeps before sweeping, so the first sweep comes one full interval after the start. The loop
// ends when the sleep reports an error, and that is returned as a normal stop.
rt::Error ZelkorContractsCache::Sweeper(const rt::Context& ctx) {
  while (!config_.Clock->Sleep(ctx, config_.CleanupInterval)) Sweep();
  return {};
}

void ZelkorContractsCache::Sweep() {
  // Works on a copy because RemoveOneKey takes keysMu_ exclusively and would deadlock if the list
  // were still locked here.
  std::vector<Key> keys;
  {
    std::shared_lock lock(keysMu_);
    keys = keys_;
  }
  const auto now = config_.Clock->Now();
  for (const auto& key : keys) {
    auto entry = cache_.Get(key);
    // The entry was taken after its key was copied, or the key was listed twice and the first
    // occurrence already deleted it. Only the leftover key needs removing.
    if (!entry) {
      RemoveOneKey(key);
      continue;
    }
    if ((*entry)->expiresAt < now) {
      (void)cache_.Delete(key);
      RemoveOneKey(key);
      logger_->Debug(rt::Context::Background(), "cache entry expired", "recipient", key.recipient, "blockNumber",
                     key.blockNumber);
    }
  }
}

}  // namespace tw::cache
