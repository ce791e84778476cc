#pragma once

// The transaction manager's error values, and the shape of an error that carries a JSON-RPC
// code and data (the chain client's JSON-RPC errors and RevertDataError).

#include <optional>
#include <string>

#include "internal/platform/rt/error.hpp"

namespace tw::transact {

inline const rt::Sentinel ErrTransactionDropped{"transaction dropped from mempool"};
inline const rt::Sentinel ErrTransactionReverted{"transaction reverted"};
inline const rt::Sentinel ErrTransactionNotTracked{"transaction not tracked"};
inline const rt::Sentinel ErrReplacementNotSupported{"replacement not supported"};
inline const rt::Sentinel ErrNonceCancelled{"nonce cancelled via self-transfer"};
inline const rt::Sentinel ErrTransactionRejected{"transaction never reached mempool"};
inline const rt::Sentinel ErrCancelInFlight{"cancellation tx in flight, awaiting receipt"};
inline const rt::Sentinel ErrGasFeeCapOutOfRange{"gas fee cap out of uint256 range"};

// An error that carries a JSON-RPC code and optional data.
class ErrorCoder : public rt::ErrorValue {
 public:
  virtual int ErrorCode() const = 0;
  virtual std::string ErrorData() const { return {}; }
};

// The code of the first error in err's tree that carries one.
std::optional<int> ErrorCodeOf(const rt::Error& err);

// Revert data of a failed call: code 3, the message, and the "0x" hex data.
class RevertDataError final : public ErrorCoder {
 public:
  RevertDataError(std::string msg, std::string data) : msg_(std::move(msg)), data_(std::move(data)) {}
  std::string Message() const override { return msg_; }
  int ErrorCode() const override { return 3; }
  std::string ErrorData() const override { return data_; }

 private:
  std::string msg_;
  std::string data_;
};

rt::Error NewRevertDataError(std::string msg, std::string data);

}  // namespace tw::transact
