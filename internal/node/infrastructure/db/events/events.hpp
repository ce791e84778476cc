#pragma once

// The contract event log: per settlement block, an index of the rounds accepted, unaccepted or
// finalized in it, with 2,048-bit blooms at block and round level, and the accepted rounds'
// events; queried over a block range with a filter on address, topics and kind.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/lifecycle.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/node/infrastructure/db/events/bloom.hpp"
#include "internal/node/infrastructure/db/events/raw_event.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::events {

using dbcommon::TxUID;
using dbcommon::Writer;
using dbkeys::Block;

// One kind per index entry; a mask is any combination.
enum Kind : uint8_t {
  kAccepted = 1,
  kUnaccepted = 2,
  kFinalized = 4,
};

inline constexpr size_t kMaxEventsPerRound = 65535;
inline const rt::Sentinel ErrTooManyEvents{"too many events in one round"};
inline const rt::Sentinel ErrPoolNotStarted{"event query pool not started"};
inline const rt::Sentinel ErrPoolStopped{"event query pool stopped"};

// One event as a query reports it. Blob refers to the stored value and is valid only during
// the callback.
struct CallbackEvent {
  std::array<Topic, 4> Topics{};
  std::span<const uint8_t> Blob;
  uint8_t Kind = 0;
  eth::Address Address;
  dbkeys::Block Block;
  dbcommon::TxUID TxUID;
  uint16_t Index = 0;
};

using Callback = std::function<rt::Error(const CallbackEvent&)>;

class Filter {
 public:
  // An empty address set accepts every address; an empty topic set accepts every topic at its
  // position. The bloom list is derived from the sets (see NewFilter).
  Filter() = default;
  Filter(std::unordered_set<eth::Address> addresses, std::array<std::set<Topic>, 4> topics, uint8_t kindMask,
         ManyBloomFilter bloom)
      : addresses_(std::move(addresses)), topics_(std::move(topics)), kindMask_(kindMask), bloom_(std::move(bloom)) {}

  bool AcceptsAddress(const eth::Address& a) const { return addresses_.empty() || addresses_.contains(a); }
  // position above 3 is a programming error.
  bool AcceptsTopic(size_t position, const Topic& topic) const;
  bool AcceptsKind(uint8_t kind) const { return (kind & kindMask_) != 0; }
  uint8_t KindMask() const { return kindMask_; }
  const ManyBloomFilter& GetBloom() const { return bloom_; }

 private:
  std::unordered_set<eth::Address> addresses_;
  std::array<std::set<Topic>, 4> topics_;
  uint8_t kindMask_ = 0;
  ManyBloomFilter bloom_;
};

// A filter with a bloom list consistent with its sets: one bloom per combination of one
// address (when the address set is not empty) and one topic of each non-empty topic set. Above
// kMaxBloomCombinations combinations the list holds one empty bloom, which skips nothing.
inline constexpr size_t kMaxBloomCombinations = 1024;
Filter NewFilter(std::vector<eth::Address> addresses, std::array<std::vector<Topic>, 4> topics, uint8_t kindMask);

class BlockBuilder {
 public:
  virtual ~BlockBuilder() = default;
  virtual rt::Error Commit() = 0;
  virtual rt::Error TxAccepted(const eth::Address& address, const TxUID& uid, const std::vector<RawEvent>& events) = 0;
  virtual rt::Error TxFinalized(const eth::Address& address, const TxUID& uid) = 0;
  virtual rt::Error TxUnaccepted(const eth::Address& address, const TxUID& uid) = 0;
};

// The builder of one block's index over the block's batch. TxAccepted, TxUnaccepted and
// TxFinalized may interleave from several tasks (the batch must then accept their writes);
// Commit writes the block record and may be called again.
class BlockBuilderProvider final : public BlockBuilder {
 public:
  BlockBuilderProvider(Block block, std::shared_ptr<kv::Store> db, Writer& batch)
      : block_(block), db_(std::move(db)), batch_(batch) {}

  rt::Error Commit() override;
  rt::Error TxAccepted(const eth::Address& address, const TxUID& uid, const std::vector<RawEvent>& events) override;
  rt::Error TxFinalized(const eth::Address& address, const TxUID& uid) override;
  rt::Error TxUnaccepted(const eth::Address& address, const TxUID& uid) override;

 private:
  rt::Error AddKindEntry(Kind kind, const TxUID& uid);
  rt::Error AddExisting(Kind kind, const eth::Address& address, const TxUID& uid);

  Block block_;
  std::shared_ptr<kv::Store> db_;
  Writer& batch_;
  std::atomic<uint32_t> kindMask_{0};
  AtomicBloom bloomBuilder_;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual rt::Error Close() = 0;
  virtual std::unique_ptr<BlockBuilder> NewBlockBuilder(const Block& block, Writer& w) = 0;
  // Reports every matching event of blocks from <= b < to; the first error ends the query.
  virtual rt::Error Query(const rt::Context& ctx, const Filter& filter, const Block& from, const Block& to,
                          const Callback& cb) = 0;
  virtual std::optional<threads::Worker> StartLifecycle(dbcommon::LifecycleService& service) = 0;
};

class RepositoryProvider final : public Repository, public dbcommon::LifecycleComponent {
 public:
  static constexpr int kQueryWorkers = 4;

  RepositoryProvider(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  std::string LifecycleName() const override { return "events"; }
  rt::Error Close() override;
  std::unique_ptr<BlockBuilder> NewBlockBuilder(const Block& block, Writer& w) override;
  std::unique_ptr<BlockBuilderProvider> NewBlockBuilderProvider(const Block& block, Writer& w);
  rt::Error Query(const rt::Context& ctx, const Filter& filter, const Block& from, const Block& to,
                  const Callback& cb) override;
  // The worker creates the query pool over the lifecycle's context, reports ready and returns.
  std::optional<threads::Worker> StartLifecycle(dbcommon::LifecycleService& service) override;

 private:
  rt::Error InspectBlock(const rt::Context& ctx, const threads::Pool& pool, const Filter& filter, const Block& block,
                         const Callback& cb);
  rt::Error InspectRound(logging::Logger& log, const Filter& filter, const Block& block, uint8_t kind,
                         const TxUID& uid, const Callback& cb) const;
  rt::Error InspectEvent(logging::Logger& log, const Filter& filter, const CallbackEvent& base,
                         uint16_t index, const Callback& cb) const;
  std::optional<threads::Pool> GetPool() const;

  logging::LoggerPtr logger_;
  std::shared_ptr<kv::Store> db_;
  mutable std::mutex mu_;
  std::optional<threads::Pool> pool_;
};

std::shared_ptr<RepositoryProvider> NewRepository(logging::LoggerPtr logger, std::shared_ptr<kv::Store> db);

}  // namespace tw::events
