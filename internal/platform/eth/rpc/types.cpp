/*
 * Converts between JSON text and the chain records. For decoding, Decode parses the text and calls
 * the From overload for the target type; object overloads go through Field for each member, which
 * calls From again for the member's type, so nesting follows the structs. The first failure ends
 * the decoding and travels up, gaining the member's key at each Field. For encoding, the functions
 * build JSON objects or literals and return them as text ready to be used as call parameters.
 */
#include "internal/platform/eth/rpc/types.hpp"

#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tw::ethrpc {
namespace {

namespace json = boost::json;

// Puts the reason on top of ErrInvalidReply, so that malformed replies share one underlying error
// whatever the detail.
rt::Error Bad(std::string_view why) { return rt::Wrap(why, ErrInvalidReply); }

rt::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports through ec instead of throwing. It wants exactly one JSON value, so
  // anything but white space after it is an error.
  json::value v = json::parse(text, ec);
  if (ec) return Bad("not JSON");
  return v;
}

rt::Error From(const json::value& v, std::string& out) {
  if (!v.is_string()) return Bad("expected a string");
  out = std::string(v.get_string());
  return {};
}

rt::Error From(const json::value& v, bool& out) {
  if (!v.is_bool()) return Bad("expected a boolean");
  out = v.get_bool();
  return {};
}

rt::Error From(const json::value& v, double& out) {
  if (!v.is_number()) return Bad("expected a number");
  // JSON integers are converted too, so a ratio written as 0 or 1 works like 0.5. The check above
  // matters because to_number fails on values that are not numbers.
  out = v.to_number<double>();
  return {};
}

rt::Error From(const json::value& v, Bytes& out) {
  if (!v.is_string()) return Bad("expected hex data");
  std::string_view s = v.get_string();
  // The prefix is checked here, so an empty string or bare digits are refused before HexDecode
  // sees them.
  if (!s.starts_with("0x") && !s.starts_with("0X")) return Bad("hex data without 0x prefix");
  auto b = eth::HexDecode(s);
  if (!b) return Bad("invalid hex data");
  out = std::move(*b);
  return {};
}

rt::Error From(const json::value& v, Hash& out) {
  if (!v.is_string()) return Bad("expected a hash");
  auto h = Hash::Parse(v.get_string());
  if (!h) return Bad("invalid hash");
  out = *h;
  return {};
}

rt::Error From(const json::value& v, Address& out) {
  if (!v.is_string()) return Bad("expected an address");
  auto a = Address::Parse(v.get_string());
  if (!a) return Bad("invalid address");
  out = *a;
  return {};
}

rt::Error From(const json::value& v, U256& out) {
  // Quantities must be strings: "0x10" is 16, while a bare JSON 16 is refused.
  if (!v.is_string()) return Bad("expected a hex quantity");
  auto q = eth::ParseU256Hex(v.get_string());
  if (!q) return Bad("invalid hex quantity");
  out = *q;
  return {};
}

rt::Error From(const json::value& v, BigInt& out) {
  if (!v.is_string()) return Bad("expected a hex quantity");
  std::string_view s = v.get_string();
  // Allows the prefix plus 128 digits, that is 512 bits. Checking the length first bounds the work
  // of parsing a number that has no size limit of its own.
  if (s.size() > 2 + 128) return Bad("hex quantity too long");
  auto q = eth::ParseBigIntHex(s);
  if (!q) return Bad("invalid hex quantity");
  out = *q;
  return {};
}

rt::Error From(const json::value& v, uint64_t& out) {
  U256 q;
  TW_RETURN_IF_ERROR(From(v, q));
  // Parsing goes through 256 bits so that a too large value is seen and not cut:
  // "0x10000000000000000" is 2^64 and is refused here, which makes the cast below exact.
  if (q > std::numeric_limits<uint64_t>::max()) return Bad("quantity exceeds 64 bits");
  out = static_cast<uint64_t>(q);
  return {};
}

