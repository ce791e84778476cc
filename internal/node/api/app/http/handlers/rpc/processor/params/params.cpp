/*
 * Turns the positional parameters of a JSON-RPC call into typed request records, and ID, address
 * and number texts into values. Each record decoder first checks that there is exactly one
 * parameter, then gives DecodeObject a list of keys with setters that write straight into the
 * record. Text fields are stored as received; their hex is checked by the separate parsers, which
 * differ on purpose in how they treat prefixes, odd digit counts and lengths. Refusals are
 * invalid-parameter errors, or an empty optional or false where the caller words the answer.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/params/params.hpp"

#include <charconv>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>

#include "internal/platform/jsonraw/jsonraw.hpp"
#include "internal/utils/quote.hpp"

namespace tw::params {
namespace {

rt::Error InvalidParams(std::string message) { return rpc::NewNodeError(rpc::kInvalidParams, std::move(message)); }

rt::Error ExpectedObject() { return InvalidParams("invalid parameter: expected object"); }

// The digit's value from 0 to 15, or -1 for any other character, which callers must test before
// using it in a shift.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes at most one prefix, so "0x" becomes empty and text without a prefix is returned whole.
std::string_view StripHexPrefix(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}

// The bytes of pairs of digits; false at the first character that is no hex digit. A lone
// last digit is read as the low nibble of a byte whose high nibble is zero when padFront.
bool DecodeDigits(std::string_view digits, bool padFront, eth::Bytes& out) {
  out.clear();
  // All digits are checked before any is decoded. An ignored last digit must therefore still be
  // hex, and out stays empty on failure.
  for (char c : digits) {
    if (HexValue(c) < 0) return false;
  }
  size_t i = 0;
  // Example: "abc" gives the bytes 0a bc when padded at the front, and only ab when not.
  if (digits.size() % 2 == 1) {
    if (padFront) {
      out.push_back(static_cast<uint8_t>(HexValue(digits[0])));
      i = 1;
    } else {
      digits.remove_suffix(1);  // the lone last digit is ignored
    }
  }
  for (; i + 2 <= digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  return true;
}

// Folds only A to Z, so other bytes must match exactly and the result does not depend on a locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One field of a request record: its JSON key and what reads its value (false: no fit).
struct Field {
  std::string_view key;
  std::function<bool(std::string_view value)> set;
};

// Accepts an object, or null, which leaves the record at its defaults. Keys match without regard
// to ASCII case, unknown keys are skipped, and a setter that refuses its value fails the whole
// object with the same message as a parameter of the wrong kind.
rt::Error DecodeObject(std::string_view raw, std::initializer_list<Field> fields) {
  raw = jsonraw::Trim(raw);
  std::string_view kind = jsonraw::KindOf(raw);
  if (kind == "null") return {};
  if (kind != "object") return ExpectedObject();
  bool ok = true;
  jsonraw::ForEachMember(raw, [&](std::string_view key, std::string_view value) {
    // The callback returns nothing and so does not end the walk itself; after a refusal the
    // remaining members are passed over.
    if (!ok) return;
    for (const auto& f : fields) {
      if (EqualFoldASCII(key, f.key)) {
        if (!f.set(jsonraw::Trim(value))) ok = false;
        break;
      }
    }
  });
  return ok ? rt::Error{} : ExpectedObject();
}

// A text field: a string, or null (left as it is).
std::function<bool(std::string_view)> Text(std::string& out) {
  // The returned function refers to out, so the target must outlive it. The decoders meet this by
  // using the setters only while their record is in scope.
  return [&out](std::string_view v) {
    std::string_view kind = jsonraw::KindOf(v);
    if (kind == "null") return true;
    if (kind != "string") return false;
    out = jsonraw::StringValue(v);
    return true;
  };
}

// An integer literal (no fraction, no exponent) that fits T.
template <class T>
bool IntegerLiteral(std::string_view v, T& out) {
  if (jsonraw::KindOf(v) != "number") return false;
  for (char c : v) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  // A value out of range sets ec, for example 300 for an 8-bit target, and the check of end
  // refuses a literal that was read only in part.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

rt::Error CheckOne(const std::vector<rpc::RawMessage>& params) { return OneParam(params); }

}  // namespace

// Must come before any use of params[0], which does not exist in an empty list.
rt::Error OneParam(const std::vector<rpc::RawMessage>& params) {
  if (params.size() != 1) return InvalidParams(fmt::format("invalid number of parameters, expected 1, got {}", params.size()));
  return {};
}

// Any length will do: "0xabc" becomes 0a bc, and an empty text or a bare "0x" gives no bytes and
// no error.
rt::Result<eth::Bytes> LooseHex(std::string_view key, std::string_view text) {
  eth::Bytes out;
  if (!DecodeDigits(StripHexPrefix(text), /*padFront=*/true, out)) {
    return InvalidParams(fmt::format("invalid hex format for {}: {}", key, rpc::Cut(text)));
  }
  return out;
}

