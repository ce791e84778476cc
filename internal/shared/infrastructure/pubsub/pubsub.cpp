#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

#include <mutex>

namespace tw::pubsub {

std::shared_ptr<Broker> NewBroker(logging::LoggerPtr logger) { return std::make_shared<Broker>(std::move(logger)); }

void Broker::Publish(std::string_view topic, Message message) {
  std::shared_lock lock(mu_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    logger_->Debug("No subscribers found for topic; message dropped", "topic", topic);
    return;
  }
  for (const auto& sub : it->second) {
    if (sub.ch.TrySend(message)) {
      logger_->Trace("Message published to subscriber channel", "topic", topic);
    } else {
      logger_->Warn("Subscriber channel full; message dropped", "topic", topic, "subscriber", sub.name,
                    "buffer_size", kSubscriberBuffer, "channel_len", sub.ch.Len());
    }
  }
}

Queue Broker::Subscribe(std::string_view topic, std::string_view name) {
  Queue ch(kSubscriberBuffer);
  {
    std::unique_lock lock(mu_);
    subscribers_[std::string(topic)].push_back(Subscriber{std::string(name), ch});
  }
  logger_->Debug("Subscribed to events.", "topic", topic);
  return ch;
}

void Broker::Unsubscribe(std::string_view topic, const Queue& queue) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    logger_->Warn("Topic not found in subscribers", "topic", topic);
    return;
  }
  auto& list = it->second;
  for (auto s = list.begin(); s != list.end(); ++s) {
    if (s->ch == queue) {
      s->ch.Close();
      list.erase(s);
      return;
    }
  }
  logger_->Warn("Channel not found in subscribers for topic", "topic", topic, "error", ErrChannelNotFound);
}

void Broker::Shutdown() {
  std::unique_lock lock(mu_);
  for (auto& [topic, list] : subscribers_) {
    for (auto& s : list) s.ch.Close();
  }
  subscribers_.clear();
}

}  // namespace tw::pubsub