template <class T>
rt::Error From(const json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Decoding into a local leaves out as it was when the value is malformed.
  T t{};
  TW_RETURN_IF_ERROR(From(v, t));
  out = std::move(t);
  return {};
}

// Declared ahead of the vector template: its call to From would not find overloads that sit later
// in this unnamed namespace, as argument-dependent lookup does not search there.
rt::Error From(const json::value& v, AccessTuple& out);
rt::Error From(const json::value& v, Log& out);
rt::Error From(const json::value& v, Transaction& out);

template <class T>
rt::Error From(const json::value& v, std::vector<T>& out) {
  if (!v.is_array()) return Bad("expected an array");
  // Earlier contents are replaced. One bad item fails the whole list, and out then holds only the
  // items before it. Nested lists such as the fee history's rewards recurse through this same
  // template.
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    T t{};
    TW_RETURN_IF_ERROR(From(item, t));
    out.push_back(std::move(t));
  }
  return {};
}

enum class Need { kOptional, kRequired };

// A member that is absent or null leaves `out` as it is, unless it is required.
template <class T>
rt::Error Field(const json::object& o, std::string_view key, T& out, Need need = Need::kOptional) {
  const json::value* v = o.if_contains(key);
  // Null counts as absent, so a required member that is null is reported as missing. For optional
  // targets this keeps them empty, as with "to": null in a contract creation.
  if (!v || v->is_null()) {
    if (need == Need::kRequired) return Bad(fmt::format("missing {}", key));
    return {};
  }
  // Adding the key at each level lets an error deep in a reply show the members that lead to it.
  if (auto err = From(*v, out)) return rt::Wrap(key, err);
  return {};
}

// Returns null for other kinds, so each caller can name what it expected. The pointer refers into
// v and must not outlive it.
const json::object* AsObject(const json::value& v) { return v.is_object() ? &v.get_object() : nullptr; }

rt::Error From(const json::value& v, AccessTuple& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected an access tuple");
  TW_RETURN_IF_ERROR(Field(*o, "address", out.address, Need::kRequired));
  return Field(*o, "storageKeys", out.storageKeys);
}

rt::Error From(const json::value& v, Log& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected a log object");
  TW_RETURN_IF_ERROR(Field(*o, "address", out.address, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "topics", out.topics, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "data", out.data, Need::kRequired));
  // Nodes send null for the block members of a pending log; those fields then keep their zero
  // defaults.
  TW_RETURN_IF_ERROR(Field(*o, "blockNumber", out.blockNumber));
  TW_RETURN_IF_ERROR(Field(*o, "transactionHash", out.txHash));
  TW_RETURN_IF_ERROR(Field(*o, "transactionIndex", out.txIndex));
  TW_RETURN_IF_ERROR(Field(*o, "blockHash", out.blockHash));
  TW_RETURN_IF_ERROR(Field(*o, "logIndex", out.index));
  return Field(*o, "removed", out.removed);
}

// Only the parent hash, gas limit and timestamp are demanded. Members that came with later forks
// are optionals, so a block without a base fee differs from one whose base fee is zero.
rt::Error From(const json::value& v, Header& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected a header object");
  TW_RETURN_IF_ERROR(Field(*o, "hash", out.hash));
  TW_RETURN_IF_ERROR(Field(*o, "parentHash", out.parentHash, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "sha3Uncles", out.uncleHash));
  TW_RETURN_IF_ERROR(Field(*o, "miner", out.coinbase));
  TW_RETURN_IF_ERROR(Field(*o, "stateRoot", out.root));
  TW_RETURN_IF_ERROR(Field(*o, "transactionsRoot", out.txHash));
  TW_RETURN_IF_ERROR(Field(*o, "receiptsRoot", out.receiptHash));
  TW_RETURN_IF_ERROR(Field(*o, "logsBloom", out.bloom));
  TW_RETURN_IF_ERROR(Field(*o, "difficulty", out.difficulty));
  TW_RETURN_IF_ERROR(Field(*o, "number", out.number));
  TW_RETURN_IF_ERROR(Field(*o, "gasLimit", out.gasLimit, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "gasUsed", out.gasUsed));
  TW_RETURN_IF_ERROR(Field(*o, "timestamp", out.time, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "extraData", out.extra));
  TW_RETURN_IF_ERROR(Field(*o, "mixHash", out.mixDigest));
  TW_RETURN_IF_ERROR(Field(*o, "nonce", out.nonce));
  TW_RETURN_IF_ERROR(Field(*o, "baseFeePerGas", out.baseFee));
  TW_RETURN_IF_ERROR(Field(*o, "withdrawalsRoot", out.withdrawalsHash));
  TW_RETURN_IF_ERROR(Field(*o, "blobGasUsed", out.blobGasUsed));
  TW_RETURN_IF_ERROR(Field(*o, "excessBlobGas", out.excessBlobGas));
  return Field(*o, "parentBeaconBlockRoot", out.parentBeaconRoot);
}

