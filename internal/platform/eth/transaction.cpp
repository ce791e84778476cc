/*
 * Turns transactions into signing hashes and raw bytes, and raw bytes back into transactions and
 * senders. UnsignedFields fixes the field order for both SigningHash and EncodeTransaction, which
 * then append their own tail, so the signed content and the sent content stay in step. In the
 * other direction DecodeTransaction looks at the first byte and hands over to DecodeLegacy or
 * DecodeTyped, which pull the fields through a FieldReader in that same order. A signature must be
 * made over SigningHash with the same chain id that is later given to WithSignature;
 * SignTransaction does both steps.
 */
#include "internal/platform/eth/transaction.hpp"

#include <algorithm>

#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/rlp.hpp"

namespace tw::eth {
namespace {

using rlp::ListBuilder;

void AddU256(ListBuilder& b, const U256& v) { b.Uint256(U256ToBytes(v)); }

// A missing recipient is written as an empty string, not left out, so the later fields keep their
// positions. FieldReader::To reads it back as no recipient.
void AddTo(ListBuilder& b, const std::optional<Address>& to) {
  if (to) {
    b.String(to->Span());
  } else {
    b.String({});
  }
}

// Each entry becomes a two-item list, [address, [key, ...]]. An address without keys still gets an
// empty inner list, which the decoder insists on.
ListBuilder AccessListRLP(const std::vector<AccessTuple>& list) {
  ListBuilder out;
  for (const auto& t : list) {
    ListBuilder keys;
    for (const auto& k : t.storageKeys) keys.String(k.Span());
    ListBuilder tuple;
    tuple.String(t.address.Span()).List(keys);
    out.List(tuple);
  }
  return out;
}

ListBuilder HashListRLP(const std::vector<Hash>& hashes) {
  ListBuilder out;
  for (const auto& h : hashes) out.String(h.Span());
  return out;
}

// The fields before the signature, for each type; `chainId` is the one committed to.
ListBuilder UnsignedFields(const Transaction& tx, const U256& chainId) {
  ListBuilder b;
  switch (tx.type) {
    // chainId is not used in this case: a legacy transaction commits to it only through the tail
    // added in SigningHash, and carries it in V.
    case TxType::kLegacy:
      b.Uint(tx.nonce);
      AddU256(b, tx.gasPrice);
      b.Uint(tx.gas);
      AddTo(b, tx.to);
      AddU256(b, tx.value);
      b.String(tx.data);
      break;
    case TxType::kAccessList:
      AddU256(b, chainId);
      b.Uint(tx.nonce);
      AddU256(b, tx.gasPrice);
      b.Uint(tx.gas);
      AddTo(b, tx.to);
      AddU256(b, tx.value);
      b.String(tx.data);
      b.List(AccessListRLP(tx.accessList));
      break;
    // The tip goes before the fee cap. Both are plain integers, so swapping them would still
    // encode and decode without an error but change the hash and the meaning; DecodeTyped reads
    // them in this order.
    case TxType::kDynamicFee:
    case TxType::kBlob:
      AddU256(b, chainId);
      b.Uint(tx.nonce);
      AddU256(b, tx.gasTipCap);
      AddU256(b, tx.gasFeeCap);
      b.Uint(tx.gas);
      AddTo(b, tx.to);
      AddU256(b, tx.value);
      b.String(tx.data);
      b.List(AccessListRLP(tx.accessList));
      // The blob fields follow the access list, so both types share everything up to here.
      if (tx.type == TxType::kBlob) {
        AddU256(b, tx.blobFeeCap);
        b.List(HashListRLP(tx.blobHashes));
      }
      break;
  }
  return b;
}

// The type byte stands in front of the RLP list, not inside it: a dynamic-fee transaction is 0x02
// followed by the list.
Bytes Typed(TxType type, const Bytes& list) {
  Bytes out;
  out.reserve(list.size() + 1);
  out.push_back(static_cast<uint8_t>(type));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Joining the sentinel lets callers match ErrInvalidTxEncoding with rt::Is, while the message
// still names the field and the cause.
rt::Error Malformed(std::string_view what, rt::Error cause = {}) {
  if (cause) return rt::Join(ErrInvalidTxEncoding, rt::Wrap(what, cause));
  return rt::Join(ErrInvalidTxEncoding, rt::New(std::string(what)));
}

// ---- decoding helpers: each reads one field and names it in the error ----

struct FieldReader {
  // Errors are sticky: the first one stays in err, later reads still run, and a failed read yields
  // zero or an empty value. The fields are therefore meaningless until err has been checked, which
  // Signature does at the end.
  rlp::ListReader r;
  rt::Error err;

  template <class F>
  auto Read(std::string_view name, F&& f) -> decltype(f()) {
    auto v = f();
    if (!v && !err) err = Malformed(name, v.error());
    return v;
  }
  uint64_t U64(std::string_view name) {
    auto v = Read(name, [&] { return r.NextUint64(); });
    return v ? *v : 0;
  }
  U256 Big(std::string_view name) {
    auto v = Read(name, [&] { return r.NextUint256(); });
    return v ? U256FromBytes(*v) : U256(0);
  }
  std::optional<Address> To(bool required) {
    auto v = Read("to", [&] { return r.NextString(); });
    if (!v) return std::nullopt;
    // With required set, an empty string is not taken as contract creation but falls through to
    // the length check, which reports 0 bytes instead of 20.
    if (v->empty() && !required) return std::nullopt;
    if (v->size() != 20) {
      if (!err) err = Malformed("to", rt::Errorf("want 20 bytes, got {}", v->size()));
      return std::nullopt;
    }
    return Address::FromBytes(*v);
  }
  Bytes Data() {
    auto v = Read("data", [&] { return r.NextString(); });
    return v ? Bytes(v->begin(), v->end()) : Bytes{};
  }
  std::vector<Hash> Hashes(rlp::ListReader list, std::string_view name) {
    std::vector<Hash> out;
    // An error left by an earlier field ends this loop before its first read, so that error is the
    // one reported.
    while (!list.Done() && !err) {
      auto h = list.NextString();
      if (!h) {
        err = Malformed(name, h.error());
      } else if (h->size() != 32) {
        err = Malformed(name, rt::Errorf("want 32 bytes, got {}", h->size()));
      } else {
        out.push_back(Hash::FromBytes(*h));
      }
    }
    return out;
  }
  std::vector<AccessTuple> AccessList() {
    std::vector<AccessTuple> out;
    auto list = Read("access list", [&] { return r.NextList(); });
    if (!list) return out;
    while (!list->Done() && !err) {
      auto tuple = list->NextList();
      if (!tuple) {
        err = Malformed("access list", tuple.error());
        break;
      }
      auto addr = tuple->NextString();
      if (!addr || addr->size() != 20) {
        err = Malformed("access list address", addr ? rt::Errorf("want 20 bytes, got {}", addr->size()) : addr.error());
        break;
      }
      auto keys = tuple->NextList();
      if (!keys) {
        err = Malformed("access list storage keys", keys.error());
        break;
      }
      // A tuple holds exactly an address and a key list; a third item is refused here.
      if (auto e = tuple->Finish()) {
        err = Malformed("access list", e);
        break;
      }
      AccessTuple t;
      t.address = Address::FromBytes(*addr);
      // A bad key sets err inside Hashes. The tuple is still appended, but the loop condition then
      // stops, and Signature later discards the whole transaction.
      t.storageKeys = Hashes(*keys, "access list storage key");
      out.push_back(std::move(t));
    }
    return out;
  }
  // The trailing V, R, S and the end of the list; then the first error met, if any.
  rt::Error Signature(Transaction& tx, std::string_view vName, std::string_view what) {
    tx.v = Big(vName);
    tx.r = Big("r");
    tx.s = Big("s");
    // Checked before Finish, since a failed read may leave items behind and the complaint about
    // the list's end would hide the real cause.
    if (err) return err;
    if (auto e = r.Finish()) return Malformed(what, e);
    return {};
  }
  std::vector<Hash> BlobHashes() {
    auto list = Read("blob hashes", [&] { return r.NextList(); });
    if (!list) return {};
    return Hashes(*list, "blob hash");
  }
};

rt::Result<Transaction> DecodeLegacy(const rlp::Item& item) {
  auto list = rlp::ListReader::Open(item);
  if (!list) return Malformed("legacy transaction", list.error());
  FieldReader f{*list, {}};
  Transaction tx;
  tx.type = TxType::kLegacy;
  tx.nonce = f.U64("nonce");
  tx.gasPrice = f.Big("gas price");
  tx.gas = f.U64("gas");
  tx.to = f.To(false);
  tx.value = f.Big("value");
  tx.data = f.Data();
  TW_RETURN_IF_ERROR(f.Signature(tx, "v", "legacy transaction"));
  // V tells the two legacy forms apart. 27 and 28 mean no chain id; from 35 on, the division drops
  // the parity, so 37 and 38 both give (37 - 35) / 2 = 1. Values of 0 to 26 and 29 to 34 fit
  // neither form.
  if (tx.v == 27 || tx.v == 28) {
    tx.chainId = 0;
  } else if (tx.v >= 35) {
    tx.chainId = (tx.v - 35) / 2;
  } else {
    return rt::Join(ErrInvalidTxSignature, rt::New("legacy v is neither 27/28 nor chain-id protected"));
  }
  return tx;
}

// body starts after the type byte. Errors in the payload carry ErrInvalidTxEncoding, while a
// well-formed payload with a wrong parity carries ErrInvalidTxSignature.
rt::Result<Transaction> DecodeTyped(TxType type, std::span<const uint8_t> body) {
  auto item = rlp::DecodeOne(body);
  if (!item) return Malformed("typed transaction", item.error());
  auto list = rlp::ListReader::Open(*item);
  if (!list) return Malformed("typed transaction", list.error());
  FieldReader f{*list, {}};
  Transaction tx;
  tx.type = type;
  tx.chainId = f.Big("chain id");
  tx.nonce = f.U64("nonce");
  if (type == TxType::kAccessList) {
    tx.gasPrice = f.Big("gas price");
  } else {
    tx.gasTipCap = f.Big("gas tip cap");
    tx.gasFeeCap = f.Big("gas fee cap");
  }
  tx.gas = f.U64("gas");
  // Only a blob transaction must name a recipient; for the other types an empty one means contract
  // creation.
  tx.to = f.To(type == TxType::kBlob);
  tx.value = f.Big("value");
  tx.data = f.Data();
  tx.accessList = f.AccessList();
  if (type == TxType::kBlob) {
    tx.blobFeeCap = f.Big("blob fee cap");
    tx.blobHashes = f.BlobHashes();
  }
  // Has to come before the test of V: a failed read leaves V at 0, which would pass as a parity.
  TW_RETURN_IF_ERROR(f.Signature(tx, "y parity", "typed transaction"));
  if (tx.v > 1) return rt::Join(ErrInvalidTxSignature, rt::New("y parity is not 0 or 1"));
  return tx;
}

}  // namespace

Hash SigningHash(const Transaction& tx, const U256& chainId) {
  ListBuilder b = UnsignedFields(tx, chainId);
  Hash out;
  if (tx.type == TxType::kLegacy) {
    // EIP-155 extends the six legacy fields with chain id, 0, 0, so the signature holds for one
    // chain only. With chain id 0 the plain six fields are hashed.
    if (chainId != 0) {
      AddU256(b, chainId);
      b.Uint(0);
      b.Uint(0);
    }
    out.bytes = Keccak256(b.Finish());
  } else {
    // The type byte is hashed too, so a signature for one type does not fit another type with the
    // same fields.
    out.bytes = Keccak256(Typed(tx.type, b.Finish()));
  }
  return out;
}

// Stores the signature without recovering the signer; the ranges of R and S are tested in
// TransactionSender.
rt::Result<Transaction> WithSignature(const Transaction& tx, const U256& chainId, std::span<const uint8_t, 65> sig) {
  if (sig[64] > 1) return rt::Join(ErrInvalidTxSignature, rt::Errorf("recovery id {} is not 0 or 1", sig[64]));
  Transaction out = tx;
  out.r = U256FromBytes(sig.first<32>());
  out.s = U256FromBytes(sig.subspan<32, 32>());
  if (tx.type == TxType::kLegacy) {
    out.chainId = chainId;
    // On chain 1 the recovery ids 0 and 1 become V 37 and 38; without a chain id they become 27
    // and 28.
    out.v = chainId != 0 ? chainId * 2 + 35 + sig[64] : U256(27 + sig[64]);
    return out;
  }
  if (tx.chainId != 0 && tx.chainId != chainId) {
    return rt::Join(ErrInvalidChainId, rt::Errorf("have {}, want {}", U256ToHex(tx.chainId), U256ToHex(chainId)));
  }
  // An unset chain id is filled in because EncodeTransaction writes tx.chainId, which must equal
  // the one that was signed.
  out.chainId = chainId;
  out.v = sig[64];
  return out;
}

rt::Result<Transaction> SignTransaction(const Transaction& tx, const U256& chainId, const PrivateKey& key) {
  Hash h = SigningHash(tx, chainId);
  Signature sig = SignHash(h.bytes, key);
  return WithSignature(tx, chainId, sig);
}

Bytes EncodeTransaction(const Transaction& tx) {
  ListBuilder b = UnsignedFields(tx, tx.chainId);
  AddU256(b, tx.v);
  AddU256(b, tx.r);
  AddU256(b, tx.s);
  if (tx.type == TxType::kLegacy) return b.Finish();
  return Typed(tx.type, b.Finish());
}

// Covers V, R and S as well, so it differs from SigningHash and changes when the signature does.
Hash TransactionHash(const Transaction& tx) {
  Hash out;
  out.bytes = Keccak256(EncodeTransaction(tx));
  return out;
}

rt::Result<Transaction> DecodeTransaction(std::span<const uint8_t> raw) {
  if (raw.empty()) return Malformed("empty input");
  const uint8_t first = raw[0];
  // In RLP a first byte from 0xc0 up opens a list and one from 0x80 to 0xbf a string. Below that
  // it is a transaction type. A leading 0 is no way to write a legacy transaction: it ends in the
  // default case as unsupported.
  if (first >= 0xc0) {
    auto item = rlp::DecodeOne(raw);
    if (!item) return Malformed("legacy transaction", item.error());
    return DecodeLegacy(*item);
  }
  if (first >= 0x80) return Malformed("neither a list nor a transaction type byte");
  switch (first) {
    case static_cast<uint8_t>(TxType::kAccessList):
    case static_cast<uint8_t>(TxType::kDynamicFee):
    case static_cast<uint8_t>(TxType::kBlob):
      return DecodeTyped(static_cast<TxType>(first), raw.subspan(1));
    default:
      return rt::Join(ErrTxTypeNotSupported, rt::Errorf("type {}", first));
  }
}

// A legacy transaction without a chain id passes for whatever chainId is given; a typed one
// without it is refused.
rt::Result<Address> TransactionSender(const Transaction& tx, const U256& chainId) {
  if (tx.chainId != 0 && tx.chainId != chainId) {
    return rt::Join(ErrInvalidChainId, rt::Errorf("have {}, want {}", U256ToHex(tx.chainId), U256ToHex(chainId)));
  }
  if (tx.type != TxType::kLegacy && tx.chainId == 0) return rt::Join(ErrInvalidChainId, rt::New("typed transaction without chain id"));
  U256 recid;
  if (tx.type != TxType::kLegacy) {
    recid = tx.v;
  } else if (tx.chainId == 0) {
    recid = tx.v - 27;  // DecodeTransaction allows only 27/28 here
  } else {
    // Undoes the formula in WithSignature: V 38 on chain 1 gives 38 - 35 - 2 = 1.
    recid = tx.v - 35 - tx.chainId * 2;
  }
  if (recid > 1) return ErrInvalidTxSignature;  // unsigned: a V below the base wraps above 1
  Signature sig{};
  auto r = U256ToBytes(tx.r), s = U256ToBytes(tx.s);
  // For each signature (r, s) the pair (r, n - s) with flipped parity recovers the same address.
  // Accepting only the low S leaves one valid form, so nobody can alter the transaction hash
  // without the key.
  if (!IsValidScalar(r) || !IsValidScalar(s) || !IsLowS(s)) return ErrInvalidTxSignature;
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  sig[64] = static_cast<uint8_t>(recid);
  // Takes the transaction's own chain id, not the argument: an unprotected legacy transaction was
  // signed over the six-field form, which needs 0 here.
  Hash h = SigningHash(tx, tx.chainId);
  auto addr = RecoverAddress(h.bytes, sig);
  if (!addr) return rt::Join(ErrInvalidTxSignature, addr.error());
  return *addr;
}

}  // namespace tw::eth