rt::Result<eth::Address> LooseAddress(std::string_view key, std::string_view text) {
  auto bytes = LooseHex(key, text);
  if (!bytes) return bytes.error();
  // The number of bytes is not checked here, unlike in StrictAddress, which insists on 40 digits.
  return eth::Address::FromBytes(*bytes);
}

std::optional<eth::Address> StrictAddress(std::string_view text) {
  std::string_view digits = StripHexPrefix(text);
  // 40 digits are 20 bytes. The count is even, so the padding asked for below never applies.
  if (digits.size() != 40) return std::nullopt;
  eth::Bytes out;
  if (!DecodeDigits(digits, true, out)) return std::nullopt;
  return eth::Address::FromBytes(out);
}

// The prefix is optional. Because of the padding, 63 digits also make 32 bytes and are accepted,
// while 62 make 31 and are refused.
rt::Result<eth::Hash> TransactionID(std::string_view text) {
  eth::Bytes out;
  const std::string_view digits = StripHexPrefix(text);
  // More than 64 digits cannot be 32 bytes: refused before they are decoded.
  if (digits.size() > 64 || !DecodeDigits(digits, true, out) || out.size() != 32) {
    return InvalidParams("invalid transaction ID format, must be 32 bytes long hex encoded string: " +
                         utils::Quote(rpc::Cut(text)));
  }
  return eth::Hash::FromBytes(out);
}

namespace {

// The digits are judged before the length, so a text wrong in both ways is reported as not being
// hex. The byte count in the message is the one after padding or dropping the odd digit.
rt::Result<eth::Hash> DebugID(std::string_view digits, bool padFront) {
  eth::Bytes out;
  if (!DecodeDigits(digits, padFront, out)) return InvalidParams("invalid transaction hash: not a hex string");
  if (out.size() != 32) {
    return InvalidParams(fmt::format("invalid transaction hash: expected 32-byte hex string, got {} bytes", out.size()));
  }
  return eth::Hash::FromBytes(out);
}

}  // namespace

rt::Result<eth::Hash> DebugTrieID(std::string_view text) {
  // The guard is needed because substr(2) throws on a text of fewer than two characters; such a
  // text is reported as 0 bytes.
  if (text.size() < 2) return DebugID({}, false);
  // The first two characters are dropped without being looked at. An ID of 64 digits sent without
  // a prefix therefore loses a byte and is refused with 31 bytes.
  return DebugID(text.substr(2), false);
}

// Here the prefix is optional and an odd digit is padded at the front, so 63 digits pass and 65
// are refused as 33 bytes.
rt::Result<eth::Hash> DebugTraceID(std::string_view text) { return DebugID(StripHexPrefix(text), true); }

