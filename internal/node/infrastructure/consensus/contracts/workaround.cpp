// The rollup-timestamp nudge: when the newest head is more than 10 s old, the idleness
// contract's setDummyCounter goes out, and the caller goes on as soon as it is confirmed or a
// newer head shows up. Also the conversion of the manager's options into a binding's.

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/rt/chan.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::contracts {
namespace {

constexpr auto kHeadMaxAge = std::chrono::seconds(10);
constexpr auto kTick = std::chrono::milliseconds(50);

// Refuses amounts below zero or above the largest U256 before the cast, which could not keep their
// value. The same error serves value, gas price, fee cap and tip cap alike.
rt::Result<eth::U256> ToU256(const eth::BigInt& v) {
  if (v < 0 || v > eth::BigInt(std::numeric_limits<eth::U256>::max())) return rt::Error(transact::ErrGasFeeCapOutOfRange);
  return static_cast<eth::U256>(v);
}

}  // namespace

// Turns a contract binding's send into the function the transaction manager submits with. The
// manager's options are copied into the binding's, the signer is wrapped so that the signed
// transaction is kept aside, and that kept transaction is what the manager gets back.
TransactionFunc Contracts::SendWith(std::function<rt::Result<SignedTx>(const TransactOpts&)> send, std::string phrase,
                                    bool wrapRpc) {
  return [send = std::move(send), phrase = std::move(phrase), wrapRpc](
             const rt::Context& ctx, eth::TransactOpts& opts) -> rt::Result<eth::Transaction> {
    // Made anew for each call and shared with the signer below, so a second submission cannot
    // return the transaction of the first.
    auto signedTx = std::make_shared<std::optional<eth::Transaction>>();
    TransactOpts b;
    b.from = opts.from;
    b.nonce = opts.nonce;
    b.gasLimit = opts.gasLimit;
    b.context = ctx;
    b.noSend = opts.noSend;
    for (auto [from, to] : {std::pair{&opts.value, &b.value}, std::pair{&opts.gasPrice, &b.gasPrice},
                            std::pair{&opts.gasFeeCap, &b.gasFeeCap}, std::pair{&opts.gasTipCap, &b.gasTipCap}}) {
      // An amount that is not set stays unset in the binding's options instead of becoming zero.
      if (!*from) continue;
      auto v = ToU256(**from);
      if (!v) return v.error();
      *to = *v;
    }
    b.signer = [signer = opts.signer, signedTx](const eth::Address& from,
                                                const bind::DynamicFeeTx& tx) -> rt::Result<SignedTx> {
      if (!signer) return rt::Error(bind::ErrNoSigner);
      eth::Transaction t;
      t.type = eth::TxType::kDynamicFee;
      t.nonce = tx.nonce;
      t.gasTipCap = tx.gasTipCap;
      t.gasFeeCap = tx.gasFeeCap;
      t.gas = tx.gas;
      t.to = tx.to;
      t.value = tx.value;
      t.data = tx.data;
      for (const auto& a : tx.accessList) t.accessList.push_back({a.address, a.storageKeys});
      auto s = signer(from, t);
      if (!s) return s.error();
      *signedTx = *s;
      // The raw bytes and the hash both come from the signed transaction that was just kept, so
      // the binding sends exactly what the caller is told about.
      return SignedTx{.tx = tx, .from = from, .raw = eth::EncodeTransaction(*s), .hash = eth::TransactionHash(*s)};
    };
    auto sent = send(b);
    if (!sent) return wrapRpc ? WrapRPCError(sent.error(), phrase) : NewRPCError(sent.error());
    // A send can succeed without having called the signer; there is then no transaction to hand to
    // the manager.
    if (!*signedTx) return rt::New("the binding sent no signed transaction");
    return **signedTx;
  };
}

// Looks at the head's age twice: first at the cached time, then, if that is missing or old, at the
// newest header. With the clock at 1000, a cached 995 ends here without a chain call; a cached 985
// causes a read, and a header time of 996 still skips the nudge.
rt::Error Contracts::Workaround(const rt::Context& ctx, eth::TransactOpts& opts) {
  // A head stamped ahead of the node's clock gives a negative age and so counts as fresh.
  auto age = [&](uint64_t head) {
    return clock_->WallNow() - rt::WallTime(std::chrono::seconds(static_cast<int64_t>(head)));
  };
  std::optional<ethrpc::Header> header;
  if (uint64_t head = heads_->timestampSeconds.Get(); head == 0 || age(head) > kHeadMaxAge) {
    auto h = client_->HeaderByNumber(ctx, std::nullopt);
    if (!h) return rt::Wrap("get block header by number", h.error());
    header = *h;
    heads_->timestampSeconds.Set(h->time);
  }
  if (age(heads_->timestampSeconds.Get()) <= kHeadMaxAge) {
    logger_->Debug(ctx, "Block timestamp is not older than 10 seconds, skipping workaround");
    return {};
  }
  std::shared_ptr<IdlenessNudger> nudger;
  {
    // The lock is held while the nudger is made, so concurrent callers share one. A failed
    // creation leaves the field empty and the next call tries again.
    std::lock_guard lock(nudgerLock_);
    if (!nudger_) {
      auto made = factory_->NewIdlenessNudger(idlenessAddress_);
      if (!made) return rt::Wrap("create idleness contracts", made.error());
      nudger_ = *made;
    }
    nudger = nudger_;
  }
  // Fee fields, when the options have none yet.
  if (!opts.gasFeeCap && header && header->baseFee) {
    eth::U256 tip = 0;
    if (auto suggested = client_->SuggestGasTipCap(ctx); suggested && *suggested >= 0) {
      tip = static_cast<eth::U256>(*suggested);
    } else {
      logger_->Debug(ctx, "SuggestGasTipCap failed for workaround, using 0", "error",
                     suggested ? rt::New("negative tip") : suggested.error());
    }
    opts.gasTipCap = eth::BigInt(tip);
    // Twice the base fee leaves room for it to rise: with a tip of 2 and a base fee of 50 the cap
    // is 102. Without a usable tip the cap is 100.
    opts.gasFeeCap = eth::BigInt(tip + 2 * *header->baseFee);
  }
  auto submitMethod = SendWith([nudger](const TransactOpts& o) { return nudger->SetDummyCounter(o); },
                               "set dummy counter", true);
  // The callback holds references to locals of this method, which works because the race joins its
  // task before it returns.
  TW_RETURN_IF_ERROR(RaceWorkaround(ctx, [&](const rt::Context& c) -> rt::Error {
    auto tx = transactManager_->Submit(c, opts, submitMethod);
    if (!tx) return rt::Wrap("submit set dummy counter", tx.error());
    auto [receipt, err] = transactManager_->WaitConfirmation(c, *tx);
    if (err) return rt::Wrap("wait set dummy counter confirmation", err);
    logger_->Debug(c, "Set dummy counter, workaround for the issue with the rollup timestamp");
    return {};
  }));
  transactManager_->RefreshStatus(ctx);
  return {};
}

// Runs the submission in a task and polls the head time beside it. Whichever comes first decides
// the result, and each way out cancels and joins the task.
rt::Error Contracts::RaceWorkaround(const rt::Context& ctx, const std::function<rt::Error(const rt::Context&)>& submit) {
  const uint64_t before = heads_->timestampSeconds.Get();
  auto [subCtx, cancel] = rt::WithCancel(ctx);
  // Room for one result lets the task finish even when the loop below has already stopped
  // receiving; otherwise the join could hang.
  rt::Chan<rt::Error> result(1);
  auto group = threads::NewGroup(subCtx);
  group.Go([&submit, result](const rt::Context& g) -> rt::Error {
    result.TrySend(submit(g));
    return {};
  });
  // Cancelling has to come before the wait, or the wait would last as long as the confirmation
  // does.
  auto finish = [&] {
    cancel();
    (void)group.Wait();
  };
  for (;;) {
    std::optional<rt::Error> submitted;
    auto which = rt::Select(ctx, rt::RecvCase(result, submitted), rt::TimerCase(*clock_, clock_->Now() + kTick));
    if (!which) {
      finish();
      return ctx.Err();
    }
    if (*which == 0) {
      finish();
      // The caller's own cancellation takes precedence over the error that it caused in the
      // submission.
      if (ctx.Done()) return ctx.Err();
      return submitted ? *submitted : rt::Error{};
    }
    // A new head is success in itself, so the outcome of the abandoned submission is dropped, even
    // if it was an error.
    if (heads_->timestampSeconds.Get() != before) {
      logger_->Debug(ctx, "New block head detected during workaround, proceeding without waiting");
      finish();
      return {};
    }
  }
}

rt::Error Contracts::WorkaroundForReads(const rt::Context& ctx, const types::Signer& signer) {
  auto opts = signer.Authorization(ctx);
  if (!opts) return rt::Wrap("get workaround authorization", opts.error());
  rt::Context rctx = retry::WithRetryOptions(ctx, {retry::RetryIf(NotErrNoContractAtGivenAddress), retry::WithClock(clock_)});
  // The options are created once and shared by all attempts, so fee fields filled in by one
  // attempt are kept by the next.
  return retry::Do(rctx, [&]() -> rt::Error { return WrapRPCError(Workaround(ctx, *opts), "workaround idleness"); });
}

rt::Result<ConsensusDataTransactionData> Contracts::GetDataWithWorkaround(const rt::Context& ctx,
                                                                          const types::Signer& signer, const TxID& txID,
                                                                          const std::vector<TxStatus>& statuses) {
  // A failed nudge ends the call here and the data is not read at all.
  if (rt::Error err = WorkaroundForReads(ctx, signer)) return rt::Wrap("workaround", err);
  return GetData(ctx, txID, statuses);
}

rt::Result<TransactionData> Contracts::GetAllDataWithWorkaround(const rt::Context& ctx, const types::Signer& signer,
                                                                const TxID& txID, std::optional<uint64_t> blockNumber,
                                                                const std::vector<TxStatus>& statuses) {
  if (rt::Error err = WorkaroundForReads(ctx, signer)) return rt::Wrap("workaround", err);
  return GetAllData(ctx, txID, blockNumber, statuses);
}

}  // namespace tw::contracts
