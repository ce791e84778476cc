#pragma once

// RollupSubscriber: follows one event of one consensus contract and hands its events, oldest
// first and each once, to one consumer. It replays past logs from an optional start block in
// windows, then follows live logs until an optional end block, and survives the loss of its
// live log subscription by starting a new cycle that replays from the last block delivered.
//
//   auto sub = NewRollupSubscriber<Record>(filter, watch, logger, client, {address}, start, end);
//   auto stream = sub->Subscribe(ctx);            // events, and eof once the end block is reached
//   while (auto ev = stream->events.Recv(ctx)) ...
//   sub->Unsubscribe();                           // ends every task; returns at once
//
// The templates are defined in watch_impl.hpp and instantiated once, in watch.cpp, for the
// seventeen events of the family (events.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/threads/value_cell.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::contracts {

// A signal: carries nothing and is only ever closed (closing twice is harmless). Copies share it.
class Signal {
 public:
  void Close() const { ch_.Close(); }
  bool Closed() const { return ch_.Closed(); }

  // A Select case that is ready once the signal is closed.
  struct Case {
    rt::Chan<std::monostate> ch;
    bool TryFire(rt::Error&) { return ch.Closed(); }
    std::optional<rt::SteadyTime> Arm(const std::shared_ptr<rt::Waker>& w, rt::Registration& reg) {
      reg = ch.Watch(w);
      return std::nullopt;
    }
  };
  Case Fired() const { return Case{ch_}; }
  // Waits until the signal is closed.
  void Wait() const;

 private:
  rt::Chan<std::monostate> ch_{1};
};

template <class T>
using EventPtr = std::shared_ptr<const T>;

// One iterator shape over the past logs of any event.
template <class T>
class EventIterator {
 public:
  virtual ~EventIterator() = default;
  virtual rt::Error Close() = 0;
  virtual rt::Error Error() const = 0;
  virtual EventPtr<T> Event() const = 0;
  virtual bool Next() = 0;
};

// Wraps a binding's past-log iterator (Next, Error, Close and the field Event).
template <class T, class I>
class eventIterator final : public EventIterator<T> {
 public:
  using GetEvent = std::function<EventPtr<T>(const I&)>;
  eventIterator(std::unique_ptr<I> iter, GetEvent getEvent) : iter_(std::move(iter)), getEvent_(std::move(getEvent)) {}
  rt::Error Close() override { return iter_->Close(); }
  rt::Error Error() const override { return iter_->Error(); }
  EventPtr<T> Event() const override { return getEvent_(*iter_); }
  bool Next() override { return iter_->Next(); }

 private:
  std::unique_ptr<I> iter_;
  GetEvent getEvent_;
};

template <class T, class I>
std::unique_ptr<EventIterator<T>> adaptIterator(std::unique_ptr<I> iter,
                                                typename eventIterator<T, I>::GetEvent getEvent) {
  return std::make_unique<eventIterator<T, I>>(std::move(iter), std::move(getEvent));
}

// The settlement-chain client as the family needs it. CheckConnection (of WSSClient) is the
// keep-alive watchdog's probe.
class SubscriberClient : public zksync::WSSClient {
 public:
  virtual rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) = 0;
  virtual rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, uint64_t block) = 0;
};

// The chain client as a SubscriberClient.
std::shared_ptr<SubscriberClient> NewSubscriberClient(std::shared_ptr<zksync::ZkSynClient> client);

struct SubscriberSettings {
  rt::Duration keepAlivePeriod = std::chrono::seconds{60};  // silence before a live watch is replaced
  uint64_t window = 1000;                                    // blocks per past-log query
  size_t queue = 500;                                        // each of the subscriber's queues
  rt::Duration bloomPause = std::chrono::milliseconds{500};  // before the bloom-guided second query
  rt::Duration resubscribePause = std::chrono::seconds{1};   // between resubscription attempts
  int windowAttempts = 3;                                    // queries of a failing window
  rt::Duration windowPause = std::chrono::seconds{1};        // between them
  std::shared_ptr<const rt::Clock> clock{};                  // null: the real clock
};

