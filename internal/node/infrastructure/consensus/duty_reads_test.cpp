// The duty gates over the contract client itself: with the engine's head still a block behind
// the event being handled (the engine raises it in a task of its own, unordered with the
// handling of the block's events), every gate and step read sees the chain at the event's block
// at the earliest, and the duty is sent.

#include <future>

#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"

namespace tw::consensus::testing {
namespace {

namespace fakes = contracts::fakes;

// The wallet's steps, recorded by name; each signs through the options' signer as a binding does.
class RecordingWallet final : public contracts::ValidatorWallet {
 public:
  // Returns a copy made under the lock, since the handler runs on a thread of its own and may
  // still be appending while the test compares.
  std::vector<std::string> Steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Leaves no entry in the steps, so reading the operator doesn't disturb the exact comparison at
  // the end of Run.
  rt::Result<eth::Address> Operator(const contracts::CallOpts&) const override { return eth::Address{}; }
  rt::Result<contracts::SignedTx> ActivateTransaction(const contracts::TransactOpts& o, const eth::Hash&,
                                                      const eth::Bytes&) const override {
    return Sign(o, "Activate");
  }
  rt::Result<contracts::SignedTx> ProposeReceipt(const contracts::TransactOpts& o, const eth::Hash&, const eth::Hash&,
                                                 const eth::U256&, const eth::Bytes&, const eth::Bytes&) const override {
    return Sign(o, "Propose");
  }
  rt::Result<contracts::SignedTx> LeaderRevealVote(const contracts::TransactOpts& o,
                                                   const contracts::LeaderRevealVoteParams&) const override {
    return Sign(o, "RevealLeader");
  }
  rt::Result<contracts::SignedTx> CommitVote(const contracts::TransactOpts& o, const eth::Hash&, const eth::Hash&,
                                             const eth::U256&) const override {
    return Sign(o, "Commit");
  }
  rt::Result<contracts::SignedTx> RevealVote(const contracts::TransactOpts& o, const eth::Hash&, const eth::Hash&,
                                             uint8_t, const eth::Hash&, const eth::U256&,
                                             const eth::U256&) const override {
    return Sign(o, "Reveal");
  }

 private:
  // The step is recorded only once the signer has succeeded: a failed signature returns its error
  // and leaves no entry, so a recorded name means the send got as far as a signed transaction. The
  // lock is taken after signing, so the signer never runs while the mutex is held.
  rt::Result<contracts::SignedTx> Sign(const contracts::TransactOpts& o, std::string step) const {
    auto signedTx = o.signer(o.from, bind::DynamicFeeTx{});
    if (!signedTx) return signedTx.error();
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    return signedTx;
  }
  // Mutable because the wallet's methods are const, yet each send has to record its step.
  mutable std::mutex mu_;
  mutable std::vector<std::string> steps_;
};

// Runs a step's send (its pre-check, then the wallet) once and takes it as confirmed.
class SendOncePath final : public contracts::TransactPath {
 public:
  // One attempt with no retry: an error from the authorization or from the send goes straight back
  // to the caller. The options updater and the flag are ignored, and the receipt is a default one,
  // so nothing waits for a block.
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Transact(const rt::Context& ctx,
                                                                     const types::Signer& signer,
                                                                     const contracts::TransactOptsUpdater&, bool,
                                                                     const contracts::TransactionFunc& send) override {
    auto opts = signer.Authorization(ctx);
    if (!opts) return opts.error();
    auto tx = send(ctx, *opts);
    if (!tx) return tx.error();
    return std::pair{*tx, transact::Receipt{}};
  }
};

class DutyReadsTest : public EngineTest {
 protected:
  // The block of every event in the rows. Run puts the engine's head at kEvent - 1 = 94, so a read
  // pinned to that head falls one block short and sees the old status.
  static constexpr uint64_t kEvent = 95;
  const eth::Hash kTx = Fill(0x42);

