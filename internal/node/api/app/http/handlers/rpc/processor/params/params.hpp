#pragma once

// The parameter decoders of the tarn_ and tarn_dbg_ methods: the one-parameter rule, the
// request records (one JSON object each; keys matched without regard to case, unknown keys
// ignored, a missing key or null leaves the field empty, a JSON null as the whole parameter
// leaves every field empty), and the text forms of their fields.
//
// Every failure is an rpc::NodeError with the code -32602 and the message the client sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::params {

// "invalid number of parameters, expected 1, got N" unless there is exactly one.
rt::Error OneParam(const std::vector<rpc::RawMessage>& params);

// Hex text as the query methods take it: an optional "0x" or "0X", a "0" put in front of an
// odd number of digits, digits of either case. Empty and "0x" are no bytes. A character that
// is no hex digit fails with "invalid hex format for <key>: <text>".
rt::Result<eth::Bytes> LooseHex(std::string_view key, std::string_view text);
// The last 20 bytes of LooseHex, left-padded with zeros when shorter.
rt::Result<eth::Address> LooseAddress(std::string_view key, std::string_view text);
// An optional "0x" (either case) and exactly 40 hex digits.
std::optional<eth::Address> StrictAddress(std::string_view text);

// A 32-byte transaction id of the tarn_ methods; otherwise "invalid transaction ID format,
// must be 32 bytes long hex encoded string: %q".
rt::Result<eth::Hash> TransactionID(std::string_view text);

// The two id forms of the debug methods; both refuse a character that is no hex digit with
// "invalid transaction hash: not a hex string", and a length other than 32 bytes with
// "invalid transaction hash: expected 32-byte hex string, got %d bytes".
// Trie: the first two characters are dropped unchecked, and a lone last digit is ignored.
rt::Result<eth::Hash> DebugTrieID(std::string_view text);
// Trace: an optional "0x"/"0X", odd lengths padded with a "0" in front.
rt::Result<eth::Hash> DebugTraceID(std::string_view text);

// "tarn_call".
struct TarnCallRequest {
  std::string From;
  std::string To;
  std::string Data;
  std::string BlockNumber;
  std::string Status;
  std::optional<std::vector<std::string>> LeaderResults;  // absent or null: none
  std::string Type;
  eth::U256 Value = 0;
  eth::U256 GasLimit = 0;
};

// "tarn_getContractCode" and "tarn_getContractState".
struct ContractQueryRequest {
  std::string Address;
  std::string BlockNumber;
  std::string Status;
};

struct ContractSchemaRequest {
  std::string Code;
};

struct TransactionReceiptRequest {
  std::string TxID;
};

struct TransactionStatusRequest {
  std::string TxID;
  std::optional<int64_t> Timestamp;
};

// "tarn_dbg_trie" and "tarn_dbg_traceTransaction".
struct DebugTxRequest {
  std::string TxID;
  uint8_t Round = 0;
};

// Each checks OneParam first, then decodes the one element; any decoding failure is
// "invalid parameter: expected object".
rt::Result<TarnCallRequest> DecodeTarnCall(const std::vector<rpc::RawMessage>& params);
rt::Result<ContractQueryRequest> DecodeContractQuery(const std::vector<rpc::RawMessage>& params);
rt::Result<ContractSchemaRequest> DecodeContractSchema(const std::vector<rpc::RawMessage>& params);
rt::Result<TransactionReceiptRequest> DecodeTransactionReceipt(const std::vector<rpc::RawMessage>& params);
rt::Result<TransactionStatusRequest> DecodeTransactionStatus(const std::vector<rpc::RawMessage>& params);
rt::Result<DebugTxRequest> DecodeDebugTx(const std::vector<rpc::RawMessage>& params);

// A 256-bit quantity as "value" and "gas" take it: a JSON string of "0x" (either case) and 1
// to 64 hex digits without a leading zero ("0x0" is zero).
std::optional<eth::U256> DecodeU256Hex(std::string_view json);

}  // namespace tw::params
