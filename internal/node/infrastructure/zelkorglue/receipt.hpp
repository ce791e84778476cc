#pragma once

// The consensus receipt of a run: the vote code, the messages of a successful run, and the
// Keccak-256 hash of every other part of the outcome in the calldata format. Nodes that ran a
// transaction alike produce equal receipts, so every choice here is part of consensus.

#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"

namespace tw::zelkorglue {

inline constexpr uint8_t kVoteSuccess = 1;
inline constexpr uint8_t kVoteError = 2;  // user error, or a VM error other than a time-out
inline constexpr uint8_t kVoteTimeout = 3;
inline constexpr uint8_t kVoteDisagree = 4;

// The map whose calldata encoding the receipt hashes.
rt::Result<std::vector<uint8_t>> EncodeOtherFields(const zelkor::VMResult& result);

// On error the receipt is empty; a result code of 3 is ErrInternalError.
rt::Result<entities::ConsensusReceipt> NewConsensusReceiptFromResult(const zelkor::VMResult& result,
                                                                     const eth::Address& address, const eth::U256& salt);

}  // namespace tw::zelkorglue
