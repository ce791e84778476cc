/*
 * Carries the contract bindings' operations to the chain client, converting arguments on the way
 * out and replies on the way back. Outgoing conversions copy fields and cannot report failure.
 * Replies can hold values the bindings' types have no room for, and those become errors marked
 * ErrInvalidReply instead of being cut down. Errors from the client itself are returned as they
 * came, so callers can still inspect them. Live logs take a longer path: a forwarding task moves
 * them from one queue to another until the caller quits, a queue closes or something fails.
 */
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"
#include "internal/node/infrastructure/rollup/mux.hpp"

namespace tw::zksync {
namespace {

// Takes the client's whole result, so a failed call passes straight through with its own error.
// The signed, wider value is checked at both ends before the cast: -1 and 2^256 are refused, 0 and
// 2^256 - 1 are accepted.
rt::Result<eth::U256> ToU256(rt::Result<BigInt> value, std::string_view what) {
  if (!value) return value.error();
  if (*value < 0 || *value > std::numeric_limits<eth::U256>::max()) {
    return rt::Wrap(fmt::format("{} outside uint256", what), ethrpc::ErrInvalidReply);
  }
  return static_cast<eth::U256>(*value);
}

// The check comes before the cast because narrowing drops the high bits without notice: 4294967296
// would become 0 and the log would appear to be the first one.
rt::Result<uint32_t> ToIndex(uint64_t v, std::string_view what) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    return rt::Wrap(fmt::format("log {} {} beyond 32 bits", what, v), ethrpc::ErrInvalidReply);
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Price fields are copied as they stand, so one the binding left unset is also unset in the
// request.
ethrpc::CallMsg ToRpcCall(const bind::CallMsg& msg) {
  ethrpc::CallMsg out;
  out.from = msg.from;
  out.to = msg.to;
  out.gas = msg.gas;
  out.gasPrice = msg.gasPrice;
  out.gasFeeCap = msg.gasFeeCap;
  out.gasTipCap = msg.gasTipCap;
  out.value = msg.value;
  out.data = msg.data;
  return out;
}

// Heights go through BlockAt, which keeps an absent bound absent, so an open-ended query stays
// open-ended. A fromBlock of 5 becomes the big integer 5.
ethrpc::FilterQuery ToRpcFilter(const bind::FilterQuery& query) {
  ethrpc::FilterQuery out;
  out.blockHash = query.blockHash;
  out.fromBlock = ethrpc::BlockAt(query.fromBlock);
  out.toBlock = ethrpc::BlockAt(query.toBlock);
  out.addresses = query.addresses;
  out.topics = query.topics;
  return out;
}

// Both positions are checked before the record is built, so the caller gets either a complete log
// or an error that names the field that did not fit.
rt::Result<bind::RawLog> ToRawLog(const ethrpc::Log& log) {
  auto txIndex = ToIndex(log.txIndex, "transaction index");
  if (!txIndex) return txIndex.error();
  auto index = ToIndex(log.index, "index");
  if (!index) return index.error();
  return bind::RawLog{.address = log.address,
                      .topics = log.topics,
                      .data = log.data,
                      .blockNumber = log.blockNumber,
                      .txHash = log.txHash,
                      .txIndex = *txIndex,
                      .blockHash = log.blockHash,
                      .index = *index,
                      .removed = log.removed};
}

rt::Result<bind::Header> ToBindHeader(const ethrpc::Header& header) {
  // The client's number is optional while the binding's is a plain value. Dereferencing an empty
  // optional would be undefined, so a header without a number ends here.
  if (!header.number) return rt::Wrap("header without a number", ethrpc::ErrInvalidReply);
  return bind::Header{.number = *header.number, .time = header.time, .gasLimit = header.gasLimit, .baseFee = header.baseFee};
}

rt::Result<eth::Bytes> BindBackend::CallContract(const rt::Context& ctx, const bind::CallMsg& msg, std::optional<uint64_t> block) {
  return client_->CallContract(ctx, ToRpcCall(msg), ethrpc::BlockAt(block));
}

rt::Result<eth::Bytes> BindBackend::CodeAt(const rt::Context& ctx, const eth::Address& account, std::optional<uint64_t> block) {
  return client_->CodeAt(ctx, account, ethrpc::BlockAt(block));
}

rt::Result<bind::Header> BindBackend::HeaderByNumber(const rt::Context& ctx, std::optional<uint64_t> block) {
  // Two failures are possible: the call itself, returned unchanged, or a header that ToBindHeader
  // refuses.
  auto header = client_->HeaderByNumber(ctx, ethrpc::BlockAt(block));
  if (!header) return header.error();
  return ToBindHeader(*header);
}

rt::Result<eth::Bytes> BindBackend::PendingCodeAt(const rt::Context& ctx, const eth::Address& account) {
  return client_->PendingCodeAt(ctx, account);
}

rt::Result<uint64_t> BindBackend::PendingNonceAt(const rt::Context& ctx, const eth::Address& account) {
  return client_->PendingNonceAt(ctx, account);
}

rt::Result<eth::U256> BindBackend::SuggestGasPrice(const rt::Context& ctx) {
  return ToU256(client_->SuggestGasPrice(ctx), "gas price");
}

rt::Result<eth::U256> BindBackend::SuggestGasTipCap(const rt::Context& ctx) {
  return ToU256(client_->SuggestGasTipCap(ctx), "gas tip cap");
}

rt::Result<uint64_t> BindBackend::EstimateGas(const rt::Context& ctx, const bind::CallMsg& msg) {
  return client_->EstimateGas(ctx, ToRpcCall(msg));
}

rt::Error BindBackend::SendTransaction(const rt::Context& ctx, const bind::SignedTx& tx) {
  // Only the encoded bytes go out. The fields and hash kept beside them in SignedTx are not
  // consulted, so the signed encoding alone decides what the chain receives.
  return client_->SendTransaction(ctx, tx.raw);
}

rt::Result<std::vector<bind::RawLog>> BindBackend::FilterLogs(const rt::Context& ctx, const bind::FilterQuery& query) {
  auto logs = client_->FilterLogs(ctx, ToRpcFilter(query));
  if (!logs) return logs.error();
  std::vector<bind::RawLog> out;
  out.reserve(logs->size());
  // The result is all or nothing: one log that cannot be converted discards those already
  // collected, so a caller cannot mistake a shortened list for the full answer.
  for (const auto& log : *logs) {
    auto raw = ToRawLog(log);
    if (!raw) return raw.error();
    out.push_back(std::move(*raw));
  }
  return out;
}

rt::Result<std::shared_ptr<bind::Subscription>> BindBackend::SubscribeFilterLogs(const rt::Context& ctx, const bind::FilterQuery& query,
                                                                                 rt::Chan<bind::RawLog> sink) {
  // The chain client's subscription delivers into a one-place queue of ours; a second task
  // converts each log into the binding's queue, waiting while that is full.
  rt::Chan<ethrpc::Log> logs;
  auto inner = client_->SubscribeFilterLogs(ctx, ToRpcFilter(query), logs);
  if (!inner) return inner.error();
  std::shared_ptr<rollup::TypedSubscription> sub = *inner;
  auto forward = [sub, logs, sink](const rt::Context& quit) -> rt::Error {
    // Its destructor drops the client's subscription on every way out of the task, including the
    // error returns, so the client does not go on delivering to a queue nobody reads.
    struct End {
      std::shared_ptr<rollup::TypedSubscription> sub;
      ~End() { sub->Unsubscribe(); }
    } end{sub};
    auto errs = sub->Err();
    for (;;) {
      std::optional<rt::Error> err;
      std::optional<ethrpc::Log> log;
      // The index follows the order of the cases: 0 is the error queue and 1 the log queue. No
      // index means quit ended the wait, which is a normal end without an error.
      auto which = rt::Select(quit, rt::RecvCase(errs, err), rt::RecvCase(logs, log));
      if (!which) return {};
      // A received error is passed on as the reason the subscription ended. An empty optional
      // means the queue closed without one, which counts as a clean end.
      if (*which == 0) return err ? *err : rt::Error{};
      if (!log) return {};
      auto raw = ToRawLog(*log);
      // A log that does not convert ends the subscription instead of being skipped, so the
      // consumer learns of the gap.
      if (!raw) return rt::Wrap("unmarshal log", raw.error());
      if (auto sent = sink.Send(quit, std::move(*raw))) {
        // Send can fail merely because the caller quit while the sink was full. That is an
        // ordinary end and gives no error; any other failure is reported.
        if (quit.Done()) return {};
        return sent;
      }
    }
  };
  return std::shared_ptr<bind::Subscription>(bind::LogSubscription::Start(std::move(forward)));
}

}  // namespace tw::zksync
