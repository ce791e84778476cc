#pragma once

// The event router: from the start block that the engine hands it once, every new head
// becomes one block event per block (the logs of the consensus-main, staking and idleness
// contracts in that block, empty blocks included), published in ascending order on
// "block_event", where the eighteen event-kind routers take them up.
//
//   auto router = eventrouter::NewEventRouter(chain, logger, broker, contracts, logFilter);
//   group.Go([&](const rt::Context& ctx) { return router->Start(ctx); });   // the service's worker
//   router->KickOff(ctx, startBlock);                                         // the engine, once
//
// Block events and the kinds' records are published with PublishWait, chunk by chunk (at most
// 2,001 blocks each), so a slow watcher slows the router down instead of losing events and
// memory holds one chunk; a failed chunk leaves the blocks after the last published one to the
// next head.
//
// A quiet chain may make no head for a long time: on the kick-off the router routes up to the
// head the node knows already, and while no head comes for a poll period it reads the chain's
// head itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "internal/node/infrastructure/eventrouter/interfaces.hpp"
#include "internal/node/infrastructure/eventrouter/routers.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/value_cell.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::eventrouter {

inline const rt::Sentinel ErrHeaderChannelClosed{"header channel closed"};
inline const rt::Sentinel ErrCastHeader{"failed to cast event to types.Header"};
inline const rt::Sentinel ErrNotRunning{"event router is not running"};

// A message on a router's queue that is not a block event: "invalid event type: <type>".
class InvalidEventTypeError final : public rt::ErrorValue {
 public:
  explicit InvalidEventTypeError(std::string type) : Type(std::move(type)) {}
  std::string Message() const override { return "invalid event type: " + Type; }
  std::string Type;
};

// An until block that is not above the latest routed block.
class UntilBlockError final : public rt::ErrorValue {
 public:
  explicit UntilBlockError(uint64_t latest) : Latest(latest) {}
  std::string Message() const override {
    return "block number must be greater than the latest block number: " + std::to_string(Latest);
  }
  uint64_t Latest;
};

// The message of "block_event": one block's logs of the three contracts, in the order the log
// query returned them. Published by reference; nobody changes it afterwards.
struct BlockEvent {
  uint64_t blockNumber = 0;
  std::vector<bind::RawLog> logs;
};

// A signal that fires by closing.
using Signal = rt::Chan<std::monostate>;

struct EventRouterSettings {
  // A chunk spans at most chunkBlocks + 1 blocks.
  uint64_t chunkBlocks = 2000;
  // The newest head the node has seen (0: none), routed up to on the kick-off; null: none.
  std::function<uint64_t()> knownHead;
  // No head for this long: the router reads the chain's head (each read bounded by half of it).
  rt::Duration headPoll = std::chrono::seconds(10);
  std::shared_ptr<const rt::Clock> clock;  // null: the real clock
};

class EventRouter {
 public:
  // Hands the start block to Start, once; waits until Start has taken it. A second call logs
  // "Event router was started twice" and changes nothing. Fails with ctx's error when ctx ends
  // first (the block was not handed over, and a later call may try again), and with
  // ErrNotRunning when the router has finished.
  rt::Error KickOff(const rt::Context& ctx, uint64_t from);
  // The router's whole life: waits for the start block, then routes until the until block,
  // a failure or the end of ctx.
  rt::Error Start(const rt::Context& ctx);
  // The last block to route; refused when it is not above the latest routed block.
  rt::Error SetUntilBlock(uint64_t blockNumber);
  // Closed once the router has finished (also when Start ends before the kick-off).
  Signal FinishedChannel() const { return shutdown_; }
  // The head being handled, or handled last; 0 before the first.
  uint64_t ProcessingBlockNumber() const { return processingBlockNumber_.Get(); }

  EventRouter(std::shared_ptr<ZkSyncClient> client, logging::CtxLoggerPtr logger,
              std::shared_ptr<const ConsensusContracts> contracts, std::shared_ptr<pubsub::PubSub> broker,
              std::shared_ptr<LogFilter> logFilter, EventRouterSettings settings);

 private:
  rt::Error HeaderTask(const rt::Context& ctx, const pubsub::Queue& heads, uint64_t from);
  rt::Error RouterTask(const rt::Context& ctx, Router& router, const pubsub::Queue& events);
  // Routes up to the head `number` (up to the until block when it is past it); true when the
  // header task is to end without an error (past the until block, or a shutdown), an error
  // when it is to end with one.
  rt::Result<bool> FollowHead(const rt::Context& ctx, uint64_t number, const ethrpc::Header* header);
  // The chain's head, read within half the poll period; none when it cannot be read.
  std::optional<ethrpc::Header> PollHead(const rt::Context& ctx);
  // Routes the blocks after the latest routed one up to `to` for the head `header`, when one
  // is in hand (its header answers the bloom check's lookup of its own block).
  rt::Error HandleRange(const rt::Context& ctx, uint64_t to, const ethrpc::Header* header);
  rt::Error PublishChunk(const rt::Context& ctx, uint64_t from, uint64_t to, std::vector<ethrpc::Log> logs);
  void Finish();

  std::shared_ptr<ZkSyncClient> client_;
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<const ConsensusContracts> consensusContracts_;
  std::shared_ptr<pubsub::PubSub> pubsub_;
  std::shared_ptr<LogFilter> logFilter_;
  EventRouterSettings settings_;
  std::shared_ptr<const rt::Clock> clock_;
  std::vector<std::shared_ptr<Router>> routers_;

  mutable std::mutex mu_;
  // The next block to route (latestBlockNumber + 1); absent until Start takes the start block.
  std::optional<uint64_t> nextBlock_;
  std::optional<uint64_t> untilBlockNumber_;

  threads::ValueR<uint64_t> processingBlockNumber_{0};
  rt::Chan<uint64_t> fromBlockNumberCh_{rt::kUnbuffered};
  Signal shutdown_{1};
  std::once_flag finished_;
  std::atomic<bool> kickedOff_{false};
};

std::shared_ptr<EventRouter> NewEventRouter(std::shared_ptr<ZkSyncClient> client, logging::CtxLoggerPtr logger,
                                            std::shared_ptr<pubsub::PubSub> broker,
                                            std::shared_ptr<const ConsensusContracts> contracts,
                                            std::shared_ptr<LogFilter> logFilter, EventRouterSettings settings = {});

}  // namespace tw::eventrouter
