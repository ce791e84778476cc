#pragma once

// Options for sending one transaction from one account: who sends, how it is signed, and the
// nonce, value, gas and fee values that the caller (a transaction manager, a contract binding)
// fills in. Absent values are left for the sending code to estimate or fetch.

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::eth {

// Signs tx for the given sender and returns the signed transaction.
using SignerFn = std::function<rt::Result<Transaction>(const Address& from, const Transaction& tx)>;

struct TransactOpts {
  Address from;
  std::optional<uint64_t> nonce;
  SignerFn signer;
  std::optional<BigInt> value;
  // Legacy pricing; when set, a legacy transaction is built.
  std::optional<BigInt> gasPrice;
  // Dynamic-fee pricing. Big integers so that an out-of-range value can be seen and refused
  // before signing rather than silently truncated.
  std::optional<BigInt> gasFeeCap;
  std::optional<BigInt> gasTipCap;
  uint64_t gasLimit = 0;  // 0: estimate
  rt::Context context;
  bool noSend = false;  // build and sign only
};

}  // namespace tw::eth
