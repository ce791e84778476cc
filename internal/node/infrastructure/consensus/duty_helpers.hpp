#pragma once

// Small pieces the duty handlers share (private to the engine's sources).

#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/platform/eth/transaction.hpp"

namespace tw::consensus::duty {

// "0x" and the 64 lower-case hex digits of the chain transaction's hash.
inline std::string TxHash(const eth::Transaction& tx) { return eth::TransactionHash(tx).Hex(); }

inline std::string Addresses(const std::vector<eth::Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].Hex();
  }
  return out + "]";
}

// A receipt as log lines show it: everything but the salt, which never leaves the entity
// before its reveal.
std::string ReceiptText(const tw::entities::ConsensusReceipt& r);

// DEBUG while the node shuts down gracefully, else ERROR.
inline logging::LogLevel FailureLevel(const rt::Context& ctx) {
  return threads::IsShutdown(ctx) ? logging::LogLevel::kDebug : logging::LogLevel::kError;
}

// The last round of the data, if any.
inline const consensusdata::ITransactionsRoundData* LastRound(const contracts::TransactionData& data) {
  return data.RoundData.empty() ? nullptr : &data.RoundData.back();
}

// The round's leader, when the round exists and its LeaderIndex lies inside RoundValidators.
inline std::optional<eth::Address> RoundLeader(const consensusdata::ITransactionsRoundData* round) {
  if (!round || round->LeaderIndex >= round->RoundValidators.size()) return std::nullopt;
  return round->RoundValidators[static_cast<size_t>(round->LeaderIndex)];
}

inline eth::Hash ToHash(const std::array<uint8_t, 32>& b) {
  eth::Hash h;
  h.bytes = b;
  return h;
}

// The transaction id as a 256-bit big-endian integer (the stagger's random source).
inline eth::U256 IdAsInteger(const TxID& id) { return eth::U256FromBytes(id.Span()); }

// The store's transaction id of a chain transaction id.
inline TxID IdOf(const eth::Hash& h) { return TxID::FromBytes(h.bytes); }

// The end of a context, by cancellation or deadline, as opposed to a failure.
inline bool IsCancellation(const rt::Error& err) {
  return rt::Is(err, rt::ErrCanceled) || rt::Is(err, rt::ErrDeadlineExceeded);
}

}  // namespace tw::consensus::duty

namespace tw::consensus {

// What differs between the activator and the commit idleness checks.
struct Consensus::IdleCourse {
  std::function<rt::Signal()> stepSignal;  // the step being done ends the check
  std::function<void()> moveSlot;          // the watched participant let its slot pass
  std::function<uint64_t()> hangingSlot;   // the slot the hanging test looks at
  // Stale data: re-read after a pause (optional; the commit check's own step).
  std::function<bool(const rt::Context&, const contracts::TransactionData&)> stale;
  // Runs on every fresh read before the hanging test (optional).
  std::function<void(const contracts::TransactionData&)> afterRead;
  std::string_view stepDone, contextEnded, progressedPast, selectionFailed, retrying;
  // The checks of a round's leader and validators need the last round with its leader inside
  // it: without, WARN this text and the check ends. Empty: the check needs no round.
  std::string_view roundMissing = {};
};

// The data of a slot, with the slot's context; the context ends with this value.
struct Consensus::SlotRead {
  contracts::TransactionData data;
  rt::Context slotCtx;
  rt::CancelFunc cancel;
  eth::Address leader;  // the last round's leader, when the course asked for the round
  SlotRead(contracts::TransactionData d, rt::Context c, rt::CancelFunc f)
      : data(std::move(d)), slotCtx(std::move(c)), cancel(std::move(f)) {}
  SlotRead(SlotRead&& o) noexcept
      : data(std::move(o.data)), slotCtx(o.slotCtx), cancel(std::exchange(o.cancel, {})), leader(o.leader) {}
  const consensusdata::ITransactionsRoundData& Round() const { return data.RoundData.back(); }
  SlotRead& operator=(SlotRead&&) = delete;
  ~SlotRead() {
    if (cancel) cancel();
  }
};

namespace duty {
// Runs fn when the scope ends.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;
}  // namespace duty

}  // namespace tw::consensus
