/*
 * Turns each typed Ethereum call into a JSON-RPC method name with JSON-encoded parameters, sends
 * it through the shared Caller, and decodes the JSON text that comes back. Most calls run through
 * Typed, which passes on a call error, turns a null result into ErrNotFound, and otherwise applies
 * the decoder for the wanted type. NetworkID and SendRawTransaction handle their replies
 * themselves. The methods keep no state between calls.
 */
#include "internal/platform/eth/rpc/eth_client.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tw::ethrpc {
namespace {

// CallRaw takes parameters as JSON text, so these overloads add the quotes: an absent block number
// becomes "latest" with its quotes included.
std::string Arg(const ethrpc::BlockNumber& b) { return EncodeString(ToBlockNumArg(b)); }
std::string Arg(const Address& a) { return EncodeString(a.Hex()); }
std::string Arg(const Hash& h) { return EncodeString(h.Hex()); }

// A null result is "not found" for calls that need a value.
template <class T, class F>
rt::Result<T> Typed(rt::Result<std::string> raw, F decode) {
  if (!raw) return raw.error();
  // This has to come before decoding, as the decoders would reject null as a malformed reply. Text
  // that is not JSON is not null either, so it goes on to the decoder, which reports it.
  if (IsNull(*raw)) return ErrNotFound;
  return decode(*raw);
}

}  // namespace

rt::Result<uint64_t> EthClient::BlockNumber(const rt::Context& ctx) const {
  return Typed<uint64_t>(caller_->CallRaw(ctx, "eth_blockNumber", {}), DecodeUint64);
}

rt::Result<BigInt> EthClient::ChainID(const rt::Context& ctx) const {
  return Typed<BigInt>(caller_->CallRaw(ctx, "eth_chainId", {}), DecodeBig);
}

rt::Result<BigInt> EthClient::NetworkID(const rt::Context& ctx) const {
  // Typed is not used because the reply is a decimal string, which DecodeBig would refuse. A null
  // reply is therefore a decoding error here, not ErrNotFound.
  auto raw = caller_->CallRaw(ctx, "net_version", {});
  if (!raw) return raw.error();
  auto text = DecodeString(*raw);
  if (!text) return text.error();
  // DecodeBig expects JSON text, so it gets the raw reply with its quotes, not the unquoted text.
  if (text->starts_with("0x")) return DecodeBig(*raw);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character that is no digit, so "12a" parses as 12 and only the
  // end check rejects it. Values above 64 bits fail through ec.
  if (ec != std::errc{} || end != text->data() + text->size() || text->empty()) {
    // At most 64 characters of the reply are quoted, which keeps the error short however long the
    // reply is.
    return rt::Errorf("invalid net_version result {:?}", text->substr(0, 64));
  }
  return BigInt(v);
}

rt::Result<Bytes> EthClient::CallContract(const rt::Context& ctx, const CallMsg& msg, const ethrpc::BlockNumber& block) const {
  return Typed<Bytes>(caller_->CallRaw(ctx, "eth_call", {EncodeCallArg(msg), Arg(block)}), DecodeBytes);
}

rt::Result<Bytes> EthClient::CodeAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const {
  return Typed<Bytes>(caller_->CallRaw(ctx, "eth_getCode", {Arg(account), Arg(block)}), DecodeBytes);
}

rt::Result<Bytes> EthClient::PendingCodeAt(const rt::Context& ctx, const Address& account) const {
  // The same tag that ToBlockNumArg gives for kPendingBlock, written out directly.
  return Typed<Bytes>(caller_->CallRaw(ctx, "eth_getCode", {Arg(account), EncodeString("pending")}), DecodeBytes);
}

rt::Result<BigInt> EthClient::BalanceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const {
  return Typed<BigInt>(caller_->CallRaw(ctx, "eth_getBalance", {Arg(account), Arg(block)}), DecodeBig);
}

rt::Result<uint64_t> EthClient::NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) const {
  return Typed<uint64_t>(caller_->CallRaw(ctx, "eth_getTransactionCount", {Arg(account), Arg(block)}), DecodeUint64);
}

rt::Result<uint64_t> EthClient::PendingNonceAt(const rt::Context& ctx, const Address& account) const {
  return Typed<uint64_t>(caller_->CallRaw(ctx, "eth_getTransactionCount", {Arg(account), EncodeString("pending")}),
                         DecodeUint64);
}

