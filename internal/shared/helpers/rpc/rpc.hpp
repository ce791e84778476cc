#pragma once

// Shared markers of settlement-chain calls: the transient marker that retry logic tests for,
// and the contract of a classifier that advises whether a partly failed batch is worth retrying.

#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::rpc {

inline const rt::Sentinel ErrTransient{"transient rpc error"};

enum class Action : int { kRetry = 0, kFail = 1 };
inline constexpr Action ActionRetry = Action::kRetry;
inline constexpr Action ActionFail = Action::kFail;

struct ClassifyResult {
  Action action = ActionFail;
  // How many of the failed calls may be retried at the same time; 0 means no limit.
  int retryLimit = 0;
  // How long to wait before retrying; 0 means no wait.
  rt::Duration retryDelay{};
  bool operator==(const ClassifyResult&) const = default;
};

class HiccupClassifier {
 public:
  virtual ~HiccupClassifier() = default;
  virtual ClassifyResult Classify(int failures, int total, const std::vector<rt::Error>& errs) const = 0;
};

// True when err is, or wraps, ErrTransient.
bool IsTransient(const rt::Error& err);

}  // namespace tw::rpc
