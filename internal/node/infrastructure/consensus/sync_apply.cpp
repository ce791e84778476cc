// Applying sync batches to the store: one write batch per block with every accepted
// transaction's run, the sync mark and the block's event index; the missing-data recovery; the
// run input of every engine run and the wait for a healthy Zelkor manager.

#include <fmt/format.h>

#include "internal/node/entities/transaction_type.hpp"
#include "internal/node/infrastructure/consensus/sync.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkor/result.hpp"
#include "internal/node/infrastructure/zelkorglue/node_interface.hpp"
#include "internal/node/infrastructure/zelkorglue/receipt.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/kv/kv.hpp"
#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::consensus {

using contracts::SyncBatch;

namespace {

constexpr int kMaxRecoveryAttempts = 3;
constexpr int kMaxRecoveryDepth = 10;
// How long a remade trace's run may take over its clean-up (whose own deadline is 90 s).
constexpr rt::Duration kRemadeTraceWait = std::chrono::seconds(100);

std::string HexID(const TxID& id) { return eth::HexEncode(id.bytes); }

// What a log line shows of a run's result.
std::string ResultText(const trace::VMResult& r) {
  return fmt::format("{{kind: {}, returnData: {} bytes, eqOutputs: {}, messages: {}, events: {}}}",
                     static_cast<int>(r.Kind), r.ReturnData.size(), r.EqOutputs.size(), r.Messages.size(),
                     r.Events.size());
}

std::string RunDataText(const entities::ZelkorTxData& d) {
  return fmt::format("{{TxId: {}, TxSlot: {}, Round: {}, Recipient: {}, GasLimit: {}, TxExecutionResult: {}}}",
                     d.TxId.String(), d.TxSlot.str(), d.Round.str(), d.Recipient.Hex(), d.GasLimit.Int(),
                     static_cast<int>(d.TxExecutionResult));
}

std::string RunInputText(const zelkorglue::Transaction& t) {
  return fmt::format(
      "{{Type: {}, Tx: {{UID: {}, ActivationBlock: {}}}, OriginAddress: {}, FromAddress: {}, ToAddress: {}, "
      "Calldata: {} bytes, Code: {} bytes, Value: {}, GasLimit: {}, IsSync: {}, AddValueToBalance: {}}}",
      t.Type, t.Tx.UID.String(), t.Tx.ActivationBlock.str(), t.OriginAddress.Hex(), t.FromAddress.Hex(),
      t.ToAddress.Hex(), t.Calldata.size(), t.Code.size(), t.Value.str(), t.GasLimit, t.IsSync, t.AddValueToBalance);
}

// The retry routine's options of every sync wait: no limit, a Warn line per failed attempt,
// waits on the engine's clock.
rt::Context UnlimitedRetries(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                             std::shared_ptr<const rt::Clock> clock) {
  return retry::WithRetryOptions(ctx, {retry::Attempts(0), retry::WithClock(std::move(clock)),
                                       retry::OnRetry([logger, ctx](unsigned n, const rt::Error& err) {
                                         logger->Warn(ctx, err.Message(), "attempt", n);
                                       })});
}

// The run input of an accepted transaction as the state sync runs it. A round whose leader timed
// out has no outputs to replay: it was decided on the time-out result, which changes nothing,
// and its run (gas 0) gives exactly that without running.
rt::Result<entities::ZelkorTxData> SyncRunData(const contracts::TransactionData& tx) {
  auto data = entities::ZelkorTxDataFrom(tx, true);
  if (!data) return rt::Wrap("getting zelkorTxData", data.error());
  if (data->LeaderTimedOut) data->GasLimit = entities::ZelkorGas{0};
  return data;
}

}  // namespace

bool BatchAppliesNothing(const SyncBatch& batch) { return batch.AcceptedTxDatas.empty(); }

rt::Error Consensus::processSyncEvent(const rt::Context& ctx, SyncCircuitBreaker* breaker, const SyncBatch& batch) {
  for (int attempt = 0;;) {
    auto err = processTransactionAcceptedEvent(ctx, batch);
    if (!err || rt::Is(err, ErrSkip)) return {};
    if (!rt::Is(err, zelkorglue::ErrMissingTxData)) return err;
    setHealthState(ctx, HealthState::kCatchingUp, "missing tx data during sync");
    if (attempt >= kMaxRecoveryAttempts) return rt::Wrap("resync recovery attempts exhausted", err);
    RecoveryStart(breaker);
    auto recovered = recoverMissingTxData(ctx, err, attempt);
    RecoveryDone(breaker);
    ++attempt;
    if (recovered) return rt::Wrap("recover missing tx data", recovered);
  }
}

