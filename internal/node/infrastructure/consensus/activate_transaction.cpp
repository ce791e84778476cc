// Activation: the NewTransaction handler, the activator's send and the activator idleness
// check, with the course both idleness checks share.

#include "internal/node/infrastructure/consensus/duty_helpers.hpp"
#include "internal/utils/blocknumber.hpp"

namespace tw::consensus {

// Messages appear as a count, not by content, so a receipt with three messages prints "messages:
// 3" and the log line stays short.
std::string duty::ReceiptText(const tw::entities::ConsensusReceipt& r) {
  return fmt::format("{{address: {}, code: {}, messages: {}, otherFieldsHash: {}}}", r.Address.Hex(), r.Code,
                     r.MessagesAndOtherFields.Messages.size(),
                     eth::HexEncode0x(r.MessagesAndOtherFields.OtherFieldsHash));
}

// Delay and maximum delay are the same value, jitter is zero and the delay type is fixed, so the
// pauses do not grow: a retryDelay of 2s means 2s before each further attempt. Time is taken from
// clock_, like the idleness waits.
std::vector<retry::Option> Consensus::sendRetryOptions() const {
  const auto& d = settings_.duties;
  return {retry::Attempts(static_cast<unsigned>(d.retryAttempts)), retry::Delay(d.retryDelay),
          retry::MaxDelay(d.retryDelay), retry::MaxJitter(Duration::zero()), retry::DelayType(retry::FixedDelay),
          retry::WithClock(clock_)};
}

// Runs attempt under the retry settings until it succeeds, hits an error that ends the retries, or
// runs out of attempts. The options travel inside runCtx, because retry::Do takes them from its
// context.
rt::Result<eth::Transaction> Consensus::sendWithRetries(const rt::Context& ctx, const SendSteps& steps,
                                                        const std::function<rt::Result<eth::Transaction>()>& attempt) {
  // Stays 0 until OnRetry first fires, then holds the number it last reported; both the attempt
  // log and the success log read it.
  unsigned remembered = 0;
  auto options = sendRetryOptions();
  options.push_back(retry::OnRetry([&](unsigned n, const rt::Error& err) {
    logger_->Log(ctx, steps.failedLevel, steps.failed, "error", err);
    remembered = n;
  }));
  const auto runCtx = retry::WithRetryOptions(ctx, std::move(options));
  eth::Transaction out;
  auto err = retry::Do(runCtx, [&]() -> rt::Error {
    logger_->Debug(ctx, steps.attempting, "attempt", remembered);
    auto r = attempt();
    // The retry callback can return only an error, so the sent transaction leaves through the
    // captured variable, which is meaningful only when retry::Do reports no error.
    if (r) {
      out = std::move(*r);
      return {};
    }
    // The caller lists errors here for which another send is pointless. Marking one Unrecoverable
    // ends the retries at once instead of using up the remaining attempts.
    for (const auto* s : steps.skip) {
      if (rt::Is(r.error(), *s)) {
        logger_->Debug(ctx, "skipping retry", "error", r.error());
        return retry::Unrecoverable(r.error());
      }
    }
    // A stale-state error ends the retries for every caller, even one whose skip list is empty, as
    // it is for activation.
    if (contracts::IsStaleStateError(r.error())) return retry::Unrecoverable(r.error());
    return r.error();
  });
  // The step's sentinel is joined to the cause rather than replacing it, so a caller can still
  // test for the cause, as executeActivateTransaction does with ErrNotInPendingState.
  if (err) return rt::Join(*steps.sentinel, err);
  logger_->Debug(ctx, steps.success, "txHash", duty::TxHash(out), "retryCount", remembered);
  return out;
}

// Reads the contract data at the given block and then gets the entity built on it. Either failure
// is already logged here under the caller's wording, so on nullopt the caller needs only to
// return.
std::optional<std::pair<contracts::TransactionData, std::shared_ptr<entities::Transaction>>> Consensus::readAndAcquire(
    const rt::Context& ctx, const entities::ConsensusEvents& event, const TxID& id, uint64_t block,
    std::string_view failure) {
  auto data = GetAllData(ctx, event, id, block, {});
  if (!data) {
    logger_->Log(ctx, duty::FailureLevel(ctx), failure, "error", rt::Wrap("get contract data in status", data.error()));
    return std::nullopt;
  }
  // The entity is given the same block the data was read at, so later reads that take their floor
  // from tx.BlockNumber() start from there.
  auto tx = acquireTransaction(ctx, *data, {entities::UpdateBlockNumber(block)});
  if (!tx) {
    logger_->Log(ctx, duty::FailureLevel(ctx), failure, "error", rt::Wrap("acquire transaction", tx.error()));
    return std::nullopt;
  }
  return std::make_pair(std::move(*data), std::move(*tx));
}

// A salt source in the settings takes precedence over the generator. A generator error is handed
// back, so no default salt stands in for a failed one.
rt::Result<eth::U256> Consensus::randomSalt() const {
  if (settings_.duties.randomSalt) return settings_.duties.randomSalt();
  auto salt = utils::GenerateRandomSalt();
  if (!salt) return salt.error();
  return eth::U256(*salt);
}

WatcherEnv Consensus::watcherEnv(const WatcherRow& row) const {
  return {.logger = logger_, .broker = broker_, .stop = stop_, .ready = watching_[row.readiness]};
}

// Gives the position of this node's wallet in the list, or -1 when it is absent. With validators
// [A, B, own] the result is 2; if the address occurred twice, the first position would win.
// Callers must check for -1 before using it as an index.
int64_t Consensus::validatorIndex(const std::vector<eth::Address>& validators) const {
  for (size_t i = 0; i < validators.size(); ++i) {
    if (validators[i] == validatorWalletAddress_) return static_cast<int64_t>(i);
  }
  return -1;
}

// ---- the shared idleness course ----

std::optional<Consensus::SlotRead> Consensus::idleSlotCourse(const rt::Context& ctx, entities::Transaction& tx,
                                                             uint8_t expectedStatus,
                                                             const entities::ConsensusEvents& event,
                                                             const IdleCourse& c) {
  const auto expected = static_cast<TxStatus>(expectedStatus);
  // "Start the same check over" is this loop: a long run of slots stays in one frame.
  while (true) {
    // Each pass gives the current holder of the step one timeout to act. Only when that runs out
    // does the slot move and the contract get read again.
    const auto wait = determinateStepTimeout(ctx, event, tx);
    // The cases are numbered in the order given: 0 is the step signal, 1 the timer. An empty
    // result means the context ended first.
    auto which = rt::Select(ctx, rt::SignalCase(c.stepSignal()), rt::TimerCase(*clock_, clock_->Now() + wait));
    if (!which) {
      logger_->Debug(ctx, c.contextEnded);
      return std::nullopt;
    }
    if (*which == 0) {
      logger_->Debug(ctx, c.stepDone);
      return std::nullopt;
    }
    // The slot moves before the next timeout is worked out, so that timeout, the hanging check and
    // the caller's later choice of a replacement all see the new slot.
    c.moveSlot();
    const auto slotTimeout = determinateStepTimeout(ctx, event, tx);
    // The deadline covers the work of this one slot. It hangs under ctx, so ending the whole
    // processing ends the slot as well.
    auto [slotCtx, cancel] =
        rt::WithClockDeadline(contracts::WithReadFloor(ctx, tx.BlockNumber()), clock_, clock_->Now() + slotTimeout);
    // The slot context and its cancel travel in the result, because the caller goes on making
    // calls under the same deadline after this method returns.
    SlotRead slot({}, slotCtx, cancel);

    rt::Result<contracts::TransactionData> data;
    while (true) {
      // No block is pinned, and the expected status is the only one asked for; a transaction that
      // has moved past it is reported through ErrTerminalStatus below.
      data = GetAllData(slotCtx, event, tx.TxId(), std::nullopt, {expected});
      // Without a stale check one read is enough, and a failed read leaves this inner loop at
      // once; the error is sorted out after it.
      if (!data || !c.stale || !c.stale(slotCtx, *data)) break;
      // Stale data: read again after a pause; the slot's end bounds the loop.
      if (clock_->Sleep(slotCtx, settings_.duties.staleReadDelay)) {
        data = slotCtx.Err();
        break;
      }
    }
    if (!data) {
      // The step was done by someone while this node waited, so there is nobody to replace and the
      // check ends quietly.
      if (rt::Is(data.error(), ErrTerminalStatus)) {
        logger_->Debug(ctx, c.progressedPast, "expectedStatus", types::String(expected));
        return std::nullopt;
      }
      // With no eligible validator no replacement can be chosen, so waiting for further slots
      // would not help; the transaction goes to idleness processing instead.
      if (rt::Is(data.error(), contracts::ErrValidatorSelectionFailed)) {
        logger_->Warn(ctx, c.selectionFailed, "error", data.error());
        callProcessIdleness(ctx, tx);
        return std::nullopt;
      }
      logger_->Warn(ctx, c.retrying, "error", data.error(), "expectedStatus", types::String(expected));
      // Other read failures use up the slot: the next pass waits out another timeout and moves the
      // slot again. If ctx itself has ended, the Select at the top notices it and stops the loop.
      continue;
    }
    // This hook runs before the hanging check, so what it takes from the fresh data is in place
    // even if the course ends there.
    if (c.afterRead) c.afterRead(*data);

    // The slot is asked for through the hook after moveSlot has run, so the check concerns the new
    // slot. If the check fails the course stops; it does not assume either answer.
    auto hanging = isTransactionHanging(ctx, c.hangingSlot());
    if (!hanging) {
      logger_->Error(ctx, "Failed to check if transaction is hanging", "error", hanging.error());
      return std::nullopt;
    }
    if (*hanging) {
      logger_->Info(ctx, "Transaction is hanging, calling processIdleness");
      callProcessIdleness(ctx, tx);
      return std::nullopt;
    }
    // The text doubles as a switch: a course that sets it needs the last round's leader and ends
    // when there is none. Activation leaves it empty, so slot.leader keeps its initial value
    // there.
    if (!c.roundMissing.empty()) {
      const auto leader = duty::RoundLeader(duty::LastRound(*data));
      if (!leader) {
        logger_->Warn(ctx, c.roundMissing, "rounds", data->RoundData.size());
        return std::nullopt;
      }
      slot.leader = *leader;
    }
    // The data is moved only now, because the leader lookup above still reads it.
    slot.data = std::move(*data);
    return std::optional<SlotRead>(std::move(slot));
  }
}

// Returns the consumed validators twice: the full list, and the same list without the idle ones,
// in unchanged order. With consumed [A, B, C] and idle [B], active is [A, C]. An idle address that
// was not consumed has no effect.
std::optional<Consensus::ConsumedValidators> Consensus::activeConsumedValidators(const rt::Context& ctx,
                                                                                const entities::Transaction& tx,
                                                                                const std::vector<eth::Address>& idle) {
  auto consumed = contracts_->GetConsumedValidators(ctx, tx.TxId());
  if (!consumed) {
    logger_->Error(ctx, "Failed to get consumed validators", "error", consumed.error());
    return std::nullopt;
  }
  ConsumedValidators out{.consumed = std::move(*consumed), .active = {}};
  for (const auto& v : out.consumed) {
    if (std::find(idle.begin(), idle.end(), v) == idle.end()) out.active.push_back(v);
  }
  return out;
}

// ---- activation ----

void Consensus::processNewTransactionEvent(const rt::Context& parent,
                                           const consensusmain::ConsensusMainNewTransaction& ev) {
  // The event's block is the read floor for everything this handler does, including the later
  // activation steps that derive their contexts from this one.
  const auto ctx = contracts::WithReadFloor(logging::AddFields(parent, "txID", ev.TxId.Hex()), ev.Raw.blockNumber);
  logger_->Debug(ctx, "NewTransaction Event Detected!", "event", fmt::format("{{txId: {}, recipient: {}, activator: {}, block: {}}}", ev.TxId.Hex(),
                                                                           ev.Recipient.Hex(), ev.Activator.Hex(),
                                                                           ev.Raw.blockNumber));
  const TxID id = TxID::FromBytes(ev.TxId.bytes);
  // An entity left from an earlier run of the same transaction must go first, or
  // acquireTransaction could meet its old state. Finding none is the normal case, and another
  // failure is logged without stopping the event.
  if (auto err = deleteTransaction(id); err && !rt::Is(err, ErrTxNotFound)) {
    logger_->Warn(ctx, "Failed to evict prior transaction state on new event", "error", err);
  }
  auto data = GetAllData(ctx, entities::events::NewTransaction, id, ev.Raw.blockNumber, {TxStatus::Pending});
  if (!data) {
    // The event can arrive after the transaction has left Pending. That is ordinary, so it gets a
    // debug line rather than the failure level used for other errors.
    if (rt::Is(data.error(), ErrTerminalStatus)) {
      logger_->Debug(ctx, "Tx no longer pending, skipping NewTransaction event", "error", data.error());
      return;
    }
    logger_->Log(ctx, duty::FailureLevel(ctx), "Can not process new transaction", "error",
                 rt::Wrap("get contract data in status", data.error()));
    return;
  }
  auto tx = acquireTransaction(ctx, *data, {entities::UpdateBlockNumber(ev.Raw.blockNumber)});
  if (!tx) {
    logger_->Log(ctx, duty::FailureLevel(ctx), "Can not process new transaction", "error",
                 rt::Wrap("acquire transaction", tx.error()));
    return;
  }
  // The cancel function is stored on the entity, so code holding the entity can stop this run from
  // outside. The call after the run releases the context when nobody did.
  auto [pctx, cancel] = rt::WithCancel(ctx);
  (*tx)->SetCancelProcessing(cancel);
  executeActivateTransaction(pctx, *tx, ev.Activator, std::move(*data), entities::events::NewTransaction);
  cancel();
}

void Consensus::executeActivateTransaction(const rt::Context& ctx, const std::shared_ptr<entities::Transaction>& tx,
                                           eth::Address activator, contracts::TransactionData data,
                                           const entities::ConsensusEvents& event) {
  // Each replaced activator comes back round this loop, never down the stack.
  bool replacement = false;
  // Runs until this node is the activator or the idleness check gives up. If the event names A and
  // this node is C, checkActivatorIdle may hand over to B and then to C; each handover brings the
  // data read in its slot, whose status the next check expects.
  while (activator != validatorWalletAddress_) {
    replacement = true;
    logger_->Debug(ctx, "I am not an activator", "activator", activator.Hex());
    auto next = checkActivatorIdle(ctx, *tx, activator, data.Status, event);
    if (!next) return;
    activator = next->activator;
    data = std::move(next->data);
  }
  logger_->Debug(ctx, "I am the activator");
  // The step's timeout starts only once this node's turn has come, so time spent watching other
  // activators does not count against it. The Defer releases it on each return below.
  auto [stepCtx, release] = setProcessEventTimeout(contracts::WithReadFloor(ctx, tx->BlockNumber()), event, *tx);
  duty::Defer done{release};
  if (auto err = contracts_->WaitUntilCanActivate(stepCtx, *signer_, tx->TxId(), tx->Recipient())) {
    logger_->Warn(ctx, "Cannot activate transaction", "error", err);
    return;
  }
  // Only a node that took over from an idle activator waits here. If the event named this node
  // directly, the loop did not run and replacement is still false.
  if (replacement) {
    if (auto err = awaitTakenOverSlot(stepCtx, event, *tx)) {
      logger_->Warn(ctx, "Cannot activate transaction", "error", err);
      return;
    }
  }
  auto sent = activateTransaction(stepCtx, *tx);
  if (!sent) {
    // Leaving Pending before the send got through is an expected outcome, hence a warning and not
    // an error.
    if (rt::Is(sent.error(), contracts::ErrNotInPendingState)) {
      logger_->Warn(ctx, "Transaction no longer in pending state, skipping", "error", sent.error());
    } else {
      logger_->Error(ctx, "Activate transaction", "error", sent.error());
    }
    return;
  }
  ++activatedCount_;
  logger_->Info(ctx, "Transaction activated", "txHash", duty::TxHash(*sent));
}

// The proof is a signature over the transaction's random seed. It is made once, before the
// retries, so every attempt sends the same bytes and a signing failure is not retried.
rt::Result<eth::Transaction> Consensus::activateTransaction(const rt::Context& ctx, const entities::Transaction& tx) {
  const auto seed = tx.RandomSeed();
  if (!settings_.duties.messageSigner) return rt::Wrap("failed to sign data", rt::New("no message signer"));
  auto vrfProof = settings_.duties.messageSigner->SignMessage(ctx, seed.Span());
  if (!vrfProof) return rt::Wrap("failed to sign data", vrfProof.error());

  return sendWithRetries(ctx,
                         {.attempting = "Attempting to activate transaction",
                          .failed = "Failed to activate transaction",
                          .success = "Activate Transaction Success",
                          .failedLevel = logging::LogLevel::kWarn,
                          .sentinel = &ErrActivateTx,
                          .skip = {}},
                         [&] { return activate(ctx, tx, *vrfProof); });
}

// One attempt without retries of its own. The contract error is returned as it came, so
// sendWithRetries can sort it.
rt::Result<eth::Transaction> Consensus::activate(const rt::Context& ctx, const entities::Transaction& tx,
                                                 const eth::Bytes& vrfProof) {
  const auto seed = tx.RandomSeed();
  logger_->Debug(ctx, "Activating transaction ...", "vrfProof", eth::HexEncode(vrfProof), "seed", seed.Hex());
  auto sent = contracts_->ActivateTransaction(ctx, *signer_, tx.TxId(), vrfProof);
  if (!sent) return sent.error();
  logger_->Debug(ctx, "Transaction activated by", "seed", seed.Hex(), "vrfProof", eth::HexEncode(vrfProof));
  return sent;
}

// Returns the next activator and the data read in its slot, or nullopt when the caller should
// stop: the step was done, the context ended, the transaction cannot be activated, or a lookup
// failed.
std::optional<Consensus::ActivatorHandover> Consensus::checkActivatorIdle(const rt::Context& ctx,
                                                                         entities::Transaction& tx,
                                                                         const eth::Address& activator,
                                                                         uint8_t expectedStatus,
                                                                         const entities::ConsensusEvents& event) {
  // The stale check, the after-read hook and the round text are unset: activation accepts the
  // first successful read and needs no round leader. The lambdas hold tx by reference, which is
  // fine because the course is used only within this call.
  const IdleCourse course{
      .stepSignal = [&] { return tx.WasActivated(); },
      .moveSlot = [&] { tx.ActivatorIdle(); },
      .hangingSlot = [&] { return tx.ActivatingSlot(); },
      .stale = {},
      .afterRead = {},
      .stepDone = "Transaction was activated, checkActivatorIdle shutdown",
      .contextEnded = "Context canceled, checkActivatorIdle shutdown",
      .progressedPast = "Transaction progressed past expected status, checkActivatorIdle no longer needed",
      .selectionFailed = "Validator selection failed (no eligible validators), checkActivatorIdle stopping",
      .retrying = "Failed to get transaction data within slot time, retrying checkActivatorIdle",
  };
  auto slot = idleSlotCourse(ctx, tx, expectedStatus, event, course);
  if (!slot) return std::nullopt;

  // The answer is kept on the entity, so once CanActivate has said yes, later handovers skip the
  // call. A plain no ends the check, since replacing an activator would not help a transaction
  // that cannot be activated.
  if (!tx.Activable()) {
    auto can = contracts_->CanActivate(slot->slotCtx, tx.TxId(), tx.Recipient());
    if (!can) {
      logger_->Warn(ctx, "Failed to check activability; exiting idle check", "error", can.error());
      return std::nullopt;
    }
    if (!*can) {
      logger_->Debug(ctx, "Tx not activable; exiting idle check (status moved or queue advanced)", "slot",
                     tx.ActivatingSlot(), "pendingAt", tx.PendingAt().str());
      return std::nullopt;
    }
    tx.SetActivable();
  }
  logger_->Debug(ctx, "Activator is idle. Getting next activator...", "seed", tx.RandomSeed().Hex(), "slot",
                 tx.ActivatingSlot(), "createdAt", tx.CreatedAtAt().str(), "pendingAt", tx.PendingAt().str());
  // The seed and the slot just moved to go into the choice, together with the epoch from the data
  // read in this slot. The call runs under ctx, so the slot's deadline does not cut it short.
  auto next = GetNextActivator(ctx, event, tx.TxId(), tx.RandomSeed(), tx.ActivatingSlot(), tx.PendingAt(),
                               slot->data.Epoch);
  if (!next) {
    logger_->Warn(ctx, "Failed to get next activator after retries; checkActivatorIdle shutdown", "error",
                  next.error());
    return std::nullopt;
  }
  logger_->Info(ctx, "Activator is idle, activator replaced.", "oldActivator", activator.Hex(), "newActivator",
                next->Hex());
  return ActivatorHandover{*next, std::move(slot->data)};
}

}  // namespace tw::consensus