rt::Error From(const json::value& v, Transaction& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected a transaction object");
  TW_RETURN_IF_ERROR(Field(*o, "hash", out.hash, Need::kRequired));
  // Replies without a type keep the default 0, which is the legacy transaction type.
  TW_RETURN_IF_ERROR(Field(*o, "type", out.type));
  TW_RETURN_IF_ERROR(Field(*o, "chainId", out.chainId));
  TW_RETURN_IF_ERROR(Field(*o, "nonce", out.nonce, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "gasPrice", out.gasPrice));
  TW_RETURN_IF_ERROR(Field(*o, "maxFeePerGas", out.gasFeeCap));
  TW_RETURN_IF_ERROR(Field(*o, "maxPriorityFeePerGas", out.gasTipCap));
  TW_RETURN_IF_ERROR(Field(*o, "gas", out.gas, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "to", out.to));
  TW_RETURN_IF_ERROR(Field(*o, "value", out.value, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "input", out.input, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "accessList", out.accessList));
  TW_RETURN_IF_ERROR(Field(*o, "from", out.from));
  TW_RETURN_IF_ERROR(Field(*o, "blockHash", out.blockHash));
  TW_RETURN_IF_ERROR(Field(*o, "blockNumber", out.blockNumber));
  TW_RETURN_IF_ERROR(Field(*o, "transactionIndex", out.transactionIndex));
  TW_RETURN_IF_ERROR(Field(*o, "v", out.v));
  TW_RETURN_IF_ERROR(Field(*o, "r", out.r));
  return Field(*o, "s", out.s);
}

rt::Error From(const json::value& v, Block& out) {
  // The header's members sit in the same object as the block's, so the same value is decoded
  // twice. This also proves that v is an object, which the unchecked get_object below relies on.
  TW_RETURN_IF_ERROR(From(v, out.header));
  const auto& o = v.get_object();
  TW_RETURN_IF_ERROR(Field(o, "uncles", out.uncles));
  const json::value* txs = o.if_contains("transactions");
  if (!txs || txs->is_null()) return {};
  if (!txs->is_array()) return Bad("transactions: expected an array");
  for (const auto& item : txs->get_array()) {
    // Hashes arrive when the block was requested without full transactions. They get a message of
    // their own because the generic list decoder would only say that an object was expected.
    if (item.is_string()) return Bad("transactions: hashes only, full transactions expected");
    Transaction t;
    if (auto err = From(item, t)) return rt::Wrap("transactions", err);
    // Appends without clearing, so out must start empty, as it does in Decode.
    out.transactions.push_back(std::move(t));
  }
  return {};
}

