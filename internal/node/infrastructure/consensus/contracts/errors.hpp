#pragma once

// The contract client's error vocabulary: the sentinels its operations return, the decoded
// form of a chain error reply (RPCError: a named consensus-contract error with its arguments,
// a revert reason or a panic), the failure of a transaction on chain, and the predicates the
// retry loops use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/platform/eth/abi/abi.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::contracts {

inline const rt::Sentinel ErrCaller{"caller error"};
inline const rt::Sentinel ErrActivateTx{"activate transaction"};
inline const rt::Sentinel ErrProposeReceiptTx{"propose transaction receipt"};
inline const rt::Sentinel ErrCommitVote{"commit vote"};
inline const rt::Sentinel ErrLeaderRevealVote{"leader reveal vote"};
inline const rt::Sentinel ErrRevealVoteTx{"reveal vote"};
inline const rt::Sentinel ErrLeaderIdleness{"leader idleness"};
inline const rt::Sentinel ErrFinalizeTx{"finalize transaction"};
inline const rt::Sentinel ErrSubmitAppealTx{"submit appeal"};
inline const rt::Sentinel ErrAddTx{"add transaction"};
inline const rt::Sentinel ErrTxData{"tx data"};
inline const rt::Sentinel ErrTxStatus{"tx status"};
inline const rt::Sentinel ErrTxValidatorsForLastRound{"tx validators for last round"};
inline const rt::Sentinel ErrConsensusContract{"consensus contract"};
inline const rt::Sentinel ErrSolidityPanic{"solidity panic"};
inline const rt::Sentinel ErrValidatorSelectionFailed{"validator selection failed: no eligible validators"};
inline const rt::Sentinel ErrNoContractAtGivenAddress{"no contract code at given address"};
inline const rt::Sentinel ErrNotInPendingState{"transaction not in pending status"};
inline const rt::Sentinel ErrNotInProposingState{"transaction not in proposing status"};
inline const rt::Sentinel ErrNotInCommitingState{"transaction not in committing status"};
inline const rt::Sentinel ErrNotInRevealingState{"transaction not in revealing status"};
inline const rt::Sentinel ErrNotInLeaderRevealingState{"transaction not in leader revealing status"};
inline const rt::Sentinel ErrNotAtPendingQueueHead{"transaction not at pending queue head"};
inline const rt::Sentinel ErrAlreadyFinalized{"transaction already finalized"};
inline const rt::Sentinel ErrNotReadyToFinalize{"transaction not ready to finalize"};
inline const rt::Sentinel ErrCannotFinalize{"transaction not yet finalizable"};
inline const rt::Sentinel ErrTransact{"transact error"};
inline const rt::Sentinel ErrEventChannelClosed{"event channel closed"};
inline const rt::Sentinel ErrNoEventFound{"subscription ended without finding an event"};
inline const rt::Sentinel ErrNoValidatorWallet{"no validator wallet: the client was built without one"};

// The ABI decoder's text for a one-byte field whose word holds a larger value; the data reads
// compare a decoder error's whole text with it.
inline constexpr std::string_view ErrImproperlyEncodedMsg = "abi: improperly encoded uint8 value";

// One known custom error of the consensus contracts.
struct ErrorInfo {
  std::string Name;
  std::string Signature;  // left empty by the built-in table
  std::vector<eth::abi::Argument> Arguments;
};

// A decoded argument: text (uint256 in decimal, checksummed addresses, strings) or bytes
// (bytes, bytes4), which print as "[1 2 3 4]".
struct ErrorArg {
  std::variant<std::string, eth::Bytes> value;
  std::string String() const;
  bool operator==(const ErrorArg&) const = default;
};

// One decoded JSON-RPC error reply. (The caller's phrase is `Phrase`: `Message` is the text
// every rt::ErrorValue gives.)
class RPCError final : public rt::ErrorValue {
 public:
  std::string Phrase;  // the wrapping caller's phrase; empty when made by NewRPCError
  int64_t Code = 0;
  std::string Data;            // the reply's data text, or the printed data value
  std::string DecodedMessage;  // empty when nothing decoded
  bool IsPanic = false;
  std::optional<eth::U256> PanicCode;
  std::string Reason;
  bool IsConsensus = false;
  std::string ErrorName;
  std::optional<std::map<std::string, ErrorArg>> ErrorArgs;
  rt::Error Cause;

  // "json-rpc error code 3: Revert: nope", headed by "<Phrase>: " when a phrase is set.
  std::string Message() const override;
  // The cause, and the sentinels the reply stands for: ErrSolidityPanic for a panic,
  // ErrConsensusContract for a table error, ErrValidatorSelectionFailed for that name; so
  // rt::Is sees all of them through it.
  std::vector<rt::Error> Unwrap() const override;
};

// A contract transaction that failed on chain or whose confirmation failed.
class TransactionFailedError final : public rt::ErrorValue {
 public:
  TransactionFailedError(eth::Hash txHash, std::optional<transact::Receipt> receipt, rt::Error cause)
      : TxHash(txHash), Receipt(std::move(receipt)), Cause(std::move(cause)) {}
  eth::Hash TxHash;
  std::optional<transact::Receipt> Receipt;
  rt::Error Cause;

  // "transaction 0x… failed: <cause>", or "transaction 0x… failed".
  std::string Message() const override;
  std::vector<rt::Error> Unwrap() const override;
};

// When err is or wraps a JSON-RPC error reply: a new RPCError decoded from the first one, with
// Cause = err and no phrase. Otherwise err unchanged.
rt::Error NewRPCError(rt::Error err);
// The same search; found: the RPCError with Phrase = phrase; otherwise err wrapped with phrase.
rt::Error WrapRPCError(rt::Error err, std::string_view phrase);

// The decoding of the first JSON-RPC error reply in err's tree; an empty RPCError (no name,
// no message) when there is none.
RPCError DecodeSubmitError(const rt::Error& err);

// Decodes one reply given by its code, message and data. dataText is the data when it is a
// text; otherwise dataPrinted holds its printed form.
RPCError DecodeRPCError(int64_t code, std::string_view message, std::optional<std::string_view> dataText,
                        std::string_view dataPrinted);

// The custom errors by selector (8 lower-case hex digits); null when unknown.
const ErrorInfo* GetKnownConsensusContractError(std::string_view selector);
// Every table entry in the order the table is built, with its selector.
const std::vector<std::pair<std::string, ErrorInfo>>& KnownConsensusContractErrors();
std::string GetPanicReason(uint64_t code);
// The arguments of a table error decoded from the whole revert data (selector included).
rt::Result<std::optional<std::map<std::string, ErrorArg>>> DecodeErrorArguments(const ErrorInfo& info,
                                                                                std::span<const uint8_t> data);

bool IsStaleStateError(const rt::Error& err);
// Membership of the revert name in the set the transaction path never retries.
bool IsUnrecoverableConsensusRevertError(std::string_view name);
// The names of that set.
const std::vector<std::string>& UnrecoverableConsensusRevertErrors();
// The retry predicate of the client's loops: false for an error marked unrecoverable and for
// one whose whole text is "no contract code at given address"; true otherwise.
bool NotErrNoContractAtGivenAddress(const rt::Error& err);

}  // namespace tw::contracts