rt::Error Consensus::recoverMissingTxData(const rt::Context& ctx, const rt::Error& missing, int attempt) {
  std::set<TxID> visited;
  return recoverMissingTxDataChain(ctx, missing, attempt, 0, visited);
}

rt::Error Consensus::recoverMissingTxDataChain(const rt::Context& ctx, const rt::Error& missing, int attempt, int depth,
                                               std::set<TxID>& visited) {
  if (depth >= kMaxRecoveryDepth) {
    return rt::Wrap(fmt::format("recovery depth limit reached ({})", kMaxRecoveryDepth), missing);
  }
  const auto* m = rt::As<zelkorglue::MissingTxDataError>(missing);
  if (!m) return rt::Wrap("extract missing tx data error", missing);
  const TxID id = m->TxID();
  if (!visited.insert(id).second) return rt::New(fmt::format("circular dependency during recovery: {}", HexID(id)));
  auto block = contracts_->FindAcceptanceBlock(ctx, id);
  if (!block) return rt::Wrap("find acceptance block", block.error());
  logger_->Warn(ctx,
                fmt::format("Recovering missing tx data from block {} (attempt {}/{}, depth {}/{})", *block, attempt + 1,
                            kMaxRecoveryAttempts, depth, kMaxRecoveryDepth),
                "txID", HexID(id));
  auto data = contracts_->GetAllData(ctx, id, *block, {});
  if (!data) return rt::Wrap("fetch tx data", data.error());
  SyncBatch recovery;
  recovery.BlockNumber = *block;
  recovery.AcceptedTxDatas.push_back(std::move(*data));
  for (;;) {
    auto err = zelkorSync(ctx, recovery, SyncApply::kRecovery);
    if (!err) return {};
    if (!rt::Is(err, zelkorglue::ErrMissingTxData)) return err;
    if (auto inner = recoverMissingTxDataChain(ctx, err, attempt, depth + 1, visited)) {
      return rt::Wrap("resolving dependency chain", inner);
    }
  }
}

rt::Error Consensus::processTransactionAcceptedEvent(const rt::Context& ctx, const SyncBatch& batch) {
  auto log = logger_->With("blockNumber", batch.BlockNumber);
  for (const auto& tx : batch.AcceptedTxDatas) {
    log->Debug(ctx, "TransactionAccepted Event Detected!", "event", TxID::FromBytes(tx.Id.bytes).String());
  }
  // A refused store write is said once (noteStoreWrite) and retried ever more slowly: on a full
  // disk each attempt re-runs the whole block for nothing. Other failures are retried every
  // second, each with a Warn line.
  auto rctx = retry::WithRetryOptions(
      ctx, {retry::Attempts(0), retry::WithClock(clock_), retry::MaxDelay(rt::Duration::zero()),
            retry::DelayType([this](unsigned, const rt::Error& err, const retry::Config& c) -> rt::Duration {
              if (!rt::Is(err, kv::ErrWriteFailed) || storeWriteFailures_ == 0) return c.delay;
              rt::Duration d = settings_.storeRetryMin;
              for (unsigned i = 1; i < storeWriteFailures_ && d < settings_.storeRetryMax; ++i) d *= 2;
              return std::min(d, settings_.storeRetryMax);
            }),
            retry::OnRetry([this, ctx](unsigned n, const rt::Error& err) {
              if (rt::Is(err, kv::ErrWriteFailed)) {
                logger_->Debug(ctx, "store write still failing", "attempt", n);
                return;
              }
              logger_->Warn(ctx, err.Message(), "attempt", n);
            })});
  return retry::Do(rctx, [&]() -> rt::Error {
    auto err = zelkorSync(ctx, batch);
    noteStoreWrite(ctx, err);
    if (err && rt::Is(err, zelkorglue::ErrMissingTxData)) return retry::Unrecoverable(err);
    return err;
  });
}