rt::Error From(const json::value& v, Receipt& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected a receipt object");
  TW_RETURN_IF_ERROR(Field(*o, "type", out.type));
  // Older receipts carry a state root and no status. Status then stays 0, the value that otherwise
  // means a failed transaction, so postState is needed to tell them apart.
  TW_RETURN_IF_ERROR(Field(*o, "root", out.postState));
  TW_RETURN_IF_ERROR(Field(*o, "status", out.status));
  TW_RETURN_IF_ERROR(Field(*o, "cumulativeGasUsed", out.cumulativeGasUsed, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "logsBloom", out.bloom));
  TW_RETURN_IF_ERROR(Field(*o, "logs", out.logs, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "transactionHash", out.txHash, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "contractAddress", out.contractAddress));
  TW_RETURN_IF_ERROR(Field(*o, "gasUsed", out.gasUsed, Need::kRequired));
  TW_RETURN_IF_ERROR(Field(*o, "effectiveGasPrice", out.effectiveGasPrice));
  TW_RETURN_IF_ERROR(Field(*o, "blockHash", out.blockHash));
  TW_RETURN_IF_ERROR(Field(*o, "blockNumber", out.blockNumber));
  TW_RETURN_IF_ERROR(Field(*o, "transactionIndex", out.transactionIndex));
  TW_RETURN_IF_ERROR(Field(*o, "from", out.from));
  return Field(*o, "to", out.to);
}

rt::Error From(const json::value& v, FeeHistory& out) {
  const auto* o = AsObject(v);
  if (!o) return Bad("expected a fee history object");
  TW_RETURN_IF_ERROR(Field(*o, "oldestBlock", out.oldestBlock, Need::kRequired));
  // Absent when no percentiles were asked for, which leaves the list empty. Rewards and base fees
  // are hex strings, while the gas ratios are plain JSON numbers.
  TW_RETURN_IF_ERROR(Field(*o, "reward", out.reward));
  TW_RETURN_IF_ERROR(Field(*o, "baseFeePerGas", out.baseFee));
  return Field(*o, "gasUsedRatio", out.gasUsedRatio);
}

template <class T>
rt::Result<T> Decode(std::string_view text) {
  auto v = Parse(text);
  if (!v) return v.error();
  // Starts from the struct's defaults, which is what absent optional members end up with.
  T out{};
  TW_RETURN_IF_ERROR(From(*v, out));
  return out;
}

json::value HexValue(const U256& v) { return json::value(eth::U256ToHex(v)); }

json::value ArgOf(const std::vector<AccessTuple>& list) {
  json::array arr;
  for (const auto& t : list) {
    // An address without storage keys still gets an empty array, so the member is present in each
    // tuple.
    json::array keys;
    for (const auto& k : t.storageKeys) keys.emplace_back(k.Hex());
    arr.emplace_back(json::object{{"address", t.address.Hex()}, {"storageKeys", std::move(keys)}});
  }
  return arr;
}

}  // namespace

std::string ToBlockNumArg(const BlockNumber& number) {
  if (!number) return "latest";
  const BigInt& n = *number;
  if (n >= 0) return eth::BigIntToHex(n);
  // Must precede the cast below, since a number under -2^63 does not fit int64_t. From here on n
  // lies between -2^63 and -1.
  if (n < BigInt(std::numeric_limits<int64_t>::min())) return "latest";
  switch (static_cast<int64_t>(n)) {
    case -1: return "pending";
    case -2: return "latest";
    case -3: return "finalized";
    case -4: return "safe";
    // Returns text, not an error, so -5 goes into the request as "invalid".
    default: return "invalid";
  }
}

rt::Result<Header> DecodeHeader(std::string_view json) { return Decode<Header>(json); }
rt::Result<Block> DecodeBlock(std::string_view json) { return Decode<Block>(json); }
rt::Result<Transaction> DecodeTransaction(std::string_view json) { return Decode<Transaction>(json); }
rt::Result<Receipt> DecodeReceipt(std::string_view json) { return Decode<Receipt>(json); }
rt::Result<Log> DecodeLog(std::string_view json) { return Decode<Log>(json); }
rt::Result<std::vector<Log>> DecodeLogs(std::string_view json) { return Decode<std::vector<Log>>(json); }
rt::Result<FeeHistory> DecodeFeeHistory(std::string_view json) { return Decode<FeeHistory>(json); }
// Takes JSON text with its quotes: the text "0x10" in quotes gives 16, the same without quotes is
// not JSON.
rt::Result<uint64_t> DecodeUint64(std::string_view json) { return Decode<uint64_t>(json); }
rt::Result<BigInt> DecodeBig(std::string_view json) { return Decode<BigInt>(json); }
rt::Result<Bytes> DecodeBytes(std::string_view json) { return Decode<Bytes>(json); }
rt::Result<std::string> DecodeString(std::string_view json) { return Decode<std::string>(json); }

