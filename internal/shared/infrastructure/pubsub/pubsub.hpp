#pragma once

// The in-process broker: publishers hand a message to a named topic; each subscriber has a
// bounded queue of its own and loses messages rather than slowing the publisher.

#include <any>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/chan.hpp"
#include "internal/shared/infrastructure/logging/logger.hpp"

namespace tw::pubsub {

using Message = std::any;
using Queue = rt::Chan<Message>;

inline constexpr size_t kSubscriberBuffer = 2000;
inline const rt::Sentinel ErrChannelNotFound{"channel not found"};

class PubSub {
 public:
  virtual ~PubSub() = default;
  virtual void Publish(std::string_view topic, Message message) = 0;
  virtual void Shutdown() = 0;
  virtual Queue Subscribe(std::string_view topic, std::string_view name) = 0;
  virtual void Unsubscribe(std::string_view topic, const Queue& queue) = 0;
};

class Broker final : public PubSub {
 public:
  explicit Broker(logging::LoggerPtr logger) : logger_(std::move(logger)) {}
  void Publish(std::string_view topic, Message message) override;
  void Shutdown() override;
  Queue Subscribe(std::string_view topic, std::string_view name) override;
  void Unsubscribe(std::string_view topic, const Queue& queue) override;

 private:
  struct Subscriber {
    std::string name;
    Queue ch;
  };
  logging::LoggerPtr logger_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<Subscriber>, std::less<>> subscribers_;
};

std::shared_ptr<Broker> NewBroker(logging::LoggerPtr logger);

}  // namespace tw::pubsub
