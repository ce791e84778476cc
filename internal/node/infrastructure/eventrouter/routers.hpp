#pragma once

// The eighteen event-kind routers. Each takes every block event, decodes the logs of its kind
// that its contract emitted and publishes each record, by reference, on its own topic, in log
// order, waiting for room in the watchers' queues.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/eventrouter/interfaces.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::eventrouter {

// One event kind's parser and publisher.
class Router {
 public:
  virtual ~Router() = default;
  // Publishes the block's logs of the router's kind; fails only when ctx ends while waiting
  // for a watcher's queue.
  virtual rt::Error Handle(const rt::Context& ctx, uint64_t blockNumber, std::span<const bind::RawLog> logs) = 0;
  // The router's subscriber name on "block_event".
  virtual std::string_view Name() const = 0;
};

// The eighteen routers, in the order of their table: txNewTransactionRouter … setEpochMinDurationRouter.
std::vector<std::shared_ptr<Router>> NewRouters(std::shared_ptr<pubsub::PubSub> broker,
                                                std::shared_ptr<const ConsensusContracts> contracts,
                                                logging::CtxLoggerPtr logger);

// The log as JSON text, for log lines.
std::string LogJson(const bind::RawLog& log);

}  // namespace tw::eventrouter