bool IsNull(std::string_view text) {
  auto v = Parse(text);
  // Parsing instead of comparing text accepts white space around null. Text that does not parse
  // gives false.
  return v && v->is_null();
}

std::string EncodeCallArg(const CallMsg& msg) {
  json::object o;
  // Unset members are left out altogether, so the node applies its own defaults. An optional that
  // is set to zero is still sent.
  if (msg.from) o["from"] = msg.from->Hex();
  if (msg.to) o["to"] = msg.to->Hex();
  if (!msg.data.empty()) o["data"] = eth::HexEncode0x(msg.data);
  if (msg.value) o["value"] = HexValue(*msg.value);
  // Gas is no optional: 0 stands for "not given" and cannot be sent as a limit.
  if (msg.gas != 0) o["gas"] = eth::U256ToHex(msg.gas);
  if (msg.gasPrice) o["gasPrice"] = HexValue(*msg.gasPrice);
  if (msg.gasFeeCap) o["maxFeePerGas"] = HexValue(*msg.gasFeeCap);
  if (msg.gasTipCap) o["maxPriorityFeePerGas"] = HexValue(*msg.gasTipCap);
  if (!msg.accessList.empty()) o["accessList"] = ArgOf(msg.accessList);
  return json::serialize(o);
}

rt::Result<std::string> EncodeFilterArg(const FilterQuery& q) {
  json::object o;
  if (q.addresses.empty()) {
    o["address"] = nullptr;
  } else {
    json::array a;
    for (const auto& addr : q.addresses) a.emplace_back(addr.Hex());
    o["address"] = std::move(a);
  }
  if (q.topics.empty()) {
    o["topics"] = nullptr;
  } else {
    json::array topics;
    for (const auto& alternatives : q.topics) {
      if (alternatives.empty()) {
        // The null keeps the position. With topics {{}, {A, B}} the result is [null,[A,B]]:
        // anything first, then A or B. Skipping the empty list would move A and B to the first
        // position.
        topics.emplace_back(nullptr);
        continue;
      }
      json::array alt;
      for (const auto& h : alternatives) alt.emplace_back(h.Hex());
      topics.emplace_back(std::move(alt));
    }
    o["topics"] = std::move(topics);
  }
  if (q.blockHash) {
    // Either bound alone is enough to conflict with the block hash.
    if (q.fromBlock || q.toBlock) return rt::New("cannot specify both BlockHash and FromBlock/ToBlock");
    o["blockHash"] = q.blockHash->Hex();
  } else {
    // An absent start means the first block here, whereas ToBlockNumArg would give "latest" and
    // narrow the search to the newest block. An absent end does become "latest".
    o["fromBlock"] = q.fromBlock ? ToBlockNumArg(q.fromBlock) : std::string("0x0");
    o["toBlock"] = ToBlockNumArg(q.toBlock);
  }
  return json::serialize(o);
}

// The serializer adds the quotes and escapes what needs it, so a"b becomes "a\"b".
std::string EncodeString(std::string_view text) { return json::serialize(json::value(json::string(text))); }
std::string EncodeBytes(std::span<const uint8_t> data) { return EncodeString(eth::HexEncode0x(data)); }
// A bare JSON literal, without the quotes that EncodeString would add.
std::string EncodeBool(bool v) { return v ? "true" : "false"; }

}  // namespace tw::ethrpc
