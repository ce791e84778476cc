/*
 * Turns chain heads into one event per block and hands the events to the kind routers. KickOff
 * passes the start block over a channel to Start, which subscribes the queues and then runs one
 * RouterTask per router and a single HeaderTask. A head travels from HeaderTask through FollowHead
 * and HandleRange to PublishChunk, and the broker carries the events to the router tasks. Progress
 * is kept in nextBlock_ under mu_, which SetUntilBlock reads as well. When the header task ends it
 * closes shutdown_, and the router tasks empty their queues and stop.
 */
#include "internal/node/infrastructure/eventrouter/event_router.hpp"

#include <algorithm>
#include <utility>

#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::eventrouter {
namespace {

constexpr std::string_view kHeaderSubscriber = "EventRouter.Start";

logging::RawJson HeaderJson(const ethrpc::Header& h) {
  return logging::RawJson{"{\"number\":" + (h.number ? std::to_string(*h.number) : std::string("null")) +
                          ",\"hash\":\"" + h.hash.Hex() + "\",\"time\":" + std::to_string(h.time) + "}"};
}

// One log query through the retry routine (its defaults, then the context's options).
rt::Result<std::vector<ethrpc::Log>> QueryLogs(ZkSyncClient& client, const rt::Context& ctx, ethrpc::FilterQuery query) {
  std::vector<ethrpc::Log> logs;
  auto err = retry::Do(ctx, [&]() -> rt::Error {
    // The query is passed as it is and not moved, because a retry sends the same one again. The
    // logs are set only by an attempt that succeeds.
    auto got = client.FilterLogs(ctx, query);
    if (!got) return got.error();
    logs = std::move(*got);
    return {};
  });
  if (err) return err;
  return logs;
}

}  // namespace

// The later initialisers read members, not parameters, since the parameters have been moved from
// by then. This relies on the declaration order in the class: clock_ after settings_, and routers_
// after pubsub_, consensusContracts_ and logger_.
EventRouter::EventRouter(std::shared_ptr<ZkSyncClient> client, logging::CtxLoggerPtr logger,
                         std::shared_ptr<const ConsensusContracts> contracts, std::shared_ptr<pubsub::PubSub> broker,
                         std::shared_ptr<LogFilter> logFilter, EventRouterSettings settings)
    : client_(std::move(client)),
      logger_(logger ? std::move(logger) : logging::NewNoCtxLogger()),
      consensusContracts_(std::move(contracts)),
      pubsub_(std::move(broker)),
      logFilter_(std::move(logFilter)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : rt::RealClockPtr()),
      routers_(NewRouters(pubsub_, consensusContracts_, logger_)) {}

std::shared_ptr<EventRouter> NewEventRouter(std::shared_ptr<ZkSyncClient> client, logging::CtxLoggerPtr logger,
                                            std::shared_ptr<pubsub::PubSub> broker,
                                            std::shared_ptr<const ConsensusContracts> contracts,
                                            std::shared_ptr<LogFilter> logFilter, EventRouterSettings settings) {
  return std::make_shared<EventRouter>(std::move(client), std::move(logger), std::move(contracts), std::move(broker),
                                       std::move(logFilter), settings);
}

// Reached from the header task and from Start, so one run can call it twice; call_once keeps the
// channel from being closed a second time.
void EventRouter::Finish() {
  std::call_once(finished_, [this] { shutdown_.Close(); });
}

rt::Error EventRouter::KickOff(const rt::Context& ctx, uint64_t from) {
  // The exchange lets one of several concurrent callers through. The others return without an
  // error at once, even if the start block has not been taken yet.
  if (kickedOff_.exchange(true)) {
    logger_->Warn(ctx, "Event router was started twice");
    return {};
  }
  std::optional<std::monostate> finished;
  auto which = rt::Select(ctx, rt::SendCase(fromBlockNumberCh_, from), rt::RecvCase(shutdown_, finished));
  if (!which) {
    kickedOff_ = false;  // not handed over: a later call may try again
    return which.error();
  }
  if (*which == 1) return ErrNotRunning;
  logger_->Info(ctx, "Starting event router", "from", from);
  // No second start block can follow, so a later Start finds the channel closed, receives no value
  // and ends with ErrNotRunning.
  fromBlockNumberCh_.Close();
  return {};
}