  struct Row {
    std::string name;
    // The two must differ within a row: the queue fake in Run tells the blocks apart by comparing
    // the status with `at`.
    TxStatus before, at;  // the status before the event's block, and from it on
    std::string step;     // the wallet step the duty sends
    std::function<void(Consensus&, const rt::Context&)> handle;  // the event, in block kEvent
  };

  // Builds a fresh contract client and engine over fakes that answer by block, hands the row's
  // event to the engine on a second thread, then checks two things: the wallet saw exactly the
  // expected step, and each recorded read named block kEvent or a later one.
  void Run(const Row& row) {
    auto factory = std::make_shared<fakes::FakeFactory>();
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
    auto signer = std::make_shared<fakes::PassSigner>();
    // The same address is set as the wallet's operator below and passed to the client, so the
    // three agree on who sends.
    signer->from = Addr(0xee);
    auto wallet = std::make_shared<RecordingWallet>();
    factory->wallet->op = signer->from;
    factory->wallet->steps = wallet;

    // Every read answers by the block it asks for, and records it.
    std::mutex mu;
    // The block each status or queue read asked for; nullopt stands for a read that named no
    // block.
    std::vector<std::optional<uint64_t>> asked;
    // Block 94 gives `before`, 95 and up give `at`. A read without a block also gets `at`, as the
    // latest state would, so the duty could still succeed with it; only the check on `asked` at
    // the end catches that case.
    const auto statusAt = [&](std::optional<uint64_t> block) {
      std::lock_guard lock(mu);
      asked.push_back(block);
      return block && *block < kEvent ? row.before : row.at;
    };
    const auto now = eth::U256(std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
    factory->data->status.fn = [&](contracts::CallOpts o, eth::Hash, eth::U256) {
      return rt::Result<uint8_t>(types::Uint8(statusAt(o.blockNumber)));
    };
    factory->data->allData.fn = [&](contracts::CallOpts o, eth::Hash) {
      consensusdata::GetTransactionAllDataOutput out;
      out.Transaction.Id = kTx;
      out.Transaction.Status = types::Uint8(statusAt(o.blockNumber));
      out.Transaction.Recipient = Addr(0x77);
      out.Transaction.RandomSeed = Fill(0x55);
      out.Transaction.EqBlocksOutputs = {0xc7, 0x86, 'p', 'a', 'd', 'd', 'e', 'd'};
      consensusdata::ITransactionsRoundData round;
      // This node's wallet is the round's only validator, and the votes hash list has one entry to
      // match it.
      round.RoundValidators = {wallet_};
      round.ValidatorVotesHash = {eth::Hash{}};
      out.RoundsData = {round};
      return rt::Result<consensusdata::GetTransactionAllDataOutput>(out);
    };
    factory->data->data.fn = [](contracts::CallOpts, eth::Hash) { return rt::Result<fakes::Data>(fakes::Data{}); };
    factory->queues->pendingHead.fn = [&](contracts::CallOpts o) {
      // The transaction heads the queue only from the event's block on; an earlier read finds
      // another id there, as if the transaction had not yet arrived.
      return rt::Result<eth::Hash>(statusAt(o.blockNumber) == row.at ? kTx : Fill(0x99));
    };
    // Each stamp is the engine clock's current time, so no idle period has run down when the duty
    // starts.
    factory->idle->timestamps.fn = [now](contracts::CallOpts) {
      return rt::Result<contracts::IIdlenessTimestamps>(contracts::IIdlenessTimestamps{
          .Created = now, .Pending = now, .Activated = now, .Proposed = now, .Committed = now, .LastVote = now,
          .AppealSubmitted = now, .LeaderRevealed = now});
    };
    factory->idle->timeouts.fn = [] {
      return rt::Result<contracts::IIdlenessTimeouts>(contracts::IIdlenessTimeouts{
          .Activate = 100, .Propose = 200, .Commit = 300, .Reveal = 400, .Accept = 500, .LeaderReveal = 40});
    };
    factory->consensusManager->seed.fn = [](contracts::CallOpts) { return rt::Result<eth::Hash>(Fill(0x66)); };
    factory->staking->epoch.fn = [] { return rt::Result<eth::U256>(eth::U256(7)); };
    factory->staking->finalized.fn = [] { return rt::Result<eth::U256>(eth::U256(6)); };

    // The newest head the engine has seen is the block before the event's; the head's time is
    // recent, so no read nudges the chain.
    auto jump = std::make_shared<testsupport::JumpClock>();
    auto heads = std::make_shared<contracts::Heads>();
    heads->timestampSeconds.Set(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(jump->WallNow().time_since_epoch()).count()));
    client_->SetHead(kEvent - 1);
    auto chain = std::make_shared<fakes::FakeChain>();
    const config::ConsensusConfig cfg{
        .AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
    auto client = contracts::NewContracts(
        ctx_, log_.CtxLogger(), chain, cfg, wallet_, signer->from, nullptr, std::make_shared<fakes::ScriptedManager>(),
        contracts::ContractsSettings{
            .factory = factory, .clock = jump, .heads = heads, .transactPath = std::make_shared<SendOncePath>()});
    ASSERT_TRUE(client) << client.error().Message();
    auto engine = NewConsensus(ctx_, log_.CtxLogger(), client_, NewContractsRole(*client), wallet_, signer, zelkor_,
                               store_, std::make_shared<TransactionTable>(), broker_, "validator", false, stop_,
                               router_, 8, 2, Duration{},
                               ConsensusSettings{.clock = clock_,
                                                 .duties = {.messageSigner = std::make_shared<FakeMessageSigner>()}});
    ASSERT_TRUE(engine) << engine.error().Message();
    // Guards the premise of the test: nothing here sets blockNumber directly, so the setup must
    // have carried over the head of 94. With a head already at 95, reads pinned to it would pass
    // without proving anything.
    ASSERT_EQ(heads->blockNumber.Get(), kEvent - 1);

    auto [hctx, cancel] = rt::WithCancel(ctx_);
    auto done = std::async(std::launch::async, [&, hctx = hctx] { row.handle(**engine, hctx); });
    // A stuck duty is given 30 seconds, then cancelled through its context. The wait after the
    // cancel keeps the locals that the handler and the fakes hold by reference alive until the
    // handler has returned.
    const bool ended = done.wait_for(30s) == std::future_status::ready;
    cancel();
    done.wait();
    EXPECT_TRUE(ended) << "the duty did not end";
    // Compares the whole list, so a missing step, a second send or a step of another kind all
    // fail.
    EXPECT_EQ(wallet->Steps(), std::vector<std::string>{row.step});
    std::lock_guard lock(mu);
    for (const auto& b : asked) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(b) << "a read at the latest block";
      EXPECT_GE(*b, kEvent) << "a read before the event's block";
    }
  }
};

TEST_F(DutyReadsTest, EachGateSeesTheStatusItsEventBroughtWhileTheHeadIsABlockBehind) {
  using enum TxStatus;
  // In each row wallet_ fills the role that the event assigns (leader, validator or activator), so
  // the duty falls to this node.
  const std::vector<Row> rows{
      {"a successful appeal re-activated the transaction", AppealRevealing, Proposing, "Propose",
       [this](Consensus& e, const rt::Context& c) {
         e.processTransactionActivatedEvent(c, {.TxId = kTx, .Leader = wallet_, .Raw = At(kEvent)});
       }},
      {"an appeal started", Accepted, AppealCommitting, "Commit",
       [this](Consensus& e, const rt::Context& c) {
         e.processAppealStartedEvent(c, {.TxId = kTx, .Validators = {wallet_}, .Raw = At(kEvent)});
       }},
      {"a new transaction", Uninitialized, Pending, "Activate",
       [this](Consensus& e, const rt::Context& c) {
         e.processNewTransactionEvent(c, {.TxId = kTx, .Recipient = Addr(0x77), .Activator = wallet_, .Raw = At(kEvent)});
       }},
  };
  // A failed ASSERT leaves only Run, so the remaining rows still execute; the trace names the row
  // that failed. The client and engine are new for each row, while fixture members such as store_
  // and client_ are shared.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    Run(row);
  }
}

}  // namespace
}  // namespace tw::consensus::testing
