#pragma once

// One transaction the manager has sent and follows until it is mined, dropped or rejected;
// its statuses, urgency, and the priority marks a caller puts in the context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "internal/node/infrastructure/transact/client.hpp"
#include "internal/node/infrastructure/transact/fees.hpp"
#include "internal/platform/eth/transact_opts.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/rt/clock.hpp"

namespace tw::transact {

using TxStatus = std::string_view;
inline constexpr TxStatus TxSubmitted = "submitted";
inline constexpr TxStatus TxStuck = "stuck";
inline constexpr TxStatus TxConfirmed = "confirmed";
inline constexpr TxStatus TxReverted = "reverted";
inline constexpr TxStatus TxDropped = "dropped";
inline constexpr TxStatus TxRejected = "rejected";

using PriorityClass = int64_t;
inline constexpr PriorityClass PriorityBackground = 0;
inline constexpr PriorityClass PriorityCritical = 1;

// Builds, signs and sends one transaction from the options it is given.
using SubmitMethod = std::function<rt::Result<eth::Transaction>(const rt::Context&, eth::TransactOpts&)>;

// Time left assumed for a transaction without a deadline of its own.
inline constexpr std::chrono::seconds kDefaultTimeRemaining{300};

// 1.0 at or below 10 s left, falling linearly to 0.0 at 300 s and above.
double UrgencyScoreFor(std::chrono::nanoseconds remaining);

rt::Context WithPriorityClass(const rt::Context& ctx, PriorityClass cls);
std::pair<PriorityClass, bool> PriorityClassFromContext(const rt::Context& ctx);
rt::Context WithPriorityDeadline(const rt::Context& ctx, rt::SteadyTime deadline);
std::pair<rt::SteadyTime, bool> PriorityDeadlineFromContext(const rt::Context& ctx);
// The stored deadline, or now + 300 s.
rt::SteadyTime ExtractDeadline(const rt::Context& ctx, const rt::Clock& clock);

struct TrackedTxOptions {
  rt::SteadyTime deadline{};
  Wei originalGasFeeCap = std::nullopt;
  SubmitMethod method = nullptr;
  std::optional<eth::TransactOpts> authTemplate = std::nullopt;
  PriorityClass priorityClass = PriorityBackground;
};

class TrackedTx {
 public:
  static constexpr int kMaxReplacements = 3;
  static constexpr int kMaxReorders = 3;
  static constexpr int kMaxRPCFailures = 5;

  TrackedTx(std::shared_ptr<const rt::Clock> clock, const eth::Transaction& tx, TrackedTxOptions opts = {});

  uint64_t Nonce() const;
  eth::Hash CurrentHash() const;
  eth::Transaction Tx() const;
  rt::SteadyTime SubmittedAt() const;
  TxStatus Status() const;
  std::optional<Receipt> GetReceipt() const;
  rt::Error Error() const;
  bool IsTerminal() const;
  bool IsActive() const { return !IsTerminal(); }
  bool EverPending() const;
  int SuccessfulPublishCount() const;
  rt::SteadyTime Deadline() const;
  std::chrono::nanoseconds TimeRemaining() const;
  double UrgencyScore() const { return UrgencyScoreFor(TimeRemaining()); }
  Wei OriginalGasFeeCap() const;
  SubmitMethod Method() const;
  std::optional<eth::TransactOpts> AuthTemplate() const;
  bool IsCritical() const;
  bool CanResubmit() const;
  bool CanReplace() const;
  int ReplacementAttempts() const;
  int ReorderAttempts() const;

  const rt::Chan<bool>& Done() const { return done_; }
  const eth::Hash& OriginalHash() const { return originalHash_; }

  void MarkPending();
  void SetStatus(TxStatus s);
  void SetTerminalState(TxStatus s, std::optional<Receipt> receipt, rt::Error err);
  // False (nothing changed) once three replacements were made.
  bool ReplaceTx(const eth::Transaction& tx);
  // True from the fifth failure in a row.
  bool IncrementRPCFailures();
  void ResetRPCFailures();
  void IncrementReorderAttempts();
  void UpdateNonce(uint64_t n);
  void UpdateTx(const eth::Transaction& tx);
  // Closes Done once; false when it was already closed.
  bool CloseDone();

 private:
  std::shared_ptr<const rt::Clock> clock_;
  mutable std::shared_mutex mu_;
  eth::Transaction tx_;
  eth::Hash currentHash_;
  const eth::Hash originalHash_;
  uint64_t nonce_;
  rt::SteadyTime submittedAt_;
  TxStatus status_ = TxSubmitted;
  std::optional<Receipt> receipt_;
  rt::Error err_;
  int replacementAttempts_ = 0;
  int reorderAttempts_ = 0;
  int rpcFailures_ = 0;
  int successfulPublishCount_ = 1;
  bool everPending_ = false;
  rt::Chan<bool> done_{1};
  rt::SteadyTime deadline_;
  Wei originalGasFeeCap_;
  SubmitMethod method_;
  std::optional<eth::TransactOpts> authTemplate_;
  PriorityClass priorityClass_;
};

}  // namespace tw::transact