rt::Error EventRouter::SetUntilBlock(uint64_t blockNumber) {
  {
    std::lock_guard lock(mu_);
    // With nextBlock_ at 101, an until block of 100 is refused with 100 as the latest, and 101 is
    // accepted. Before Start has taken the start block there is nothing to compare with, so the
    // number is stored unchecked. The test for above 0 keeps the subtraction from wrapping.
    if (nextBlock_ && *nextBlock_ > 0 && blockNumber < *nextBlock_) return rt::MakeError<UntilBlockError>(*nextBlock_ - 1);
    untilBlockNumber_ = blockNumber;
  }
  logger_->Info(rt::Context::Background(), "Setting 'until block number'", "number", blockNumber);
  return {};
}

rt::Error EventRouter::Start(const rt::Context& ctx) {
  std::optional<uint64_t> from;
  auto which = rt::Select(ctx, rt::RecvCase(fromBlockNumberCh_, from));
  if (!which || !from) {
    Finish();
    return which ? rt::Error(ErrNotRunning) : which.error();
  }
  {
    std::lock_guard lock(mu_);
    nextBlock_ = *from;
  }
  // Subscribed before any routing, so that heads arriving while the known head is being routed
  // wait in the queue.
  auto heads = pubsub_->Subscribe(pubsub::kTopicNewHeader, kHeaderSubscriber);
  auto group = threads::NewGroup(ctx);
  std::vector<pubsub::Queue> queues;
  queues.reserve(routers_.size());
  // Every router's queue is subscribed here, before the header task exists; a subscription made
  // inside the task could come after the first block events and miss them.
  for (const auto& r : routers_) {
    auto q = pubsub_->Subscribe(pubsub::kTopicBlockEvent, r->Name());
    queues.push_back(q);
    group.Go([this, r, q](const rt::Context& gctx) { return RouterTask(gctx, *r, q); });
  }
  group.Go([this, heads, f = *from](const rt::Context& gctx) {
    // The destructor runs on every way out of HeaderTask, after its last publish has returned.
    // RouterTask depends on this order when it takes the closed signal to mean that no more events
    // will come.
    struct Closer {
      EventRouter* self;
      ~Closer() { self->Finish(); }
    } closer{this};
    return HeaderTask(gctx, heads, f);
  });
  auto err = group.Wait();
  // Router tasks return no error when the context ends, so the group may report success for a
  // cancelled run.
  if (!err && ctx.Done()) err = ctx.Err();  // ended with the caller's context
  // The queues are given up only after Wait, since the tasks read from them until they end.
  pubsub_->Unsubscribe(pubsub::kTopicNewHeader, heads);
  for (const auto& q : queues) pubsub_->Unsubscribe(pubsub::kTopicBlockEvent, q);
  Finish();
  return err;
}

// Handles one router's events one at a time, in queue order. The first failing event ends the task
// with its error, and so does a message of another type or a closed queue.
rt::Error EventRouter::RouterTask(const rt::Context& ctx, Router& router, const pubsub::Queue& events) {
  // The end of ctx ends the task without an error of its own: Start reports it once, and the
  // group writes a line (with a stack) for every worker error.
  auto handle = [&](const pubsub::Message& m) -> rt::Error {
    const auto* event = m.As<BlockEvent>();
    if (!event) return rt::MakeError<InvalidEventTypeError>(m.TypeName());
    return router.Handle(ctx, event->blockNumber, event->logs);
  };
  for (;;) {
    if (ctx.Done()) return {};
    std::optional<pubsub::Message> m;
    std::optional<std::monostate> finished;
    auto which = rt::Select(ctx, rt::RecvCase(events, m), rt::RecvCase(shutdown_, finished));
    if (!which) return {};
    if (*which == 1) {
      // The header task finishes only after its last block event is queued, but Select may
      // have found the queue empty just before those events and the finish arrived: what is
      // queued now is handed on before the task ends.
      while (auto queued = events.TryRecv()) {
        if (ctx.Done()) return {};
        TW_RETURN_IF_ERROR(handle(*queued));
      }
      return {};
    }
    if (!m) return rt::ErrClosed;
    TW_RETURN_IF_ERROR(handle(*m));
  }
}

