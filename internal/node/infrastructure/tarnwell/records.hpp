#pragma once

// The result records of the query services and their JSON forms, the sentinel errors that the
// query service and the method handlers share, and the texts of the run result codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/consensus/bindings/bindcommon/bindcommon.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/trace/vm_result.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::tarnwell {

inline const rt::Sentinel ErrInvalidStatus{"invalid status: must be 'accepted' or 'finalized'"};
inline const rt::Sentinel ErrContractNotFound{"contract not found"};
inline const rt::Sentinel ErrZelkorNotSynced{"zelkor not synced"};
inline const rt::Sentinel ErrTransactionNotFound{"transaction not found"};
inline const rt::Sentinel ErrRoundNotFound{"round not found"};
// A run ended with a user error or a VM error.
inline const rt::Sentinel ErrZelkorExecution{"zelkor execution error"};
// Every slot of the public-run gate is taken.
inline const rt::Sentinel ErrZelkorBusy{"zelkor busy: too many concurrent calls"};
// The client already has as many runs going as one client may.
inline const rt::Sentinel ErrClientBusy{"zelkor busy: too many concurrent calls from this client"};
// The requested block lies beyond the chain's head: no sync will reach it soon.
inline const rt::Sentinel ErrBlockAhead{"block is ahead of the chain head"};
// The settlement chain did not answer within the call's time for it.
inline const rt::Sentinel ErrChainUnavailable{"settlement chain unavailable"};
// A whole-contract answer would pass its byte cap (the store's own sentinel, so a read the store
// cut off is one too).
inline const rt::Sentinel& ErrAnswerTooLarge = dbcommon::ErrTooLarge;

// The call's wait for its block was done before it was given a task (or refused): the service
// answers from the synced block as it is, without waiting again.
rt::Context WithoutSyncWait(const rt::Context& ctx);
bool SyncWaitDone(const rt::Context& ctx);

// An error with its own text that still is (rt::Is) each of the causes.
rt::Error Annotate(std::string text, std::vector<rt::Error> causes);
// The error's own text, marked as also being the sentinel.
rt::Error Mark(const rt::Error& err, const rt::Error& mark);

// Which of a contract's latest transactions a lookup goes by.
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusFinalized = "finalized";

// "success", "user error", "vm error", "internal error"; "" for any other code.
std::string_view StatusMessage(uint8_t code);

struct TarnCallEvent {
  std::vector<std::string> Topics;
  std::string Data;
  bool operator==(const TarnCallEvent&) const = default;
};

struct TarnCallMessage {
  uint8_t MessageType = 0;
  std::string Recipient;
  std::string Value;
  std::string Data;
  bool OnAcceptance = false;
  std::string SaltNonce;
  bool operator==(const TarnCallMessage&) const = default;
};

// The checked arguments of one contract call.
struct TarnCallArgs {
  eth::Address From;
  eth::Address To;
  eth::Bytes Data;                    // the payload: an RLP list of byte strings
  std::optional<eth::BigInt> Block;   // none: the latest synced block
  std::string Status{kStatusAccepted};
  std::optional<entities::ConsensusLeaderPublicData> LeaderData;
  int64_t Type = 0;  // 0 write, 1 deploy, 2 read
  eth::U256 Value = 0;
  int64_t Gas = 0;  // milliseconds
};

struct TarnCallResponse {
  eth::Bytes Data;
  std::vector<eth::Bytes> EqOutputs;
  uint8_t StatusCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::vector<std::string> Logs;  // the JSON text of each object
  bool LogsNull = true;           // no log records: "logs" is null
  std::vector<TarnCallEvent> Events;
  std::vector<TarnCallMessage> Messages;
  std::optional<uint32_t> NondetDisagreementCallNo;
  uint64_t SyncedBlock = 0;
  rt::Error UserErr;
};

struct GetContractCodeResponse {
  std::string Code;  // standard base64
  rt::Error UserErr;
};

struct GetContractStateResponse {
  std::string State;  // "0x" and the hex of the state object
  rt::Error UserErr;
};

struct GetContractSchemaResponse {
  std::string Schema;  // the JSON text of an object
  rt::Error UserErr;
};

// The receipt of one transaction as "tarn_getTransactionReceipt" answers it.
struct TransactionData {
  bindcommon::ITransactionsTransaction Tx;
  idleness::IIdlenessTimestamps Timestamps;
  std::vector<bindcommon::ITransactionsRoundData> RoundData;
};

struct GetTransactionReceiptResponse {
  TransactionData Data;
  rt::Error UserErr;
};

struct GetTransactionStatusResponse {
  std::string Status;
  uint8_t StatusCode = 0;
  rt::Error UserErr;
};

struct ZelkorSyncStatusResult {
  uint64_t SyncedBlock = 0;
  uint64_t LatestBlock = 0;
};

struct DebugTraceTransactionResponse {
  dbcommon::TxID TransactionID;
  trace::VMResult Result;
};

// JSON texts of the results, keys in the documented order.
std::string TarnCallJSON(const TarnCallResponse& r);
std::string TransactionDataJSON(const TransactionData& d);
std::string TransactionStatusJSON(const GetTransactionStatusResponse& r);
std::string SyncingJSON(const ZelkorSyncStatusResult& r);
std::string DebugTraceJSON(const DebugTraceTransactionResponse& r);

// "0x%x" of a number: lower-case hex without leading zeros, "0x0" for zero.
std::string HexQuantity(uint64_t v);

}  // namespace tw::tarnwell