void Consensus::noteStoreWrite(const rt::Context& ctx, const rt::Error& err) {
  if (const auto* refused = rt::As<kv::WriteError>(err)) {
    if (storeWriteFailures_++ == 0) {
      storeWriteFailure_.Set(refused->Message());
      logger_->Error(ctx, "Store write failing, the block is retried until the store takes it", "folder",
                     refused->Dir(), "cause", refused->Cause(), "detail", refused->Detail());
    }
    return;
  }
  if (err || storeWriteFailures_ == 0) return;  // only a written block says the store is back
  logger_->Info(ctx, "Store write recovered", "failedAttempts", storeWriteFailures_);
  storeWriteFailures_ = 0;
  storeWriteFailure_.Set(std::string());
}

rt::Error Consensus::zelkorSync(const rt::Context& ctx, const SyncBatch& batch, SyncApply how) {
  if (auto err = zelkorHealthy(ctx)) return rt::Wrap("waiting for zelkor healthy state", err);
  auto log = logger_->With("blockNumber", batch.BlockNumber);
  const bool empty = BatchAppliesNothing(batch);
  if (!empty) {
    std::vector<std::string> ids;
    for (const auto& tx : batch.AcceptedTxDatas) ids.push_back(TxID::FromBytes(tx.Id.bytes).String());
    log = log->With("txIds", fmt::format("[{}]", fmt::join(ids, " ")));
  }
  const auto started = clock_->Now();
  const bool block = how == SyncApply::kBlock;
  std::shared_ptr<BatchTraces> traces;
  // The block's transactions whose data cannot be decoded, with the reason: skipped.
  std::vector<std::pair<TxID, rt::Error>> invalid;
  auto err = db_->WithWriter([&](dbcommon::Writer& w) -> rt::Error {
    auto builder = db_->NewBlockBuilder(batch.BlockNumber, w);
    traces = std::make_shared<BatchTraces>();
    invalid.clear();
    if (!empty) {
      for (const auto& tx : batch.AcceptedTxDatas) {
        auto e = dbWriteTx(ctx, w, builder, traces, tx);
        // Such a transaction is refused before its run writes anything, on every node alike: the
        // block's other transactions are applied. A recovery fetches one transaction, which it
        // must apply.
        if (e && block && IsInvalidTxData(e)) {
          invalid.emplace_back(TxID::FromBytes(tx.Id.bytes), e);
          continue;
        }
        if (e) return rt::Wrap("writing tx to db", e);
      }
      // The traces of the clean-ups that end soon are committed with their block (a crash right
      // after the commit keeps them); a slow clean-up does not hold the block back.
      if (auto e = traces->Wait(ctx, *clock_, clock_->Now() + settings_.syncTraceWait)) {
        return rt::Wrap("waiting for execution traces", e);
      }
      // The traces still to come are noted as owed with the block (a kill before they are saved
      // leaves the note for the next start). Noted before the results are taken: one handed
      // over in between is saved and its note cleared in this batch.
      for (const auto& uid : traces->Outstanding()) {
        if (auto e = db_->MarkTraceOwed(w, uid, batch.BlockNumber)) return rt::Wrap("noting an owed trace", e);
      }
      for (auto& [uid, result] : traces->Take()) {
        if (auto e = db_->SaveExecTrace(w, uid, result)) {
          logger_->Error(ctx, "failed to save execution trace", "error", e, "txUID", uid.String());
        } else if (auto e2 = db_->ClearTraceOwed(w, uid)) {
          return rt::Wrap("clearing an owed trace", e2);
        }
      }
    }
    // A recovery applies one transaction out of block order: its block is not applied by it.
    if (block) {
      if (auto e = db_->SaveSyncMark(w, batch.BlockNumber)) return rt::Wrap("saving rollup data", e);
    }
    if (auto e = builder->Commit()) return rt::Wrap("committing events", e);
    return {};
  });
  if (err) return rt::Wrap("saving zelkor", err);
  // A trace whose clean-up ends after the commit is saved in a write batch of its own (a crash
  // before that loses it, and the query API's trace replays the run).
  traces->Forward([db = db_, logger = logger_](const dbcommon::TxUID& uid, trace::VMResult result) {
    auto e = db->WithWriter([&](dbcommon::Writer& w) -> rt::Error {
      if (auto saved = db->SaveExecTrace(w, uid, result)) return saved;
      return db->ClearTraceOwed(w, uid);
    });
    if (e) {
      logger->Error(rt::Context::Background(), "failed to save execution trace (async)", "error", e, "txUID",
                    uid.String());
    }
  });
  const auto elapsed = clock_->Now() - started;
  if (!block) {
    log->Info(ctx, "Missing tx data applied", "elapsed", elapsed);
    return {};
  }
  for (const auto& [id, e] : invalid) {
    logger_->Error(ctx, "Invalid transaction data", "txID", id.String(), "blockNumber", batch.BlockNumber, "err", e);
  }
  incrementInvalidSyncedCount(invalid.size());
  if (!empty) {
    incrementAcceptedSyncedCount(batch.AcceptedTxDatas.size() - invalid.size());
    log->Info(ctx, "Zelkor synced", "elapsed", elapsed);
  } else {
    log->Debug(ctx, "RollupSyncData updated", "elapsed", elapsed);
  }
  lastSyncTime_.Set(clock_->WallNow());
  broker_->Publish(pubsub::kTopicZelkorSyncedBlock, batch.BlockNumber);
  return {};
}