// Waits for a head or a poll tick and routes up to what it finds. It ends without an error when
// FollowHead says stop, and otherwise with the error of what went wrong or the graceful shutdown
// error.
rt::Error EventRouter::HeaderTask(const rt::Context& ctx, const pubsub::Queue& heads, uint64_t from) {
  // The highest head of the subscription so far, and the highest block routed before its head
  // came (from the known head or a poll): a head between the two is the subscription catching
  // up, not a reorganisation.
  uint64_t lastHead = 0;
  uint64_t routedAhead = 0;
  if (const uint64_t known = settings_.knownHead ? settings_.knownHead() : 0; known >= from && known > 0) {
    logger_->Debug(ctx, "Routing up to the known head", "number", known, "from", from);
    auto stop = FollowHead(ctx, known, nullptr);
    if (!stop) return stop.error();
    if (*stop) return {};
    routedAhead = known;
  }
  bool headSinceTick = false;
  auto nextPoll = clock_->Now() + settings_.headPoll;
  for (;;) {
    std::optional<pubsub::Message> m;
    // The poll deadline is fixed and heads do not push it back; they only set headSinceTick. A
    // tick that finds the flag set clears it and skips the poll. With a period of 10 seconds and
    // the last head at second 12, the tick at 20 is skipped and the one at 30 polls.
    auto which = rt::Select(ctx, rt::RecvCase(heads, m), rt::TimerCase(*clock_, nextPoll));
    if (!which) {
      logger_->Info(ctx, "Gracefully shutting down event router");
      return threads::ErrStartGracefulShutdown;
    }
    if (*which == 1) {
      nextPoll = clock_->Now() + settings_.headPoll;
      if (std::exchange(headSinceTick, false)) continue;
      auto polled = PollHead(ctx);
      if (!polled || !polled->number || *polled->number < from) continue;
      uint64_t next = 0;
      {
        std::lock_guard lock(mu_);
        next = nextBlock_.value_or(from);
      }
      // Without this check a poll on a quiet chain would reach HandleRange with an old block and
      // log a reorganisation each time.
      if (*polled->number < next) continue;  // nothing new
      logger_->Debug(ctx, "Routing up to the polled head", "number", *polled->number);
      auto stop = FollowHead(ctx, *polled->number, &*polled);
      if (!stop) return stop.error();
      if (*stop) return {};
      routedAhead = std::max(routedAhead, *polled->number);
      continue;
    }
    if (!m) {
      logger_->Warn(ctx, "Header channel closed");
      return ErrHeaderChannelClosed;
    }
    const auto* header = m->As<ethrpc::Header>();
    if (!header) {
      logger_->Error(ctx, "Failed to cast event to types.Header");
      return ErrCastHeader;
    }
    if (!header->number) {
      logger_->Warn(ctx, "Skipping header without a number", "header", HeaderJson(*header));
      continue;
    }
    headSinceTick = true;
    const uint64_t number = *header->number;
    logger_->Debug(ctx, "Received new header", "number", number);
    if (number < from) {
      logger_->Debug(ctx, "Skipping header, because it is before the start block", "number", number, "from", from);
      continue;
    }
    // Must be worked out before lastHead is raised, or number > lastHead could not hold. Say
    // blocks up to 150 were routed ahead: heads 120 and 130 are skipped, but 125 after 130 is not
    // above lastHead and goes on to HandleRange, which warns of a reorganisation. Head 151 is
    // routed as usual.
    const bool catchingUp = number > lastHead && number <= routedAhead;
    lastHead = std::max(lastHead, number);
    if (catchingUp) {
      logger_->Debug(ctx, "Skipping header, its blocks were routed already", "number", number);
      continue;
    }
    auto stop = FollowHead(ctx, number, header);
    if (!stop) return stop.error();
    if (*stop) return {};
  }
}

