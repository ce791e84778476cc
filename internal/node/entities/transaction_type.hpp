#pragma once

#include "internal/platform/eth/uint256.hpp"

namespace tw::entities {

// 0 a call, 1 a deployment. The calldata decoder also accepts 2 where read-only calls are
// allowed; GetTransactionType never yields it.
enum class TransactionType : int {
  kCall = 0,
  kDeploy = 1,
  kReadOnlyCall = 2,
};

// A transaction without a slot (slot zero) deploys a contract; any other calls one.
TransactionType GetTransactionType(const eth::BigInt& slot);

}  // namespace tw::entities
