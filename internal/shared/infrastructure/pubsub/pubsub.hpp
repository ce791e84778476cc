#pragma once

// The node's in-process event bus. Publishers hand a message to a named topic; every
// subscriber of the topic has its own queue of 2000 messages, and a full queue drops the
// message for that subscriber (with a WARN line), so Publish never waits.
//
//   auto broker = pubsub::NewBroker(runCtx, logger);
//   auto heads = broker->Subscribe(pubsub::kTopicNewHeader, "keep-alive");
//   broker->Publish(pubsub::kTopicNewHeader, header);            // copied once, then shared
//   while (auto m = heads.Recv(ctx)) { const Header* h = m->As<Header>(); ... }
//   broker->Unsubscribe(pubsub::kTopicNewHeader, heads);
//
// Subscribers must expect their queue to be closed by the broker at shutdown.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::pubsub {

// An immutable message of any type. Copies share the one value (a reference count), so every
// subscriber of a topic sees the same object; readers get it back with As<T>().
class Message {
 public:
  Message() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Message>)
  Message(T&& value)  // NOLINT: any value is a message
      : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))), type_(&typeid(std::decay_t<T>)) {}

  // A message over an object that is already shared, without copying it.
  template <class T>
  static Message Share(std::shared_ptr<const T> value) {
    Message m;
    m.type_ = &typeid(T);
    m.value_ = std::move(value);
    return m;
  }

  // The value when it is a T, else null.
  template <class T>
  const T* As() const {
    return type_ && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  std::shared_ptr<const T> Ptr() const {
    return As<T>() ? std::static_pointer_cast<const T>(value_) : nullptr;
  }
  bool Empty() const { return value_ == nullptr; }
  // The held value's type as the compiler names it; "nil" for an empty message.
  std::string TypeName() const { return type_ ? type_->name() : "nil"; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

using Queue = rt::Chan<Message>;

// A topic name; its text form is the name itself.
class Topic {
 public:
  constexpr explicit Topic(std::string_view name) : name_(name) {}
  constexpr operator std::string_view() const { return name_; }  // NOLINT: a topic is its name
  std::string String() const { return std::string(name_); }

 private:
  std::string_view name_;
};

inline constexpr Topic kTopicNewHeader{"new-header"};
inline constexpr Topic kTopicBlockEvent{"block_event"};
inline constexpr Topic kTopicTxNewTransaction{"tx-new-transaction"};
inline constexpr Topic kTopicTxActivated{"tx-activated"};
inline constexpr Topic kTopicTxReceiptProposed{"tx-receipt-proposed"};
inline constexpr Topic kTopicTxVoteCommitted{"tx-vote-committed"};
inline constexpr Topic kTopicTxLeaderRevealed{"tx-leader-revealed"};
inline constexpr Topic kTopicTxVoteRevealed{"tx-vote-revealed"};
inline constexpr Topic kTopicTxAccepted{"tx-accepted"};
inline constexpr Topic kTopicTxUndetermined{"tx-undetermined"};
inline constexpr Topic kTopicTxFinalized{"tx-finalized"};
inline constexpr Topic kTopicTxLeaderRotated{"tx-leader-rotated"};
inline constexpr Topic kTopicTxLeaderTimeout{"tx-leader-timeout"};
inline constexpr Topic kTopicTxLeaderIdlenessProcessed{"tx-leader-idleness-processed"};
inline constexpr Topic kTopicTxAppealStarted{"tx-appeal-started"};
inline constexpr Topic kTopicTxLeaderChanged{"tx-leader-changed"};
inline constexpr Topic kTopicEpochAdvance{"epoch-advance"};
inline constexpr Topic kTopicEpochFinalize{"epoch-finalize"};
inline constexpr Topic kTopicTimeoutsSet{"timeouts-set"};
inline constexpr Topic kTopicSetEpochMinDuration{"set-epoch-min-duration"};
inline constexpr Topic kTopicZelkorSyncedBlock{"zelkor-synced-block"};
inline constexpr Topic kTopicZelkorSyncedBlockUpdated{"tarnwell.zelkor-synced-block-updated"};

inline const rt::Sentinel ErrChannelNotFound{"channel not found"};

class PubSub {
 public:
  virtual ~PubSub() = default;
  // Offers the message once to every current subscriber of the topic; never waits.
  virtual void Publish(std::string_view topic, Message message) = 0;
  // Hands the message to every current subscriber of the topic, waiting for room in each
  // queue in turn; a queue closed meanwhile is skipped. Fails with ctx's error when ctx
  // ends first (the subscribers not reached yet miss the message).
  virtual rt::Error PublishWait(const rt::Context& ctx, std::string_view topic, Message message) = 0;
  // Waits a little for subscribers to leave, then closes every remaining queue.
  virtual void Shutdown() = 0;
  // A new queue that receives every later message of the topic.
  virtual Queue Subscribe(std::string_view topic, std::string_view name) = 0;
  // Removes the subscriber with that queue and closes the queue.
  virtual void Unsubscribe(std::string_view topic, const Queue& queue) = 0;

  // Any value with a text form names the topic of that text.
  template <logging::HasStringMethod T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  void Publish(const T& topic, Message message) {
    Publish(std::string_view(topic.String()), std::move(message));
  }
  template <logging::HasStringMethod T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  rt::Error PublishWait(const rt::Context& ctx, const T& topic, Message message) {
    return PublishWait(ctx, std::string_view(topic.String()), std::move(message));
  }
  template <logging::HasStringMethod T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  Queue Subscribe(const T& topic, std::string_view name) {
    return Subscribe(std::string_view(topic.String()), name);
  }
  template <logging::HasStringMethod T>
    requires(!std::is_convertible_v<const T&, std::string_view>)
  void Unsubscribe(const T& topic, const Queue& queue) {
    Unsubscribe(std::string_view(topic.String()), queue);
  }
};

struct BrokerSettings {
  // How often Shutdown checks whether every subscriber has left, and how long it waits.
  rt::Duration shutdownCheckInterval = std::chrono::milliseconds{100};
  rt::Duration shutdownTimeout = std::chrono::seconds{5};
};

class Broker final : public PubSub {
 public:
  static constexpr size_t kQueueSize = 2000;

  Broker(logging::LoggerPtr logger, BrokerSettings settings);
  // Stops the task that waits for the context, and joins it.
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  using PubSub::Publish;
  using PubSub::PublishWait;
  using PubSub::Subscribe;
  using PubSub::Unsubscribe;
  void Publish(std::string_view topic, Message message) override;
  rt::Error PublishWait(const rt::Context& ctx, std::string_view topic, Message message) override;
  void Shutdown() override;
  Queue Subscribe(std::string_view topic, std::string_view name) override;
  void Unsubscribe(std::string_view topic, const Queue& queue) override;

 private:
  friend std::shared_ptr<Broker> NewBroker(const rt::Context& ctx, logging::LoggerPtr logger, BrokerSettings settings);

  struct Subscriber {
    std::string name;
    Queue ch;
  };
  struct TopicHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool AnySubscriberLocked() const;

  logging::LoggerPtr logger_;
  BrokerSettings settings_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<Subscriber>, TopicHash, std::equal_to<>> subscribers_;
  rt::CancelFunc stopWatcher_;
  std::optional<threads::Group> watcher_;
};

// A broker with an empty table; when ctx ends it writes "Context canceled; initiating
// shutdown." and shuts down.
std::shared_ptr<Broker> NewBroker(const rt::Context& ctx, logging::LoggerPtr logger, BrokerSettings settings = {});

}  // namespace tw::pubsub