// Stricter than the loose parsers: the value must be a JSON string with a prefix and at least one
// digit, and without leading zeros. "0x0" is accepted, "0x" and "0x00" are not.
std::optional<eth::U256> DecodeU256Hex(std::string_view json) {
  json = jsonraw::Trim(json);
  if (jsonraw::KindOf(json) != "string") return std::nullopt;
  std::string text = jsonraw::StringValue(json);
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(2);
  // 64 digits of 4 bits fill the 256 bits exactly, so the shifts below cannot lose a digit.
  if (digits.size() > 64 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  eth::U256 v = 0;
  for (char c : digits) {
    int d = HexValue(c);
    if (d < 0) return std::nullopt;
    // For "0x1f" v is first 1, then 16 | 15 = 31.
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

rt::Result<TarnCallRequest> DecodeTarnCall(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  TarnCallRequest r;
  // Builds a setter for a number field. Unlike the text fields it refuses null, because
  // DecodeU256Hex takes nothing but a string.
  auto u256 = [](eth::U256& out) {
    return [&out](std::string_view v) {
      auto n = DecodeU256Hex(v);
      if (!n) return false;
      out = *n;
      return true;
    };
  };
  TW_RETURN_IF_ERROR(DecodeObject(
      params[0], {
                     {"from", Text(r.From)},
                     {"to", Text(r.To)},
                     {"data", Text(r.Data)},
                     {"blockNumber", Text(r.BlockNumber)},
                     {"status", Text(r.Status)},
                     {"leader_results",
                      [&r](std::string_view v) {
                        std::string_view kind = jsonraw::KindOf(v);
                        if (kind == "null") {
                          r.LeaderResults.reset();
                          return true;
                        }
                        if (kind != "array") return false;
                        std::vector<std::string> items;
                        bool ok = true;
                        jsonraw::ForEachElement(v, [&](std::string_view e) {
                          e = jsonraw::Trim(e);
                          std::string item;
                          // A null element is accepted and stays an empty string, so the list
                          // keeps its length and the positions of the others.
                          if (!Text(item)(e)) ok = false;
                          items.push_back(std::move(item));
                        });
                        if (!ok) return false;
                        // Stored only after every element has fitted. An empty array gives a list
                        // with no items, which is not the same as the reset made by null.
                        r.LeaderResults = std::move(items);
                        return true;
                      }},
                     {"type", Text(r.Type)},
                     {"value", u256(r.Value)},
                     {"gas", u256(r.GasLimit)},
                 }));
  return r;
}

rt::Result<ContractQueryRequest> DecodeContractQuery(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  ContractQueryRequest r;
  TW_RETURN_IF_ERROR(DecodeObject(params[0], {{"address", Text(r.Address)},
                                              {"blockNumber", Text(r.BlockNumber)},
                                              {"status", Text(r.Status)}}));
  return r;
}

// The code is taken as text only; its content is not examined here.
rt::Result<ContractSchemaRequest> DecodeContractSchema(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  ContractSchemaRequest r;
  TW_RETURN_IF_ERROR(DecodeObject(params[0], {{"code", Text(r.Code)}}));
  return r;
}

rt::Result<TransactionReceiptRequest> DecodeTransactionReceipt(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  TransactionReceiptRequest r;
  TW_RETURN_IF_ERROR(DecodeObject(params[0], {{"txId", Text(r.TxID)}}));
  return r;
}

// The timestamp is optional: null clears it, and any other value must be an integer literal that
// fits 64 signed bits, so 1.0 and 1e3 are refused.
rt::Result<TransactionStatusRequest> DecodeTransactionStatus(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  TransactionStatusRequest r;
  TW_RETURN_IF_ERROR(DecodeObject(params[0], {{"txId", Text(r.TxID)},
                                              {"timestamp", [&r](std::string_view v) {
                                                 if (jsonraw::KindOf(v) == "null") {
                                                   r.Timestamp.reset();
                                                   return true;
                                                 }
                                                 int64_t t = 0;
                                                 if (!IntegerLiteral(v, t)) return false;
                                                 // Goes through a local so that the record is
                                                 // untouched when the literal does not fit.
                                                 r.Timestamp = t;
                                                 return true;
                                               }}}));
  return r;
}

// Serves both debug methods that take a transaction. The ID stays text because they parse it by
// different rules, DebugTrieID and DebugTraceID.
rt::Result<DebugTxRequest> DecodeDebugTx(const std::vector<rpc::RawMessage>& params) {
  TW_RETURN_IF_ERROR(CheckOne(params));
  DebugTxRequest r;
  TW_RETURN_IF_ERROR(DecodeObject(params[0], {{"txID", Text(r.TxID)},
                                              {"round", [&r](std::string_view v) {
                                                 // Null leaves the round at the record's default,
                                                 // just as leaving the key out does.
                                                 if (jsonraw::KindOf(v) == "null") return true;
                                                 return IntegerLiteral(v, r.Round);
                                               }}}));
  return r;
}

}  // namespace tw::params