rt::Result<Header> EthClient::HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) const {
  // False asks for transaction hashes instead of full transactions; DecodeHeader does not read
  // that member.
  return Typed<Header>(caller_->CallRaw(ctx, "eth_getBlockByNumber", {Arg(block), EncodeBool(false)}), DecodeHeader);
}

rt::Result<Block> EthClient::BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) const {
  // True is required: DecodeBlock rejects a block whose transactions are listed as hashes.
  return Typed<Block>(caller_->CallRaw(ctx, "eth_getBlockByNumber", {Arg(block), EncodeBool(true)}), DecodeBlock);
}

rt::Result<uint64_t> EthClient::EstimateGas(const rt::Context& ctx, const CallMsg& msg) const {
  return Typed<uint64_t>(caller_->CallRaw(ctx, "eth_estimateGas", {EncodeCallArg(msg)}), DecodeUint64);
}

rt::Result<std::vector<Log>> EthClient::FilterLogs(const rt::Context& ctx, const FilterQuery& query) const {
  auto arg = EncodeFilterArg(query);
  // A filter with both a block hash and a range stops here, before anything is sent.
  if (!arg) return arg.error();
  // No matching logs is an empty array and gives an empty vector; only a null result becomes
  // ErrNotFound.
  return Typed<std::vector<Log>>(caller_->CallRaw(ctx, "eth_getLogs", {*arg}), DecodeLogs);
}

rt::Error EthClient::SendRawTransaction(const rt::Context& ctx, std::span<const uint8_t> rawTx) const {
  // Only success or failure is kept. The transaction hash in the reply is dropped, so a caller
  // that needs it must get it elsewhere.
  return caller_->CallRaw(ctx, "eth_sendRawTransaction", {EncodeBytes(rawTx)}).Err();
}

rt::Result<BigInt> EthClient::SuggestGasPrice(const rt::Context& ctx) const {
  return Typed<BigInt>(caller_->CallRaw(ctx, "eth_gasPrice", {}), DecodeBig);
}

rt::Result<BigInt> EthClient::SuggestGasTipCap(const rt::Context& ctx) const {
  return Typed<BigInt>(caller_->CallRaw(ctx, "eth_maxPriorityFeePerGas", {}), DecodeBig);
}

rt::Result<EthClient::TxByHash> EthClient::TransactionByHash(const rt::Context& ctx, const Hash& hash) const {
  return Typed<TxByHash>(caller_->CallRaw(ctx, "eth_getTransactionByHash", {Arg(hash)}),
                         [](std::string_view raw) -> rt::Result<TxByHash> {
                           auto tx = DecodeTransaction(raw);
                           if (!tx) return tx.error();
                           // Read before tx is moved from on the next line. An absent or null
                           // blockNumber both leave the optional empty, which marks the
                           // transaction as pending.
                           const bool pending = !tx->blockNumber.has_value();
                           return TxByHash{std::move(*tx), pending};
                         });
}

rt::Result<Receipt> EthClient::TransactionReceipt(const rt::Context& ctx, const Hash& hash) const {
  // Nodes answer null for a transaction not yet mined, so ErrNotFound can mean "not yet" as well
  // as "unknown".
  return Typed<Receipt>(caller_->CallRaw(ctx, "eth_getTransactionReceipt", {Arg(hash)}), DecodeReceipt);
}

rt::Result<FeeHistory> EthClient::FeeHistoryOf(const rt::Context& ctx, uint64_t blockCount, const ethrpc::BlockNumber& lastBlock,
                                               const std::vector<double>& rewardPercentiles) const {
  std::string pct = "[";
  // Builds a JSON array of bare numbers: 12.5 and 50.5 give [12.5,50.5], and no percentiles give
  // []. It is passed without EncodeString, which would turn the array into a string.
  for (size_t i = 0; i < rewardPercentiles.size(); ++i) pct += fmt::format("{}{}", i ? "," : "", rewardPercentiles[i]);
  pct += "]";
  return Typed<FeeHistory>(
      caller_->CallRaw(ctx, "eth_feeHistory", {EncodeString(eth::U256ToHex(blockCount)), Arg(lastBlock), pct}),
      DecodeFeeHistory);
}

}  // namespace tw::ethrpc
