#pragma once

// The marker of retry-worthy settlement-chain failures, and the contract by which the chain
// client advises callers how to retry a batch of failed calls.

#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::rpc {

// A chain call failed in a way that may pass on retry. Set by the chain transport (joined
// with the cause); read by the hiccup classifier and the transaction manager.
inline const rt::Sentinel ErrTransient{"transient rpc error"};

// What to do about the failed calls of a batch.
struct ClassifyResult {
  enum ActionKind : int { kRetry = 0, kGiveUp = 1 };
  int Action = kRetry;
  // How many failed calls may be retried at the same time; 0: no limit.
  int RetryLimit = 0;
  // How long to wait before retrying; 0: no wait.
  rt::Duration RetryDelay{};
};

class HiccupClassifier {
 public:
  virtual ~HiccupClassifier() = default;
  // failed of made calls failed with these errors.
  virtual ClassifyResult Classify(int failed, int made, const std::vector<rt::Error>& errors) const = 0;
};

}  // namespace tw::rpc
