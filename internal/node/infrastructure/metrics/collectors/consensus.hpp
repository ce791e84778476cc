#pragma once

// What the node collectors read from the consensus engine.

#include "internal/node/entities/activity.hpp"

namespace tw::collectors {

class Consensus {
 public:
  virtual ~Consensus() = default;
  virtual entities::BloomMismatchStats BloomMismatchStats() const = 0;
  virtual entities::HealthTransitionCounts HealthTransitions() const = 0;
  virtual entities::SyncStatus SyncStatus() const = 0;
  virtual entities::TransactionCounts TransactionCounts() const = 0;
};

}  // namespace tw::collectors
