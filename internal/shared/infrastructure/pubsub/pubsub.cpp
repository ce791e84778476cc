/*
 * Passes messages from publishers to one bounded queue per subscription, grouped by topic. Publish
 * drops a message when a queue is full, while PublishWait waits for room as long as its context
 * allows. mu_ guards the topic map: publishers hold it shared, whereas adding, removing and
 * closing queues need it exclusively. NewBroker also starts a watcher that calls Shutdown once the
 * given context ends; Shutdown gives subscribers time to leave and then closes the queues that
 * remain.
 */
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace tw::pubsub {

Broker::Broker(logging::LoggerPtr logger, BrokerSettings settings)
    : logger_(logger ? std::move(logger) : logging::NewNoLogger()), settings_(settings) {}

Broker::~Broker() {
  // The watcher uses a raw pointer to this broker, so it must be cancelled and waited for before
  // the members go away. If it is already inside Shutdown, the destructor waits for that to
  // finish.
  if (stopWatcher_) stopWatcher_();
  if (watcher_) watcher_->Wait();
}

std::shared_ptr<Broker> NewBroker(const rt::Context& ctx, logging::LoggerPtr logger, BrokerSettings settings) {
  auto b = std::make_shared<Broker>(std::move(logger), settings);
  // The watcher ends with ctx (then it shuts the broker down) or when the broker goes away.
  auto [watch, stop] = rt::WithCancel(ctx);
  b->stopWatcher_ = stop;
  b->watcher_ = threads::NewGroup(watch);
  // A shared_ptr in the lambda would let the watcher keep its own broker alive, and the destructor
  // that stops it would never run.
  Broker* raw = b.get();
  b->watcher_->Go([raw, ctx](const rt::Context& w) -> rt::Error {
    w.WaitDone();
    // The watch context ends in both cases, so the outer one is asked: if it is not done, the
    // destructor did the cancelling and no shutdown is wanted.
    if (ctx.Done()) {
      raw->logger_->Info("Context canceled; initiating shutdown.");
      raw->Shutdown();
    }
    return {};
  });
  return b;
}

void Broker::Publish(std::string_view topic, Message message) {
  std::shared_lock lock(mu_);
  logging::LoggerPtr topicLogger;  // derived only when a line is written
  auto withTopic = [&]() -> logging::Logger& {
    if (!topicLogger) topicLogger = logger_->With("topic", topic);
    return *topicLogger;
  };
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    if (logger_->IsLevelEnabled(logging::LogLevel::kDebug)) {
      withTopic().Debug("No subscribers found for topic; message dropped");
    }
    return;
  }
  const bool trace = logger_->IsLevelEnabled(logging::LogLevel::kTrace);
  for (const auto& s : it->second) {
    // Queues are closed only under the write lock, so a refused send means a full queue.
    if (s.ch.TrySend(message)) {
      if (trace) withTopic().Trace("Message published to subscriber channel");
      continue;
    }
    logger_->Warn("Subscriber channel full; message dropped", "topic", topic, "subscriber", s.name, "buffer_size",
                  kQueueSize, "channel_len", s.ch.Len());
  }
}

rt::Error Broker::PublishWait(const rt::Context& ctx, std::string_view topic, Message message) {
  // The queues are taken under the lock and fed outside it, so a subscriber that leaves
  // (Unsubscribe takes the write lock) never waits for a publisher that waits for room.
  std::vector<Queue> queues;
  {
    std::shared_lock lock(mu_);
    auto it = subscribers_.find(topic);
    if (it != subscribers_.end()) {
      queues.reserve(it->second.size());
      for (const auto& s : it->second) queues.push_back(s.ch);
    }
  }
  // Covers an unknown topic as well as one whose subscribers have all left, since Unsubscribe
  // keeps the topic's entry.
  if (queues.empty()) {
    if (logger_->IsLevelEnabled(logging::LogLevel::kDebug)) {
      logger_->Debug("No subscribers found for topic; message dropped", "topic", topic);
    }
    return {};
  }
  const bool trace = logger_->IsLevelEnabled(logging::LogLevel::kTrace);
  for (const auto& q : queues) {
    // Trying first avoids waiting when there is room. Outside the lock a refusal may mean full or
    // closed, and Send tells the two apart.
    if (q.TrySend(message)) {
      if (trace) logger_->Trace("Message published to subscriber channel", "topic", topic);
      continue;
    }
    auto err = q.Send(ctx, message);
    if (rt::Is(err, rt::ErrClosed)) continue;  // the subscriber left meanwhile
    // Queues served before the error keep the message, and those after it do not get it.
    if (err) return err;
    if (trace) logger_->Trace("Message published to subscriber channel", "topic", topic);
  }
  return {};
}

