/*
 * Serves the host calls of one run over a socket. HostLoop accepts connections until one comes
 * from the expected user, shares it with the waiter through the cord, then reads a one-byte call
 * id and lets Handler do the rest. Handler reads the arguments through Sock in wire order, acts on
 * the Runner and, except for fuel and disagreement notices, answers with a status byte that is 0
 * on success. Since calls follow each other with no framing between them, a handler that answers
 * and goes on must first have read its arguments in full. The loop ends with a result, an exceeded
 * output budget or an error.
 */
#include "internal/node/infrastructure/zelkor/hostloop.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/node/infrastructure/zelkor/u256hex.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorcalldata/deserialize.hpp"
#include "internal/platform/eth/rlp.hpp"

namespace tw::zelkor {
namespace {

namespace cd = zelkorcalldata;

// What a run's result return data fills.
struct DecodedStruct {
  // One inner list per event: its last element is the blob and the ones before it are topics.
  std::vector<std::vector<cd::Bytes>> Events;
  // Pairs of a 36-byte storage key and the new value.
  std::vector<cd::Tuple2<std::array<uint8_t, 36>, cd::Bytes>> StorageChanges;
};

}  // namespace
}  // namespace tw::zelkor

// A specialization has to be declared in a namespace that encloses its template, which is why
// tw::zelkor is closed above and opened again below. It must also come before ConsumeResult, where
// Deserialize needs it.
template <>
struct tw::zelkorcalldata::RecordFields<tw::zelkor::DecodedStruct> {
  static constexpr std::string_view kName = "decodedStruct";
  static constexpr auto Get() {
    // The last string of a field is its key in the calldata map; the first is the name that shows
    // up in errors, as in "field Events: got string".
    return std::tuple{Field("Events", &tw::zelkor::DecodedStruct::Events, "events"),
                      Field("StorageChanges", &tw::zelkor::DecodedStruct::StorageChanges, "storage_changes")};
  }
};

namespace tw::zelkor {
namespace {

// The accepted connection with a read buffer.
class Sock {
 public:
  // Keeps references, so the connection, context and limits must outlive the Sock.
  Sock(netwrapper::Conn& conn, const rt::Context& ctx, const HostLimits& limits)
      : conn_(conn), ctx_(ctx), limits_(limits) {}

  // The next bytes into the empty buffer.
  rt::Error Fill() {
    // Overwrites the buffer from its start, so callers come here only when pos_ has reached end_;
    // unread bytes would be lost.
    auto got = conn_.Read(ctx_, std::span<char>(buf_.data(), buf_.size()));
    if (!got) return got.error();
    // A read of zero bytes must become an error, or ReadExact and ReadSlice would keep calling
    // Fill without getting further.
    if (*got == 0) return ErrConnectionReset;
    pos_ = 0;
    end_ = *got;
    return {};
  }

