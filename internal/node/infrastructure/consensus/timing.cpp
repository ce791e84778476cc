/*
 * Works out how long the consensus steps may last and carries out the waits that depend on it.
 * Step limits come from a start time on chain plus an idleness setting, often multiplied by the
 * slot, and are measured against the wall clock; the resulting durations are then waited out on
 * clock_. A shuffle of the active validators gives this node its turn, which staggers
 * processIdleness calls. That sender allows one run per transaction, watches the end signals while
 * it waits, and backs off after failures.
 */
#include <algorithm>

#include <fmt/chrono.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

namespace {

// Clamps to INT64_MAX, since a larger 256-bit value would not fit the signed seconds count.
int64_t Setting(const eth::U256& v) {
  return v > eth::U256(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

uint64_t Low64(const eth::U256& v) { return static_cast<uint64_t>(v & eth::U256(UINT64_MAX)); }

// The bounded draw of the shuffle: x AND (m - 1) for a power of two, else the high 64 bits of
// x × m. It never draws again (the source yields the same x every time).
uint64_t Bounded(uint64_t x, uint64_t m) {
  // For x = 2^63 and m = 4 the mask 3 gives 0. The test also holds for m = 0, but the shuffle
  // passes 2 or more.
  if ((m & (m - 1)) == 0) return x & (m - 1);
  __extension__ using U128 = unsigned __int128;
  // The product needs 128 bits because x × m can exceed 64. The result stays below m: x = 2^63 and
  // m = 3 give 1.5, cut to 1.
  return static_cast<uint64_t>((static_cast<U128>(x) * m) >> 64);
}

std::string LocalTime(const eth::U256& seconds) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(Setting(seconds)));
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// Shuffles in place as every validator does: Fisher–Yates with one repeated draw x.
void ShuffleValidators(std::vector<eth::Address>& list, uint64_t x) {
  // Runs from the last index down to 1, so lists of zero or one entry are left alone. With x =
  // 2^63, [a b c d] swaps 3 with 0 to [d b c a], 2 with 1 to [d c b a], then 1 with 0 to [c d b
  // a].
  for (size_t i = list.size(); i-- > 1;) {
    const uint64_t m = i + 1;
    std::swap(list[i], list[Bounded(x, m)]);
  }
}

// Callers get no error: when the contract read fails, the same default stands in for all six
// settings and a warning is logged.
contracts::IIdlenessTimeouts Consensus::getIdleness(const rt::Context& ctx) {
  auto t = contracts_->GetIdleness(ctx);
  if (t) return *t;
  const auto d = std::chrono::seconds(settings_.defaultIdlenessSeconds);
  logger_->Warn(ctx, "Failed to get idleness. Setting default value", "error", t.error(), "default", utils::FormatDuration(d));
  const eth::U256 v(settings_.defaultIdlenessSeconds);
  return {.Activate = v, .Propose = v, .Commit = v, .Reveal = v, .Accept = v, .LeaderReveal = v};
}

// Time left until start plus length, by the wall clock. A step that is already over gives zero
// rather than a negative duration. A step of 400 s that started 50 s ago gives 350 s.
Duration Consensus::calculateRemainingTimeout(const eth::U256& startSeconds, int64_t lengthSeconds) const {
  const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(Setting(startSeconds))) +
                   std::chrono::seconds(lengthSeconds);
  const auto left = end - clock_->WallNow();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

// Chooses where commit slots are counted from. The start and the slot must come from the same
// branch, because the idle slot counts from the commit reference or the appeal, while the plain
// committing slot counts from the proposal.
std::pair<eth::U256, uint64_t> Consensus::commitSlotOrigin(const entities::ConsensusEvents& event,
                                                          const entities::NullableTransaction& tx) {
  const auto ref = tx.LastCommitReferenceAt();
  // A reference of 0 counts as unset and falls through to the other two origins.
  if (ref && *ref > 0) return {*ref, tx.CommittingIdleSlot()};
  if (event == entities::events::AppealStarted) return {tx.AppealStartedAt().value_or(0), tx.CommittingIdleSlot()};
  return {tx.ProposedAt(), tx.CommittingSlot()};
}

// Picks a start, a slot and a length by event, then returns what is left of that span. An event
// without a branch keeps the defaults, 60 s from now.
Duration Consensus::determinateStepTimeout(const rt::Context& ctx, const entities::ConsensusEvents& event,
                                           const entities::NullableTransaction& tx) {
  namespace ev = entities::events;
  const auto t = getIdleness(ctx);
  eth::U256 start = NowSeconds();
  uint64_t slot = 0;
  int64_t length = 60;
  // Slots count from 0, so slot s ends after s + 1 settings: slot 2 at 100 s each ends 300 s after
  // the start.
  auto steps = [](uint64_t s, const eth::U256& setting) { return static_cast<int64_t>(s + 1) * Setting(setting); };
  if (event == ev::NewTransaction) {
    start = tx.PendingAt();
    slot = tx.ActivatingSlot();
    length = steps(slot, t.Activate);
  } else if (event == ev::TransactionActivated || event == ev::LeaderRotated) {
    start = tx.ActivatedAt();
    slot = tx.ProposingSlot();
    length = steps(slot, t.Propose);
  } else if (event == ev::TransactionReceiptProposed || event == ev::AppealStarted) {
    std::tie(start, slot) = commitSlotOrigin(event, tx);
    length = steps(slot, t.Commit);
  } else if (event == ev::VoteAppealCommitted) {
    start = tx.CommittedAt();
    slot = tx.CommittingSlot();
    length = steps(slot, t.Commit);
  } else if (event == ev::VoteCommitted) {
    start = tx.CommittedAt();
    // One fixed span with no slot factor, so slot stays 0 in the log line below.
    length = Setting(t.LeaderReveal);
  } else if (event == ev::LeaderRevealed) {
    // Without a reveal time the start is 0, the epoch, so a span of ordinary length is long over
    // and the timeout comes out as zero.
    start = tx.LeaderRevealedAt().value_or(0);
    slot = tx.ProposingSlot();
    length = steps(slot, t.Propose);
  }
  const auto timeout = calculateRemainingTimeout(start, length);
  logger_->Debug(ctx, "Determined step timeout", "event", event.String(), "startedAt", LocalTime(start), "slot", slot,
                 "stepLast", length, "timeout", timeout);
  return timeout;
}

// Polls the chain head until its timestamp reaches at. A head time of 0 ends the wait at once with
// true, just as a head that has caught up does. False means that a sleep was cut short.
bool Consensus::awaitChainTime(const rt::Context& ctx, const eth::U256& at) {
  const auto& head = contracts_->HeadValues().timestampSeconds;
  bool told = false;
  for (uint64_t seen = head.Get(); seen != 0 && eth::U256(seen) < at; seen = head.Get()) {
    if (!told) {
      logger_->Debug(ctx, "Chain head is behind the slot, waiting for it", "headTime", seen, "slotStart", at.str());
      told = true;
    }
    if (clock_->Sleep(ctx, settings_.duties.headTimePollInterval)) return false;
  }
  return true;
}

// Returns a child context that ends with ErrConsensusTimeout once the step's time is up, and a
// function for the caller to run when the event is handled, which logs the cause and cancels the
// child.
std::pair<rt::Context, std::function<void()>> Consensus::setProcessEventTimeout(
    const rt::Context& ctx, const entities::ConsensusEvents& event, const entities::NullableTransaction& tx) {
  const auto timeout = determinateStepTimeout(ctx, event, tx);
  logger_->Debug(ctx, "Setting process event timeout", "timeout", utils::FormatDuration(timeout), "event",
                 event.String());
  auto [child, cancel] = rt::WithClockDeadline(ctx, clock_, clock_->Now() + timeout, ErrConsensusTimeout);
  // Captures copies, because the function is run after this call has returned.
  auto done = [logger = logger_, child = child, cancel = cancel, name = event.String()] {
    // The cause is read before cancel() below, so a step that finished in time is logged with no
    // cause instead of its own cancellation.
    const auto cause = child.Done() ? child.Cause() : rt::Error{};
    if (cause) {
      logger->Debug(child, "Process event done", "childCtx cause", cause.Message(), "event", name);
    } else {
      logger->Debug(child, "Process event done", "childCtx cause", nullptr, "event", name);
    }
    cancel();
  };
  return {child, done};
}

// Gives this node its turn: its position in the shuffled validator list times stepTime, so
// position 3 at 10 s waits 30 s. If the list can't be read, is empty or lacks this wallet, the
// wait is endTime.
Duration Consensus::getValidatorWaitTime(const rt::Context& ctx, const eth::U256& randomSource, Duration stepTime,
                                         Duration endTime) {
  auto list = contracts_->GetActiveValidators(ctx);
  if (!list) {
    logger_->Error(ctx, "Failed to get active validators", "error", list.error());
    return endTime;
  }
  if (list->empty()) return endTime;
  // Validators that start from the same list and source arrive at the same order, which is what
  // keeps their turns apart.
  ShuffleValidators(*list, Low64(randomSource));
  auto it = std::find(list->begin(), list->end(), validatorWalletAddress_);
  if (it == list->end()) return endTime;
  return stepTime * (it - list->begin());
}

// The bool tells the caller to skip finalization; the error is set when the wait itself fails. The
// window runs from the reveal time, so a late call waits just for the remainder.
std::pair<bool, rt::Error> Consensus::waitForAppealTimeWindow(const rt::Context& ctx, const entities::Transaction& tx) {
  const auto t = getIdleness(ctx);
  const auto window = calculateRemainingTimeout(tx.RevealedAt(), Setting(t.Accept));
  logger_->Info(ctx, "Waiting for transaction appeal time window", "time_window", utils::FormatDuration(window));
  auto which = rt::Select(ctx, rt::TimerCase(*clock_, clock_->Now() + window), rt::SignalCase(tx.WasRotated()),
                          rt::SignalCase(tx.AppealStarted()));
  if (!which) return {false, which.error()};
  // The numbers follow the order of the cases passed to Select: timer, rotation, appeal.
  switch (*which) {
    case 0:
      logger_->Info(ctx, "Ended appeal time window");
      return {false, {}};
    case 1:
      logger_->Info(ctx, "Skipping finalize transaction due to leader rotated (should only happen on leader timeout appeals)");
      return {true, {}};
    default:
      logger_->Info(ctx, "Skipping finalize transaction due to appeal started");
      return {true, {}};
  }
}

rt::Result<bool> Consensus::isTransactionHanging(const rt::Context& ctx, uint64_t slot) {
  auto multiple = contracts_->GetHangingTransactionMultiple(ctx);
  if (!multiple) return rt::Wrap("get hanging transaction multiple", multiple.error());
  // A multiple of 0 switches the check off. Without this line the comparison below would hold for
  // slot 0 and up.
  if (*multiple == 0) return false;
  return eth::U256(slot) >= *multiple;
}

Duration Consensus::getProcessIdlenessTime(const rt::Context& ctx, const TxID& id) {
  // The transaction id serves as the random source, so the order of turns can differ between
  // transactions while validators still agree on it.
  const auto w = settings_.processIdlenessWait;
  return getValidatorWaitTime(ctx, eth::U256FromBytes(id.bytes), w.StepTime, w.MaxTime);
}

// Waits for this node's turn and reports the transaction as hanging, unless an end signal fires
// first. With contextDone left empty, an ended context is logged as a plain shutdown.
void Consensus::callProcessIdleness(const rt::Context& ctx, const entities::Transaction& tx) {
  // A settled transaction is never reported, even when its wait is over (finalization also
  // fires the undetermined signal, so it is asked first).
  static const IdlenessSender kHanging{
      .alreadySending = {},
      .ends = {{&entities::Transaction::WasFinalized, logging::LogLevel::kDebug,
                "Transaction already finalized, callProcessIdleness shutdown"},
               {&entities::Transaction::WasUndetermined, logging::LogLevel::kDebug,
                "Transaction already undetermined, callProcessIdleness shutdown"}},
      .shutdown = "Context canceled, callProcessIdleness shutdown",
      .contextDone = {},
      .processed = "Hanging transaction processed via processIdleness",
      .noSignerEnds = true,
  };
  sendProcessIdleness(ctx, tx, kHanging);
}

namespace {

// Ready once any of the signals has fired; `fired` is set to the first fired one, in order.
struct AnySignalCase {
  static constexpr bool kPure = true;
  std::vector<rt::SignalCase> signals;
  // Points into the caller's frame, so the target must outlive the Select call.
  size_t* fired;
  std::vector<rt::Registration> regs = {};
  // List order decides when several signals have fired, so the caller's ordering sets which reason
  // gets logged.
  bool TryFire(rt::Error& err) {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].TryFire(err)) {
        *fired = i;
        return true;
      }
    }
    return false;
  }
  std::optional<rt::SteadyTime> Arm(const std::shared_ptr<rt::Waker>& w, rt::Registration&) {
    // Sized before arming, because growing the vector later would move registrations already
    // handed to a signal. The single registration passed in is not used.
    regs.resize(signals.size());
    for (size_t i = 0; i < signals.size(); ++i) signals[i].Arm(w, regs[i]);
    return std::nullopt;
  }
};

}  // namespace

