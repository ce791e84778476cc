/*
 * Tells a deployment from a call by whether the slot is zero.
 */
#include "internal/node/entities/transaction_type.hpp"

namespace tw::entities {

TransactionType GetTransactionType(const eth::BigInt& slot) {
  return slot == 0 ? TransactionType::kDeploy : TransactionType::kCall;
}

}  // namespace tw::entities