rt::Error Consensus::dbWriteTx(const rt::Context& ctx, dbcommon::Writer& w,
                               const std::shared_ptr<events::BlockBuilder>& builder,
                               const std::shared_ptr<BatchTraces>& traces, const contracts::TransactionData& tx) {
  auto data = SyncRunData(tx);
  if (!data) return data.error();
  // A round a recovery applied already is not applied twice.
  if (auto round = zelkorglue::RoundFromBigint(eth::BigInt(data->Round))) {
    auto applied = db_->TxApplied(dbcommon::NewTxUID(data->TxId, *round));
    if (!applied) return rt::Wrap("reading tx data", applied.error());
    if (*applied) {
      logger_->Debug(ctx, "Transaction already applied, skipping", "txID", data->TxId.String(), "round", *round);
      return {};
    }
  }
  auto result = zelkorRunTx(ctx, w, true, builder, *data, traces);
  if (!result) return rt::Wrap("running zelkor", result.error());
  logger_->Debug(ctx, "Zelkor Transaction Synced", "vmResult", ResultText(*result));
  auto receipt = zelkorglue::NewConsensusReceiptFromResult(*result, eth::Address{}, eth::U256(0));
  if (!receipt) return rt::Wrap("creating consensus receipt", receipt.error());
  if (receipt->Code == data->TxExecutionResult) return {};
  // The node is stopping: the manager ends the run it was given with what it had, which is no
  // verdict on the transaction. The block is not applied now and runs again at the next start,
  // where a real disagreement with the chain still shows.
  if (ctx.Done()) {
    logger_->Info(ctx, "zelkor run cut short by the stop, its block is applied at the next start", "txID",
                  data->TxId.String(), "vmResult", ResultText(*result));
    return rt::Wrap("zelkor run cut short by the stop", ctx.Err());
  }
  logger_->Error(ctx, "zelkor result code mismatch", "zelkorTxData", RunDataText(*data), "vmResult",
                 ResultText(*result));
  return rt::New(fmt::format("zelkor result code mismatch: expected {}, got {}",
                             static_cast<int>(data->TxExecutionResult), static_cast<int>(receipt->Code)));
}