template <class T>
struct EventStream {
  rt::Chan<EventPtr<T>> events;  // closed after the last event, whatever ended the stream
  Signal eof;                    // closed once the end block is reached (or by Unsubscribe)
};

template <class T>
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual rt::Result<EventStream<T>> Subscribe(const rt::Context& ctx) = 0;
  virtual void Unsubscribe() = 0;
  // Why the stream ended before its end (a window that kept failing); empty otherwise.
  virtual rt::Error Failure() const { return {}; }
};

// The past-log query of the event with its indexed arguments bound: blocks start..end.
template <class T>
using FilterHistoricalFunc =
    std::function<rt::Result<std::unique_ptr<EventIterator<T>>>(const rt::Context&, uint64_t start, std::optional<uint64_t> end)>;
// The live log watch of the same event: decoded records into sink from the start block (absent: new logs).
template <class T>
using WatchFunc = std::function<rt::Result<std::shared_ptr<bind::Subscription>>(const rt::Context&, std::optional<uint64_t> start,
                                                                              rt::Chan<T> sink)>;

// The identity of one log on the chain.
struct eventKey {
  uint64_t blockNumber = 0;
  uint64_t txIndex = 0;
  uint64_t logIndex = 0;
  auto operator<=>(const eventKey&) const = default;
};

inline const rt::Sentinel ErrSubscriberStopped{"subscriber stopped"};

template <class T>
class RollupSubscriber final : public EventSubscriber<T> {
 public:
  RollupSubscriber(FilterHistoricalFunc<T> filterHistorical, WatchFunc<T> watch, logging::CtxLoggerPtr logger,
                   std::shared_ptr<SubscriberClient> client, std::vector<eth::Address> addresses,
                   std::optional<uint64_t> start, std::optional<uint64_t> end, SubscriberSettings settings);
  // Unsubscribes: no task outlives the subscriber.
  ~RollupSubscriber() override;

  rt::Result<EventStream<T>> Subscribe(const rt::Context& ctx) override;
  void Unsubscribe() override;
  rt::Error Failure() const override;

  // The subscription name of the live watch, e.g. "consensusmain.ConsensusMainNewTransaction".
  static std::string Ident();

 private:
  // One subscription cycle: its stop signal and its tasks.
  struct Cycle {
    Signal done;
    threads::Group wg = threads::NewGroupNamed(rt::Context::Background(), "rollup-subscriber");
    rt::Context ctx;
    std::optional<uint64_t> from;  // the replay start, else the live start
    bool restarting = false;       // under mu_
  };
  struct Live {
    rt::Chan<EventPtr<T>> events;
    rt::Error watchErr;  // the live watch failed to open
  };
  struct Replay {
    rt::Chan<EventPtr<T>> events;
    std::shared_ptr<threads::Value<rt::Error>> failure;
  };
  struct Handle {
    Signal done, closed;
    std::function<void()> closer;
  };
  struct Watching {
    rt::Chan<T> sink;
    Handle handle;
    rt::Error err;
  };
  using StartCell = std::shared_ptr<threads::ValueR<std::optional<uint64_t>>>;