// Waits for this node's turn, sends processIdleness, and repeats after a failure until it
// succeeds, an end signal fires, the context ends or the attempts run out. It blocks its caller
// throughout.
void Consensus::sendProcessIdleness(const rt::Context& ctx, const entities::Transaction& tx,
                                    const IdlenessSender& how) {
  const TxID id = tx.TxId();
  {
    std::lock_guard lock(idlenessSendersMu_);
    if (!idlenessSenders_.insert(id).second) {  // this transaction's sender already runs
      if (!how.alreadySending.empty()) logger_->Debug(ctx, how.alreadySending);
      return;
    }
  }
  // Gives the id back on whichever return is taken, so a later call can send for this transaction
  // again. It locks the mutex itself, which is why the claim above sits in its own block.
  struct Release {
    Consensus& c;
    TxID id;
    ~Release() {
      std::lock_guard lock(c.idlenessSendersMu_);
      c.idlenessSenders_.erase(id);
    }
  } release{*this, id};

  Duration backoff = settings_.idlenessRetryMin;
  for (int failures = 0;;) {
    // Asked again each round, so a changed validator list changes this node's turn.
    Duration wait = getProcessIdlenessTime(ctx, id);
    if (failures > 0) {
      // At position 0 the turn is 0 s, and without the back-off failed sends would follow one
      // another with no pause. With bounds of 1 s and 60 s the back-off goes 1, 2, 4, 8, 16, 32,
      // 60.
      wait = std::max(wait, backoff);
      backoff = std::min(backoff * 2, settings_.idlenessRetryMax);
    }
    // The signals are asked afresh each round: a rotation re-arms some of them.
    std::vector<rt::SignalCase> signals;
    for (const auto& end : how.ends) signals.emplace_back((tx.*end.signal)());
    // Indexes how.ends, which works because signals was filled in the same order.
    size_t fired = 0;
    auto which = rt::Select(ctx, AnySignalCase{std::move(signals), &fired}, rt::TimerCase(*clock_, clock_->Now() + wait));
    if (!which) {
      if (how.contextDone.empty() || threads::IsShutdown(ctx)) {
        logger_->Debug(ctx, how.shutdown);
      } else {
        logger_->Error(ctx, how.contextDone, "error", ctx.Err());
      }
      return;
    }
    if (*which == 0) {
      const auto& end = how.ends[fired];
      logger_->Log(ctx, end.level, end.line);
      return;
    }
    if (!signer_ && how.noSignerEnds) {
      logger_->Warn(ctx, "Process idleness failed, retrying", "error", rt::New("no operator signer"));
      return;
    }
    // When noSignerEnds is off, a missing signer counts as a failed attempt and goes through the
    // same back-off and limit.
    auto sent = signer_ ? contracts_->ProcessIdleness(ctx, *signer_, id) : rt::Error(rt::New("no operator signer"));
    if (sent) {
      logger_->Info(ctx, how.processed, "txHash", eth::TransactionHash(*sent).Hex());
      return;
    }
    // Counts before comparing: with a limit of 30, the thirtieth failure ends the loop after 29
    // retries.
    if (++failures >= settings_.idlenessMaxAttempts) {
      logger_->Error(ctx, "Process idleness failed, giving up", "error", sent.error(), "attempts", failures);
      return;
    }
    logger_->Warn(ctx, "Process idleness failed, retrying", "error", sent.error());
  }
}

}  // namespace tw::consensus
