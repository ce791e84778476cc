#pragma once

// The small value types that the engine, the contract client, the VM integration and the
// query services share about one transaction's consensus state: its status as the consensus
// contracts keep it, the outcome of a round, the check of a status read from the chain
// against the statuses a caller waits for, and the signing party of the client's transactions.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/platform/eth/transact_opts.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::types {

// The contract's status numbers, unchanged.
enum class TxStatus : uint8_t {
  Uninitialized = 0,
  Pending = 1,
  Proposing = 2,
  Committing = 3,
  Revealing = 4,
  Accepted = 5,
  Undetermined = 6,
  Finalized = 7,
  Canceled = 8,
  AppealRevealing = 9,
  AppealCommitting = 10,
  ReadyToFinalize = 11,
  ValidatorsTimeout = 12,
  LeaderTimeout = 13,
  LeaderRevealing = 14,
};

// The outcome of one round.
enum class TxResult : uint8_t {
  Idle = 0,
  MajorityAgree = 1,
  MajorityDisagree = 2,
  MajorityTimeout = 3,
  DeterministicViolation = 4,
  NoMajority = 5,
};

// The name ("LeaderRevealing"); empty for a number without a name.
std::string String(TxStatus s);
std::string String(TxResult r);
inline uint8_t Uint8(TxStatus s) { return static_cast<uint8_t>(s); }
inline uint8_t Uint8(TxResult r) { return static_cast<uint8_t>(r); }

// The status of a raw status byte; Uninitialized for a byte that names none.
TxStatus TxStatusFromUint8(uint8_t raw);

// "[Committing Revealing]".
std::string StatusList(const std::vector<TxStatus>& statuses);

// Success when wanted is empty or holds status; otherwise
// "transaction 0x… status is not yet: [A B] but is C".
rt::Error IsDataInStatus(const dbcommon::TxID& txID, TxStatus status, const std::vector<TxStatus>& wanted);

// The signing party of the contract client's transactions.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual eth::Address Address() const = 0;
  // Options that sign for Address() on the chain.
  virtual rt::Result<eth::TransactOpts> Authorization(const rt::Context& ctx) const = 0;
};

}  // namespace tw::types

template <>
struct fmt::formatter<tw::types::TxStatus> : fmt::formatter<std::string_view> {
  auto format(tw::types::TxStatus s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tw::types::String(s), ctx);
  }
};
template <>
struct fmt::formatter<tw::types::TxResult> : fmt::formatter<std::string_view> {
  auto format(tw::types::TxResult r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tw::types::String(r), ctx);
  }
};