rt::Result<trace::VMResult> Consensus::zelkorRunTx(const rt::Context& ctx, dbcommon::Writer& w, bool inReplay,
                                                   std::shared_ptr<events::BlockBuilder> builder,
                                                   const entities::ZelkorTxData& data,
                                                   const std::shared_ptr<BatchTraces>& traces) {
  const auto type = tw::entities::GetTransactionType(eth::BigInt(data.TxSlot));
  auto decoded = encoding::DecodeTxCallData(type, data.TxData, false);
  if (!decoded) return rt::Wrap("decoding txData", decoded.error());
  auto round = zelkorglue::RoundFromBigint(eth::BigInt(data.Round));
  if (!round) return rt::Wrap("getting round", round.error());
  if (data.ActivationBlocks.empty()) return rt::Wrap("decoding txData", ErrNoActivationBlock);
  if (data.GasLimit.Int() == 0) return zelkor::TimeoutResult();

  zelkorglue::Transaction tx;
  tx.Type = type == tw::entities::TransactionType::kDeploy ? zelkorglue::kTransactionDeploy : zelkorglue::kTransactionCall;
  tx.Tx.UID = dbcommon::NewTxUID(data.TxId, *round);
  tx.Tx.ActivationBlock = eth::BigInt(data.ActivationBlocks.back());
  tx.OriginAddress = data.Activator;
  tx.FromAddress = data.Sender;
  tx.ToAddress = data.Recipient;
  tx.Code = std::move(decoded->code);
  tx.Calldata = std::move(decoded->calldata);
  tx.Value = data.Value;
  tx.GasLimit = data.GasLimit.Int();
  tx.CreatedAt = rt::WallTime(std::chrono::seconds(static_cast<int64_t>(data.CreatedTimestamp & eth::U256(INT64_MAX))));
  tx.EventsBuilder = std::move(builder);
  if (data.LeaderPublicData) {
    tx.LeaderData = std::make_shared<const tw::entities::ConsensusLeaderPublicData>(*data.LeaderPublicData);
  }
  tx.IsSync = inReplay;
  tx.AddValueToBalance = false;
  tx.WithSigning = true;  // a transaction of the chain, run by the engine itself
  if (inReplay && traces) tx.OnSyncCleanup = traces->Callback(tx.Tx.UID);
  logger_->Debug(ctx, "Zelkor Transaction", "zelkorTx", RunInputText(tx));
  auto out = zelkor_->RunContract(ctx, w, tx);
  if (out.Err) return rt::Wrap("running zelkor", out.Err);
  return std::move(out.Result);
}

void Consensus::remakeOwedTraces(const rt::Context& ctx) {
  auto owed = db_->OwedTraces();
  if (!owed) {
    logger_->Warn(ctx, "Could not list the execution traces owed", "error", owed.error());
    return;
  }
  if (owed->empty()) return;
  if (zelkorHealthy(ctx)) return;
  logger_->Info(ctx, "Making the execution traces a stop cut short", "count", owed->size());
  for (const auto& o : *owed) {
    if (ctx.Done()) return;
    if (auto err = remakeTrace(ctx, o)) {
      logger_->Warn(ctx, "Could not make an execution trace again; the trace API replays its run", "txUID",
                    o.uid.String(), "blockNumber", o.block, "error", err);
    }
  }
}

rt::Error Consensus::remakeTrace(const rt::Context& ctx, const trace::OwedTrace& owed) {
  auto tx = contracts_->GetAllData(ctx, owed.uid.TxId(), owed.block, {});
  if (!tx) return rt::Wrap("fetch tx data", tx.error());
  auto data = SyncRunData(*tx);
  if (!data) return data.error();
  auto round = zelkorglue::RoundFromBigint(eth::BigInt(data->Round));
  if (!round) return rt::Wrap("getting round", round.error());
  if (dbcommon::NewTxUID(data->TxId, *round) != owed.uid) {
    return rt::New(fmt::format("the transaction's round at block {} is {}", owed.block, *round));
  }
  // The run as its block made it, writing nothing: its reads see the versions its activation
  // block names, which later blocks leave as they are.
  auto traces = std::make_shared<BatchTraces>();
  dbcommon::NopWriter discard;
  auto builder = db_->NewBlockBuilder(owed.block, discard);
  auto result = zelkorRunTx(ctx, discard, true, builder, *data, traces);
  if (!result) return result.error();
  if (auto err = traces->Wait(ctx, *clock_, clock_->Now() + kRemadeTraceWait)) return err;
  if (!traces->Outstanding().empty()) return rt::New("the run's clean-up has not ended");
  auto made = traces->Take();
  return db_->WithWriter([&](dbcommon::Writer& w) -> rt::Error {
    for (auto& [uid, r] : made) {
      if (auto err = db_->SaveExecTrace(w, uid, r)) return err;
    }
    // A run whose clean-up gives no result has no trace to keep, as in its block.
    return db_->ClearTraceOwed(w, owed.uid);
  });
}

rt::Error Consensus::zelkorHealthy(const rt::Context& ctx) {
  auto rctx = UnlimitedRetries(ctx, logger_, clock_);
  return retry::Do(rctx, [&]() -> rt::Error {
    auto signal = zelkor_->Healthy();
    const bool healthy = signal && signal->Closed();
    if (healthy) return {};
    if (ctx.Done()) return rt::Wrap("context done before zelkor run", ctx.Cause());
    setHealthState(ctx, HealthState::kCatchingUp, "zelkor not healthy");
    return rt::New("zelkor run not healthy, waiting...");
  });
}

}  // namespace tw::consensus