rt::Result<bool> EventRouter::FollowHead(const rt::Context& ctx, uint64_t number, const ethrpc::Header* header) {
  std::optional<uint64_t> until;
  uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    until = untilBlockNumber_;
    next = nextBlock_.value_or(0);
  }
  // A head equal to the until block is routed but does not stop the router; the next higher head
  // does. With an until block of 200, head 203 routes 198 to 200 if 198 is next, and nothing if
  // 201 is next, then stops in both cases.
  const bool pastUntil = until && number > *until;
  rt::Error err;
  if (!pastUntil) {
    err = HandleRange(ctx, number, header);
  } else if (next <= *until) {
    // A head beyond the until block: the blocks up to it are still routed.
    err = HandleRange(ctx, *until, header);
  }
  if (err) {
    if (threads::IsShutdown(ctx)) return true;
    logger_->Error(ctx, "Failed to handle header", "error", err, "number", number);
    return rt::Wrap("failed to handle header", err);
  }
  if (pastUntil) {
    logger_->Info(ctx, "Reached 'until block number', stopping event router", "number", *until);
    return true;
  }
  return false;
}

std::optional<ethrpc::Header> EventRouter::PollHead(const rt::Context& ctx) {
  // Half the period leaves time before the next tick, which was set before this call. A failed
  // read is only logged, and the next tick without heads tries again.
  auto [pctx, cancel] = rt::WithClockDeadline(ctx, clock_, clock_->Now() + settings_.headPoll / 2);
  auto head = client_->HeaderByNumber(pctx, std::nullopt);
  cancel();
  if (!head) {
    logger_->Debug(ctx, "Failed to read the chain head in event router", "error", head.error());
    return std::nullopt;
  }
  return *head;
}

