#pragma once

// Warms the Zelkor contract cache while sync batches are produced: the contract client calls it
// for each accepted transaction it reads, the contract cache implements it.

#include <optional>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::contracts {

class TransactionLatestPreloader {
 public:
  virtual ~TransactionLatestPreloader() = default;
  // Stores the recipient's latest accepted (finalized) transaction with effect as of the block;
  // no error and at once when a preload of the same recipient and block is in flight. A missing
  // block number cannot make a key and fails.
  virtual rt::Error PreloadAccepted(const rt::Context& ctx, const eth::Address& recipient,
                                    const std::optional<eth::U256>& blockNumber) = 0;
  virtual rt::Error PreloadFinalized(const rt::Context& ctx, const eth::Address& recipient,
                                     const std::optional<eth::U256>& blockNumber) = 0;
};

}  // namespace tw::contracts