  // Copies what the buffer holds and refills it until n bytes are out. With 20 bytes buffered and
  // n = 32 it copies 20, fills, then copies 12; what is left over stays for the next read. On an
  // error, part of out may already be written.
  rt::Error ReadExact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) TW_RETURN_IF_ERROR(Fill());
      size_t take = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  rt::Result<uint8_t> ReadU8() {
    uint8_t b = 0;
    TW_RETURN_IF_ERROR(ReadExact(&b, 1));
    return b;
  }
  rt::Result<uint32_t> ReadU32() {
    uint8_t b[4];
    TW_RETURN_IF_ERROR(ReadExact(b, 4));
    // Least significant byte first. Each byte is widened to uint32_t before the shift, since a
    // promoted int would overflow for a top byte of 0x80 or more.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  rt::Result<uint64_t> ReadU64() {
    uint8_t b[8];
    TW_RETURN_IF_ERROR(ReadExact(b, 8));
    uint64_t v = 0;
    // Goes from the last byte to the first, so b[0] ends up least significant.
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }
  rt::Result<eth::Address> ReadAddress() {
    eth::Address a;
    TW_RETURN_IF_ERROR(ReadExact(a.bytes.data(), 20));
    return a;
  }
  rt::Result<eth::Hash> ReadSlot() {
    eth::Hash h;
    TW_RETURN_IF_ERROR(ReadExact(h.bytes.data(), 32));
    return h;
  }
  // A length checked against the limit before anything is allocated.
  rt::Result<uint32_t> ReadLength(std::string_view what) {
    auto n = ReadU32();
    if (!n) return n.error();
    // The limit itself is allowed: with 67108864 as the limit, that length passes and 67108865
    // fails.
    if (*n > limits_.MaxReadBytes) return rt::Errorf("{} length {} exceeds limit {}", what, *n, limits_.MaxReadBytes);
    return *n;
  }
  // The slice grows as its bytes come: its length is only the execution's claim.
  rt::Result<std::vector<uint8_t>> ReadSlice() {
    auto n = ReadLength("slice");
    if (!n) return n.error();
    std::vector<uint8_t> out;
    // Appends at most one buffer, 64 KiB, per round, so memory follows the bytes received. A
    // length of 0 skips the loop and gives an empty vector.
    for (size_t left = *n; left > 0;) {
      if (pos_ == end_) TW_RETURN_IF_ERROR(Fill());
      const size_t take = std::min(left, end_ - pos_);
      out.insert(out.end(), buf_.data() + pos_, buf_.data() + pos_ + take);
      pos_ += take;
      left -= take;
    }
    return out;
  }
  rt::Result<uint32_t> ReadCallNo() {
    auto c = ReadU32();
    if (!c) return c.error();
    // PostNondetResult sizes its output list by this number, so the bound also caps the length of
    // that list.
    if (*c >= limits_.MaxCallNo) return rt::Errorf("call number {} not below {}", *c, limits_.MaxCallNo);
    return *c;
  }

