/*
 * Finds the cause of a reverted transaction and returns it as an error built on
 * ErrTransactionReverted. RevertCause first asks the node for a call trace and looks there for
 * revert data, then for an error text. If the trace offers neither, it replays the transaction as
 * an eth_call, and if that gives no error either, the plain ErrTransactionReverted is returned.
 */
#include <boost/json.hpp>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"

namespace tw::transact {
namespace {

// A missing key and a value that is not a string both give an empty string, so callers can't tell
// them from an empty field.
std::string Member(const boost::json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

}  // namespace

std::optional<TraceCallFrame> Manager::TraceTransaction(const rt::Context& ctx, const eth::Hash& hash) {
  boost::json::array params{eth::HexEncode0x(hash.bytes)};
  auto raw = client_.CallContext(ctx, "debug_traceTransaction", boost::json::serialize(params));
  if (!raw) {
    logger_->Debug(ctx, "debug_traceTransaction failed", "txHash", hash, "error", raw.error());
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(*raw, ec);
  if (ec || !value.is_object()) {
    logger_->Debug(ctx, "debug_traceTransaction failed", "txHash", hash, "error",
                   rt::Errorf("undecodable trace: {}", ec ? ec.message() : "not an object"));
    return std::nullopt;
  }
  const auto& o = value.as_object();
  return TraceCallFrame{.type = Member(o, "type"), .input = Member(o, "input"), .output = Member(o, "output"),
                        .error = Member(o, "error")};
}

// An empty error means either that there is no block number to replay at or that the replay
// succeeded; RevertCause treats both as no further cause.
rt::Error Manager::ReplayCall(const rt::Context& ctx, const eth::Transaction& tx, std::optional<uint64_t> blockNumber) {
  if (!blockNumber) return {};
  boost::json::object call;
  call["from"] = nonces_.Address().Hex();
  if (tx.to) {
    call["to"] = tx.to->Hex();
  } else {
    call["to"] = nullptr;
  }
  if (!tx.data.empty()) call["input"] = eth::HexEncode0x(tx.data);
  if (tx.value > 0) call["value"] = eth::U256ToHex(tx.value);
  if (tx.gas != 0) call["gas"] = eth::U256ToHex(tx.gas);
  // The replay runs on the state before the transaction's block, so block 100 is called at 99.
  // Block 0 stays 0 because the unsigned subtraction would wrap.
  const uint64_t previous = *blockNumber > 0 ? *blockNumber - 1 : 0;
  boost::json::array params{call, eth::U256ToHex(previous)};
  auto result = client_.CallContext(ctx, "eth_call", boost::json::serialize(params));
  return result ? rt::Error{} : result.error();
}

rt::Error Manager::RevertCause(const rt::Context& ctx, const eth::Transaction& tx, const Receipt& receipt,
                               TraceCallFrame& trace) {
  // A failed trace leaves the caller's value in place, and the checks below then read that.
  if (auto frame = TraceTransaction(ctx, eth::TransactionHash(tx))) trace = *frame;
  // A bare "0x" passes too, so a trace with empty revert data ends here without a replay.
  if (trace.output.size() >= 2 && trace.output.starts_with("0x")) {
    return rt::Join(ErrTransactionReverted,
                    NewRevertDataError(trace.error.empty() ? "execution reverted" : trace.error, trace.output));
  }
  if (!trace.error.empty()) return rt::Wrapf(ErrTransactionReverted, "trace error: {}", trace.error);
  if (auto err = ReplayCall(ctx, tx, receipt.blockNumber)) return rt::Join(ErrTransactionReverted, err);
  return ErrTransactionReverted;
}

}  // namespace tw::transact