  rt::Error subscribe(const rt::Context& ctx, std::optional<uint64_t> start, bool resubscription);
  void unsubscribe();
  void reachEndBlock() { eof_.Close(); }
  void closeForward();  // under mu_
  bool stopped() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }
  bool restart(const std::shared_ptr<Cycle>& cycle);
  void resubscribeTask(const std::shared_ptr<Cycle>& cycle);
  rt::Error resubscribe(const rt::Context& ctx, std::optional<uint64_t> start);
  std::optional<uint64_t> resumeBlock(const Cycle& cycle) const;

  Replay historical(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle, uint64_t start, uint64_t to);
  rt::Error filter(const rt::Context& ctx, const Cycle& cycle, uint64_t first, uint64_t last, const rt::Chan<EventPtr<T>>& events);
  rt::Error filterRetrying(const rt::Context& ctx, const Cycle& cycle, uint64_t first, uint64_t last,
                           const rt::Chan<EventPtr<T>>& events, bool& found);
  std::pair<bool, rt::Error> filterOnce(const rt::Context& ctx, const Cycle& cycle, uint64_t first, uint64_t last,
                                        const rt::Chan<EventPtr<T>>& events);

  Live liveStream(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle, uint64_t start);
  Handle keepAlive(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle, StartCell block,
                   rt::Chan<pubsub::Message> pings, rt::Chan<T> events, rt::Chan<EventPtr<T>> forward);
  Watching startWatching(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle, StartCell block,
                         rt::Chan<pubsub::Message> pings);
  void unsubscribeSub();

  void forwarding(const rt::Context& ctx, const std::shared_ptr<Cycle>& cycle, std::optional<Replay> historicalEvents,
                  std::optional<rt::Chan<EventPtr<T>>> streamEvents);
  // The error and whether it came from the live log subscription.
  std::pair<rt::Error, bool> forward(const rt::Context& ctx, const Cycle& cycle, const rt::Chan<EventPtr<T>>& events,
                                     uint64_t& latest);
  void evictSeen(uint64_t block);

  const rt::Clock& clock() const { return settings_.clock ? *settings_.clock : rt::RealClock(); }

  FilterHistoricalFunc<T> filterHistorical_;
  WatchFunc<T> watch_;
  std::shared_ptr<SubscriberClient> client_;
  std::vector<eth::Address> addresses_;
  std::optional<uint64_t> start_;
  std::optional<uint64_t> end_;
  logging::CtxLoggerPtr logger_;
  SubscriberSettings settings_;

  mutable std::mutex mu_;  // the fields below up to resub_
  std::shared_ptr<Cycle> cycle_;
  bool unsubscribed_ = false;
  bool forwardClosed_ = false;
  rt::CancelFunc cancelRoot_;
  rt::Error failure_;
  std::optional<uint64_t> lastDelivered_;
  threads::Group resub_ = threads::NewGroupNamed(rt::Context::Background(), "rollup-resubscribe");

  rt::Chan<EventPtr<T>> forwardEvents_;
  Signal eof_;
  std::set<eventKey> seen_;  // the forwarding task's alone
  // The block at or past the end once one is delivered: the forwarding task's alone, held across
  // the replay and the live stream and across cycles, so that nothing after it goes out.
  std::optional<uint64_t> endBlock_;
  threads::ValueR<std::shared_ptr<bind::Subscription>> sub_;
  std::atomic<bool> hasLiveStream_{false};
};

template <class T>
std::shared_ptr<RollupSubscriber<T>> NewRollupSubscriber(FilterHistoricalFunc<T> filterHistorical, WatchFunc<T> watch,
                                                         logging::CtxLoggerPtr logger,
                                                         std::shared_ptr<SubscriberClient> client,
                                                         std::vector<eth::Address> addresses,
                                                         std::optional<uint64_t> start, std::optional<uint64_t> end,
                                                         SubscriberSettings settings = {}) {
  return std::make_shared<RollupSubscriber<T>>(std::move(filterHistorical), std::move(watch), std::move(logger),
                                               std::move(client), std::move(addresses), start, end, std::move(settings));
}

// The raw log of an event record (every record of the family has one).
template <class T>
const bind::RawLog* getRawLog(const EventPtr<T>& event) {
  return event ? &event->Raw : nullptr;
}

// An optional block number as a log value (null when absent).
logging::Value OptionalBlock(const std::optional<uint64_t>& block);

}  // namespace tw::contracts