  rt::Error Write(std::span<const uint8_t> data) {
    return conn_.Write(ctx_, std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // A status byte followed by a slice.
  rt::Error WriteStatusSlice(uint8_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    // One status byte and four length bytes come before the data; building them in one vector lets
    // the reply go out in a single Write.
    out.reserve(5 + data.size());
    out.push_back(status);
    uint32_t n = static_cast<uint32_t>(data.size());
    // The length goes out least significant byte first, as ReadU32 expects lengths on the way in.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
    return Write(out);
  }

 private:
  netwrapper::Conn& conn_;
  const rt::Context& ctx_;
  const HostLimits& limits_;
  std::array<char, 64 << 10> buf_{};
  // Bytes from pos_ up to end_ are received but not yet consumed; equal values mean the buffer is
  // empty.
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct MessagePayload {
  U256Hex value;
  std::string on;
  U256Hex saltNonce;
};

// Reads the JSON object that comes with a message. Missing or null keys leave the field at its
// default, and unknown keys are ignored.
rt::Result<MessagePayload> ParsePayload(std::span<const uint8_t> payload) {
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
  if (ec) return rt::Errorf("parsing message payload: {}", ec.message());
  if (!v.is_object()) return rt::New("parsing message payload: not an object");
  MessagePayload out;
  const auto& o = v.as_object();
  for (auto [key, target] : {std::pair{"value", &out.value}, std::pair{"salt_nonce", &out.saltNonce}}) {
    if (const auto* f = o.if_contains(key)) {
      if (f->is_null()) continue;
      // The value is turned back into JSON text, so a string reaches UnmarshalJSON with its
      // quotes. That is how "0x5" is accepted while the bare number 5 is refused.
      TW_RETURN_IF_ERROR(target->UnmarshalJSON(boost::json::serialize(*f)));
    }
  }
  if (const auto* on = o.if_contains("on")) {
    if (!on->is_null()) {
      if (!on->is_string()) return rt::New("parsing message payload: \"on\" is not a string");
      out.on = std::string(on->as_string());
    }
  }
  return out;
}

// The match is exact, so "Accepted" is an error. An absent "on" arrives here as the empty string
// and counts as "finalized".
rt::Result<bool> OnAcceptance(const std::string& on) {
  if (on.empty() || on == "finalized") return false;
  if (on == "accepted") return true;
  return rt::Wrap("invalid tx.on", ErrInval);
}

class Handler {
 public:
  // Dereferences the Logger at once, so the run's data must have one before the loop starts.
  Handler(Runner& r, const rt::Context& ctx, Sock& s) : r_(r), ctx_(ctx), s_(s), log_(*r.data.Logger) {}

  rt::Error WriteOK() {
    log_.Trace(ctx_, "wrote ErrOK");
    const uint8_t ok = 0;
    return s_.Write(std::span<const uint8_t>(&ok, 1));
  }

  // An empty traceLine sends the byte without a trace entry.
  rt::Error WriteStatus(uint8_t status, std::string_view traceLine) {
    if (!traceLine.empty()) log_.Trace(ctx_, logging::Msg(traceLine));
    return s_.Write(std::span<const uint8_t>(&status, 1));
  }

  // Turns the four host errors into a status byte, after which the loop goes on; another error is
  // returned as it is and ends the loop. The match also finds wrapped errors: "no such page"
  // around ErrAbsent is still answered with status 1.
  rt::Error WriteHostError(const rt::Error& err) {
    if (rt::Is(err, ErrAbsent)) return WriteStatus(1, "wrote ErrAbsent");
    if (rt::Is(err, ErrForbidden)) return WriteStatus(2, "wrote ErrForbidden");
    if (rt::Is(err, ErrIAmLeader)) return WriteStatus(3, "wrote ErrIAmLeader");
    if (rt::Is(err, ErrOutOfStorageGas)) return WriteStatus(4, "wrote ErrOutOfStorageGas");
    return err;
  }

  // The arguments are 61 bytes: type (1), address (20), slot (32), index (4) and length (4). The
  // reply carries no length, because the caller asked for a fixed number of bytes.
  rt::Error StorageRead() {
    log_.Trace(ctx_, "StorageRead");
    auto type = s_.ReadU8();
    if (!type) return type.error();
    auto addr = s_.ReadAddress();
    if (!addr) return addr.error();
    auto slot = s_.ReadSlot();
    if (!slot) return slot.error();
    auto index = s_.ReadU32();
    if (!index) return index.error();
    auto n = s_.ReadLength("StorageRead");
    if (!n) return n.error();
    // A read of nothing succeeds without asking the node, whatever the address or slot.
    if (*n == 0) return WriteOK();
    // The extra byte in front is for the status. The node fills the rest in place, so a read of 3
    // bytes gives a 4-byte reply with no second copy.
    std::vector<uint8_t> buf(1 + *n);
    auto data = std::span<uint8_t>(buf).subspan(1);
    auto err = r_.node->StorageRead(ctx_, *type, *addr, *slot, *index, data);
    log_.Trace(ctx_, "StorageReadResult", "error", err, "kind", static_cast<int64_t>(*type), "address", addr->Hex(), "slotID",
               slot->Hex(), "index", static_cast<int64_t>(*index), "data", eth::HexEncode0x(data));
    // The buffer is dropped here, so a failed read never sends data the node may have partly
    // filled in.
    if (err) return WriteHostError(err);
    log_.Trace(ctx_, "wrote ErrOK");
    buf[0] = 0;
    return s_.Write(buf);
  }

  // Takes the final slice, a result code followed by calldata, and fills the run's result from it.
  // As the acknowledgement goes out before any check, the execution does not learn of a decoding
  // failure; HostLoop's caller gets it as the returned error.
  rt::Error ConsumeResult() {
    log_.Trace(ctx_, "ConsumeResult");
    auto slice = s_.ReadSlice();
    if (!slice) return slice.error();
    (void)WriteOK();  // the acknowledgement comes first; its failure changes nothing
    // Has to come before the code byte is taken, since an empty slice has no first element.
    if (slice->empty()) return rt::New("result without a result code");
    r_.res.Kind = (*slice)[0];
    r_.res.ReturnData = std::move(*slice);
    // Drops the code byte, so ReturnData is pure calldata from here on.
    r_.res.ReturnData.erase(r_.res.ReturnData.begin());
    DecodedStruct ds;
    {
      const uint64_t n = r_.res.ReturnData.size();
      // The allowance for decoded values depends on the size of the return data, because many tiny
      // values take far more memory decoded than encoded.
      const uint64_t budget = r_.data.Limits.ResultDecodeBudget(n);
      auto decoded = cd::Decode(r_.res.ReturnData, cd::DecodeLimits{.MaxBytes = budget});
      // Being over the limit gets an error of its own, ErrResultTooLarge, so that a caller can
      // tell it from malformed calldata.
      if (!decoded && rt::Is(decoded.error(), cd::ErrOverLimit)) {
        return rt::Wrap("decoding result calldata",
                        rt::Wrapf(ErrResultTooLarge, "{} bytes of return data decode to more than {} bytes", n, budget));
      }
      if (!decoded) return rt::Wrap("decoding result calldata", decoded.error());
      if (auto err = cd::Deserialize(*decoded, &ds)) return rt::Wrap("deserializing result calldata", err);
    }  // the decoded tree goes before the result's records are made
    for (size_t i = 0; i < ds.Events.size(); ++i) {
      const auto& ev = ds.Events[i];
      // The blob is taken with back(), which needs at least one element.
      if (ev.empty()) return rt::Errorf("event {} has no element", i);
      events::RawEvent raw;
      raw.Blob = ev.back();
      // The last element is the blob and is not counted as a topic, and at most four topics are
      // kept. Of seven elements, 0 to 3 become topics, 4 and 5 are dropped and 6 is the blob.
      for (size_t t = 0; t + 1 < ev.size() && t < 4; ++t) {
        // A topic longer than 32 bytes is cut; a shorter one fills the front and leaves the
        // remaining bytes as they were.
        std::copy_n(ev[t].begin(), std::min<size_t>(32, ev[t].size()), raw.Topics[t].begin());
      }
      r_.res.Events.push_back(std::move(raw));
    }
    for (auto& sc : ds.StorageChanges) {
      r_.res.StorageDeltas.push_back(dbcommon::StorageStateItem{.Key = sc.V1, .Value = std::move(sc.V2)});
    }
    // Reached only when everything decoded. The error returns above leave hasResult false and the
    // channel open, although Kind and ReturnData may already be set.
    r_.hasResult = true;
    r_.resultReceived.Close();
    return {};
  }

  // Gives a validator the leader's output for a call number. The number is read before any answer,
  // so the stream stays aligned, and a leader gets status 3 even for a number beyond the list.
  rt::Error GetLeaderNondetResult() {
    log_.Trace(ctx_, "GetLeaderNondetResult");
    auto c = s_.ReadCallNo();
    if (!c) return c.error();
    if (r_.data.IsLeader) return WriteStatus(3, "wrote ErrIAmLeader");
    if (*c >= r_.data.NonDetResults.size()) return WriteStatus(1, "wrote ErrAbsent");
    log_.Trace(ctx_, "wrote ErrOK");
    return s_.WriteStatusSlice(0, r_.data.NonDetResults[*c]);
  }

  // Stores one output at the index of its call number. Numbers may arrive in any order; gaps are
  // filled with empty outputs, and posting a number again replaces its output.
  rt::Error PostNondetResult() {
    log_.Trace(ctx_, "PostNondetResult");
    auto c = s_.ReadCallNo();
    if (!c) return c.error();
    auto d = s_.ReadSlice();
    if (!d) return d.error();
    const uint64_t held = r_.res.EqOutputs.size() > *c ? r_.res.EqOutputs[*c].size() : 0;
    // New list entries are charged by the size of an empty vector, on top of the payload. Call
    // number 3 on an empty list adds four entries; a number already in the list adds none.
    const uint64_t added = r_.res.EqOutputs.size() > *c ? 0 : (*c + 1 - r_.res.EqOutputs.size()) * sizeof(std::vector<uint8_t>);
    // Charge has already set the result, so nothing is written back and HostLoop stops on
    // hasResult. Charging before the resize keeps the list from growing past the budget.
    if (!Charge(added + d->size(), held)) return {};
    if (r_.res.EqOutputs.size() <= *c) r_.res.EqOutputs.resize(*c + 1);
    r_.res.EqOutputs[*c] = std::move(*d);
    return WriteOK();
  }

  // Takes bytes into the run's output budget (giving back what a replaced output held). Past
  // the budget the run ends here with a VM error: the result is set and handed over, and the
  // outputs and messages gathered so far are dropped.
  bool Charge(uint64_t bytes, uint64_t released = 0) {
    const uint64_t limit = r_.data.Limits.MaxOutputBytes;
    // The min keeps the subtraction from wrapping below zero.
    const uint64_t kept = r_.outputBytes - std::min(released, r_.outputBytes);
    // Compares by subtraction, because kept + bytes could overflow; the first test makes limit -
    // bytes valid. With a limit of 100 and 40 new bytes, 60 kept bytes pass and 61 do not.
    if (bytes <= limit && kept <= limit - bytes) {
      r_.outputBytes = kept + bytes;
      return true;
    }
    log_.Warn(ctx_, "run ended: nondeterministic outputs and messages exceed their budget", "limit", limit);
    r_.res.EqOutputs.clear();
    r_.res.EqOutputs.shrink_to_fit();
    r_.res.Messages.clear();
    r_.res.Messages.shrink_to_fit();
    r_.res.Kind = kResultVMError;
    auto text = fmt::format("nondeterministic outputs and messages exceed {} bytes", limit);
    // The text goes under the "data" key of an encoded map, the form in which GetReturnDataMessage
    // reads it back.
    r_.res.ReturnData = *cd::Encode(cd::Value(cd::Map{{"data", cd::Value(std::move(text))}}));
    r_.hasResult = true;
    r_.resultReceived.Close();
    return false;
  }

  // Serves both calls. A message sends address, calldata and payload; a deployment sends calldata,
  // code and payload, and its recipient stays at the default address.
  rt::Error PostMessage(bool deploy) {
    log_.Trace(ctx_, deploy ? "DeployContract" : "PostMessage");
    eth::Address to;
    if (!deploy) {
      auto a = s_.ReadAddress();
      if (!a) return a.error();
      to = *a;
    }
    auto calldata = s_.ReadSlice();
    if (!calldata) return calldata.error();
    std::vector<uint8_t> code;
    if (deploy) {
      auto c = s_.ReadSlice();
      if (!c) return c.error();
      code = std::move(*c);
    }
    auto payloadBytes = s_.ReadSlice();
    if (!payloadBytes) return payloadBytes.error();
    auto payload = ParsePayload(*payloadBytes);
    if (!payload) return payload.error();
    auto onAcceptance = OnAcceptance(payload->on);
    if (!onAcceptance) return onAcceptance.error();
    eth::rlp::ListBuilder data;
    if (deploy) data.String(code);
    // In the RLP list the code comes before the calldata, the reverse of the wire order. For a
    // message with calldata 09 the list is c2 09 80: two payload bytes, the byte itself and the
    // empty string.
    data.String(*calldata).String({});  // false is the empty string
    return AppendMessage(trace::SubmittedMessage{
        .MessageType = 1,
        .Recipient = to,
        .Value = payload->value.Bytes(),
        .Data = data.Finish(),
        .OnAcceptance = *onAcceptance,
        .SaltNonce = deploy ? payload->saltNonce.Bytes() : std::array<uint8_t, 32>{},
    });
  }

  // Unlike PostMessage, this keeps the calldata as it came, without an RLP list, and sets
  // OnAcceptance to false whatever the payload's "on" says.
  rt::Error EthSend() {
    log_.Trace(ctx_, "EthSend");
    auto to = s_.ReadAddress();
    if (!to) return to.error();
    auto calldata = s_.ReadSlice();
    if (!calldata) return calldata.error();
    auto payloadBytes = s_.ReadSlice();
    if (!payloadBytes) return payloadBytes.error();
    auto payload = ParsePayload(*payloadBytes);
    if (!payload) return payload.error();
    return AppendMessage(trace::SubmittedMessage{
        .MessageType = 0,
        .Recipient = *to,
        .Value = payload->value.Bytes(),
        .Data = std::move(*calldata),
        .OnAcceptance = false,
        .SaltNonce = {},
    });
  }

  // Common end of the three message calls. The receipt fee is taken first and the output budget
  // second, and the message is stored only when both allow it.
  rt::Error AppendMessage(trace::SubmittedMessage m) {
    auto encoded = EncodeMessagesArray({ToContractMessage(m)});
    if (!encoded) return rt::Wrap("encoding message", encoded.error());
    // Charged per started 32-byte word of the encoding: 320 bytes cost 10 and 321 cost 11.
    uint64_t cost = (encoded->size() + 31) / 32;
    // Running out of receipt budget is an answer and not a failure, so the loop goes on and later
    // calls are still served.
    if (!r_.data.FeeTracker->ConsumeChainReceipt(cost)) return WriteStatus(4, "");
    if (!Charge(encoded->size())) return {};
    r_.res.Messages.push_back(std::move(m));
    return WriteOK();
  }

  // Sends no reply; the byte after the eight of the amount is already the next call's id.
  rt::Error ConsumeFuel() {
    log_.Trace(ctx_, "ConsumeFuel");
    auto fuel = s_.ReadU64();
    if (!fuel) return fuel.error();
    r_.data.FeeTracker->ConsumeTarnAsTime(*fuel);
    return {};
  }

  rt::Error EthCall() {
    log_.Trace(ctx_, "EthCall");
    auto addr = s_.ReadAddress();
    if (!addr) return addr.error();
    auto calldata = s_.ReadSlice();
    if (!calldata) return calldata.error();
    auto answer = r_.node->CallEth(ctx_, *addr, *calldata);
    if (!answer) return WriteHostError(answer.error());
    log_.Trace(ctx_, "wrote ErrOK");
    return s_.WriteStatusSlice(0, *answer);
  }

  rt::Error GetBalance() {
    log_.Trace(ctx_, "GetBalance");
    auto addr = s_.ReadAddress();
    if (!addr) return addr.error();
    auto balance = r_.node->GetBalance(ctx_, *addr);
    if (!balance) return WriteHostError(balance.error());
    auto be = eth::U256ToBytes(*balance);
    std::vector<uint8_t> out(33);
    // For a balance of 0x0102 the reply after the status starts with 02 01, followed by 30 zero
    // bytes.
    for (size_t i = 0; i < 32; ++i) out[1 + i] = be[31 - i];  // least significant byte first
    log_.Trace(ctx_, "wrote ErrOK");
    return s_.Write(out);
  }

  rt::Error RemainingFuelAsTarn() {
    log_.Trace(ctx_, "RemainingFuelAsTarn");
    // 2^53 - 1 is the end of the range in which a double holds each integer exactly. Larger
    // remainders are reported as this value; the tracker itself keeps the full amount.
    constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;
    uint64_t v = std::min(r_.data.FeeTracker->RemainingTimeAsTarn(), kMaxSafe);
    std::vector<uint8_t> out(9);
    for (size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(v >> (8 * i));
    log_.Trace(ctx_, "wrote ErrOK");
    return s_.Write(out);
  }

  rt::Error NotifyNondetDisagreement() {
    log_.Trace(ctx_, "NotifyNondetDisagreement");
    auto c = s_.ReadCallNo();
    if (!c) return c.error();
    log_.Debug(ctx_, "non-deterministic disagreement notification", "call_no", static_cast<int64_t>(*c));
    // A later notice overwrites an earlier one. Nothing is written back.
    r_.res.NondetDisagreementCallNo = *c;
    return {};
  }

 private:
  Runner& r_;
  const rt::Context& ctx_;
  Sock& s_;
  logging::CtxLogger& log_;
};

}  // namespace

rt::Error NetConnCord::Accepted(std::shared_ptr<netwrapper::Conn> conn) {
  // The test of closed_ and the send share one lock, so Close cannot slip in between and leave a
  // send on a closed channel.
  std::lock_guard lock(mu_);
  if (closed_) return rt::New("netConn is closed");
  conn_.TrySend(std::move(conn));
  return {};
}

void NetConnCord::Close() {
  std::lock_guard lock(mu_);
  // Makes a repeated Close harmless: the channel is closed once.
  if (closed_) return;
  closed_ = true;
  conn_.Close();
}

rt::Error HostLoop(Runner& r, const rt::Context& ctx, netwrapper::Listener& listener, NetConnCord& cord) {
  auto& log = *r.data.Logger;
  // Only the execution's user may make host calls: a connection from any other process is
  // closed and the loop waits for the next one.
  const uint32_t executor = r.data.ExecutorUID.value_or(static_cast<uint32_t>(::geteuid()));
  std::shared_ptr<netwrapper::Conn> conn;
  while (!conn) {
    auto accepted = listener.Accept();
    if (!accepted) {
      // No connection will come any more, so the cord is closed to release a waiter that is still
      // listening on it.
      cord.Close();
      return rt::Wrap("accept", accepted.error());
    }
    auto uid = (*accepted)->PeerUID();
    // A peer whose user cannot be determined is refused like one with the wrong user.
    if (uid && *uid == executor) {
      conn = std::move(*accepted);
      break;
    }
    log.Warn(ctx, "refused a host-call connection from another user", "uid",
             uid ? std::to_string(*uid) : uid.error().Message(), "expected", static_cast<int64_t>(executor));
    (void)(*accepted)->Close();
  }
  // Passes a copy of the shared pointer; the loop's own copy keeps the connection alive for Sock,
  // whatever the receiver does with its copy.
  if (auto err = cord.Accepted(conn)) return rt::Wrap("accepted", err);
  log.Trace(ctx, "Zelkor connection accepted");
  Sock sock(*conn, ctx, r.data.Limits);
  Handler h(r, ctx, sock);
  for (;;) {
    log.Trace(ctx, "Awaiting Zelkor host call");
    auto id = sock.ReadU8();
    if (!id) {
      log.Info(ctx, "reading MessageID error", "error", id.error(), "ctx error", ctx.Done() ? ctx.Cause().Message() : std::string());
      return rt::Wrap("reading MessageID", id.error());
    }
    rt::Error err;
    std::string_view name;
    switch (*id) {
      case kConsumeResult:
        // Returns directly, so errors from the result carry no call name, unlike those of the
        // other calls.
        return h.ConsumeResult();
      case kStorageRead:
        name = "StorageRead";
        err = h.StorageRead();
        break;
      case kGetLeaderNondetResult:
        name = "GetLeaderNondetResult";
        err = h.GetLeaderNondetResult();
        break;
      case kPostNondetResult:
        name = "PostNondetResult";
        err = h.PostNondetResult();
        break;
      case kPostMessage:
        name = "PostMessage";
        err = h.PostMessage(false);
        break;
      case kConsumeFuel:
        name = "ConsumeFuel";
        err = h.ConsumeFuel();
        break;
      case kDeployContract:
        name = "DeployContract";
        err = h.PostMessage(true);
        break;
      case kEthCall:
        name = "EthCall";
        err = h.EthCall();
        break;
      case kEthSend:
        name = "EthSend";
        err = h.EthSend();
        break;
      case kGetBalance:
        name = "GetBalance";
        err = h.GetBalance();
        break;
      case kRemainingFuelAsTarn:
        name = "RemainingFuelAsTarn";
        err = h.RemainingFuelAsTarn();
        break;
      case kNotifyNondetDisagreement:
        name = "NotifyNondetDisagreement";
        err = h.NotifyNondetDisagreement();
        break;
      default:
        // The argument length of an unknown call is not known, so the start of the next call could
        // not be found; the loop has to end.
        return rt::Errorf("unknown message id {}", *id);
    }
    if (err) return rt::Wrap(name, err);
    if (r.hasResult) return {};  // the run ended at the host's side (over its output budget)
  }
}

}  // namespace tw::zelkor