// Fetches and publishes the blocks from nextBlock_ up to the given one, inclusive, in chunks. A
// target below nextBlock_ changes nothing but the processing number and is no error.
rt::Error EventRouter::HandleRange(const rt::Context& parent, uint64_t to, const ethrpc::Header* header) {
  const auto ctx = header ? logging::AddFields(parent, "header", HeaderJson(*header)) : parent;
  processingBlockNumber_.Set(to);
  uint64_t next = 0;
  {
    std::lock_guard lock(mu_);
    next = nextBlock_.value_or(0);
  }
  if (to < next) {
    logger_->Warn(ctx, "Skipping bigger block, probably a reorg happened", "current", next - 1, "new", to);
    return {};
  }
  const std::vector<eth::Address> addresses = {consensusContracts_->GetMainAddress(),
                                               consensusContracts_->GetStakingAddress(),
                                               consensusContracts_->GetIdlenessAddress()};
  // Captures the address list by reference, so this filter must not be kept beyond the call. It
  // asks for the three contracts only, while blockWide asks for the logs of every address.
  RangeFilter rangeFilter = [this, &addresses](const rt::Context& c, uint64_t a, uint64_t b) {
    ethrpc::FilterQuery q;
    q.fromBlock = ethrpc::BigInt(a);
    q.toBlock = ethrpc::BigInt(b);
    q.addresses = addresses;
    return QueryLogs(*client_, c, std::move(q));
  };
  RangeFilter blockWide = [this](const rt::Context& c, uint64_t a, uint64_t b) {
    ethrpc::FilterQuery q;
    q.fromBlock = ethrpc::BigInt(a);
    q.toBlock = ethrpc::BigInt(b);
    return QueryLogs(*client_, c, std::move(q));
  };
  HeaderLookup fromChain = [this](const rt::Context& c, uint64_t n) {
    return client_->HeaderByNumber(c, ethrpc::BigInt(n));
  };
  std::optional<ethrpc::Header> inHand;
  if (header) inHand = *header;
  // Saves a request when the header in hand belongs to the block asked for. The number is compared
  // because the range may end at the until block, below that header.
  HeaderLookup prefetched = [&inHand, fromChain](const rt::Context& c, uint64_t n) -> rt::Result<ethrpc::Header> {
    if (inHand && inHand->number && *inHand->number == n) return *inHand;
    return fromChain(c, n);
  };
  for (uint64_t cursor = next; cursor <= to;) {
    // With chunkBlocks at 2000, blocks 1 to 5000 are split into 1 to 2001, 2002 to 4002 and 4003
    // to 5000. Comparing the difference avoids an overflow of cursor + chunkBlocks near the
    // largest number.
    const uint64_t end = to - cursor > settings_.chunkBlocks ? cursor + settings_.chunkBlocks : to;
    auto logs = logFilter_->FilterLogsWithBloomCheck(ctx, cursor, end, addresses, rangeFilter, blockWide,
                                                     end == to ? prefetched : fromChain, logger_);
    if (!logs) {
      if (threads::IsShutdown(ctx)) return {};
      logger_->Error(ctx, "Failed to filter logs", "fromBlock", cursor, "toBlock", end, "error", logs.error());
      return rt::Wrap("failed to filter logs", logs.error());
    }
    logger_->Debug(ctx, "Fetched logs", "fromBlock", cursor, "toBlock", end, "logs", logs->size());
    TW_RETURN_IF_ERROR(PublishChunk(ctx, cursor, end, std::move(*logs)));
    {
      std::lock_guard lock(mu_);
      // Moves on only after the whole chunk is published, so a chunk that failed does not count as
      // routed.
      nextBlock_ = end + 1;
    }
    // Leaves before the increment: if the target were the largest uint64_t, end + 1 would be 0 and
    // the loop would start over.
    if (end == to) break;
    cursor = end + 1;
  }
  return {};
}

// Sorts the logs into one slot per block, then publishes the slots in ascending order. For blocks
// 100 to 102 and a single log in 101, the log goes to slot 1, and 100 and 102 are published empty.
// The range must not be reversed, since its length is to - from + 1.
rt::Error EventRouter::PublishChunk(const rt::Context& ctx, uint64_t from, uint64_t to, std::vector<ethrpc::Log> logs) {
  std::vector<BlockEvent> blocks(to - from + 1);
  for (uint64_t i = 0; i < blocks.size(); ++i) blocks[i].blockNumber = from + i;
  for (const auto& log : logs) {
    auto raw = zksync::ToRawLog(log);
    // The bounds must hold before the block number is used as an index below; a log that has no
    // raw form is skipped here too.
    if (log.blockNumber < from || log.blockNumber > to || !raw) {
      logger_->Warn(ctx, "Skipping log outside the fetched blocks", "blockNumber", log.blockNumber, "fromBlock", from,
                    "toBlock", to);
      continue;
    }
    blocks[log.blockNumber - from].logs.push_back(std::move(*raw));
  }
  for (auto& b : blocks) {
    // Each event is moved into one shared constant object, so the routers' queues refer to the
    // same logs. A failed publish returns at once and leaves the later blocks unpublished.
    TW_RETURN_IF_ERROR(pubsub_->PublishWait(ctx, pubsub::kTopicBlockEvent,
                                            pubsub::Message::Share(std::make_shared<const BlockEvent>(std::move(b)))));
  }
  return {};
}

}  // namespace tw::eventrouter
