#pragma once

// The byte-exact values the consensus steps exchange with the consensus contracts and with each
// other: the leader's public data (its nondeterministic outputs), the hash of a receipt's
// messages and other fields, the receipt hash that validators commit and reveal, and the layout
// of a transaction's call data. Pure functions: no state, nothing logged.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/entities/transaction_type.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::encoding {

inline const rt::Sentinel ErrDecodeLeaderPublicData{"decoding leader public data"};
inline const rt::Sentinel ErrTxCallDataDecode{"decode tx CallData"};
inline const rt::Sentinel ErrInvalidTransactionType{"invalid transaction type"};

using Hash32 = std::array<uint8_t, 32>;

// The outputs followed by "padded", as one RLP list of strings; empty for code 3 (a timed-out run).
rt::Result<eth::Bytes> EncodeConsensusLeaderPublicData(const entities::ConsensusLeaderPublicData& data, uint8_t code);
// The inverse: every element but the last. An empty list, or anything but one list of strings,
// fails with ErrDecodeLeaderPublicData.
rt::Result<entities::ConsensusLeaderPublicData> DecodeConsensusLeaderPublicData(std::span<const uint8_t> data);

// The ABI encoding of (messages, otherFieldsHash) without a selector.
rt::Result<eth::Bytes> EncodeMessagesAndOtherFields(const std::vector<bindcommon::IMessagesSubmittedMessage>& messages,
                                                    const Hash32& otherFieldsHash);
// Keccak-256 of that encoding.
rt::Result<Hash32> HashConsensusMessagesAndOtherFields(const entities::ConsensusMessagesAndOtherFields& fields);

struct ReceiptHashes {
  Hash32 receiptHash{};
  Hash32 messagesAndOtherFieldsHash{};
};
// Keccak-256 of Address (20) ‖ Code (1) ‖ messages-and-other-fields hash (32) ‖ Salt (32, big-endian).
rt::Result<ReceiptHashes> HashConsensusReceipt(const entities::ConsensusReceipt& receipt);

struct TxCallData {
  eth::Bytes code;
  eth::Bytes calldata;
  eth::Bytes extra;
};
// Type 0 (a call): RLP [calldata, extra]; 1 (a deployment): [code, calldata, extra]; 2 (a read)
// as 0 when reads are allowed.
rt::Result<TxCallData> DecodeTxCallData(entities::TransactionType txType, std::span<const uint8_t> data,
                                        bool allowRead);

}  // namespace tw::encoding