Queue Broker::Subscribe(std::string_view topic, std::string_view name) {
  Queue ch(kQueueSize);
  {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) it = subscribers_.emplace(std::string(topic), std::vector<Subscriber>{}).first;
    // The broker and the caller hold the same queue, which is how Unsubscribe can later recognise
    // it by comparison and close it for both.
    it->second.push_back(Subscriber{std::string(name), ch});
  }
  logger_->Debug("Subscribed to events.", "topic", topic);
  return ch;
}

void Broker::Unsubscribe(std::string_view topic, const Queue& queue) {
  // The outcome is noted under the lock and logged after it is released, so logging does not hold
  // up publishers.
  enum class Outcome { kRemoved, kNoTopic, kNoChannel } outcome = Outcome::kNoChannel;
  {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) {
      outcome = Outcome::kNoTopic;
    } else {
      auto& subs = it->second;
      auto s = std::find_if(subs.begin(), subs.end(), [&](const Subscriber& x) { return x.ch == queue; });
      if (s != subs.end()) {
        // Closing under the write lock keeps Publish, which sends under the shared lock, from
        // meeting a closed queue in the list.
        s->ch.Close();
        subs.erase(s);  // the topic stays, possibly with no subscriber
        outcome = Outcome::kRemoved;
      }
    }
  }
  if (outcome == Outcome::kNoTopic) {
    logger_->Warn("Topic not found in subscribers", "topic", topic);
  } else if (outcome == Outcome::kNoChannel) {
    logger_->Warn("Channel not found in subscribers for topic", "topic", topic, "error", ErrChannelNotFound);
  }
}

// The caller must hold mu_. Topics left with an empty list do not count as subscribed.
bool Broker::AnySubscriberLocked() const {
  return std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& kv) { return !kv.second.empty(); });
}

void Broker::Shutdown() {
  auto topics = [this] {
    std::shared_lock lock(mu_);
    return subscribers_.size();
  };
  logger_->Info("Waiting for subscribers to unsubscribe", "subscribers", topics());
  const auto deadline = std::chrono::steady_clock::now() + settings_.shutdownTimeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      logger_->Warn("Timeout waiting for subscribers to unsubscribe", "subscribers", topics());
      break;
    }
    // The sleep uses the background context because the broker's own has usually ended by now and
    // would cut it short. The wait is capped at the time left: with a timeout of 5s and an
    // interval of 2s it sleeps 2, 2 and 1. The first check follows a sleep, so even an idle broker
    // waits once.
    rt::Context::Background().Sleep(std::min<rt::Duration>(settings_.shutdownCheckInterval, deadline - now));
    // This lock ends with the loop body, also on break, so it is released before the write lock
    // below is requested; holding both would deadlock.
    std::shared_lock lock(mu_);
    if (!AnySubscriberLocked()) break;
  }
  std::unique_lock lock(mu_);
  for (auto& [topic, subs] : subscribers_) {
    for (auto& s : subs) s.ch.Close();
  }
  // Once the map is empty, a late Unsubscribe finds no topic and only logs a warning, so it does
  // not close the queue again.
  subscribers_.clear();
}

}  // namespace tw::pubsub
