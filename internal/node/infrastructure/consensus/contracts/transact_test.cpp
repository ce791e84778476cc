/*
 * Runs Contracts::Transact against a scripted manager, a fake chain and controllable clocks, then
 * checks the submissions, the pauses, the log lines and the returned error. A test prepares the
 * shared fakes, builds the client with Make and sends through Send or Transact directly. The
 * manager plays its script in order and confirms once the script is used up. The client holds the
 * same fakes as the fixture, so a script can be set before or after Make, but a replaced manager
 * or clock needs a new client.
 */
#include "internal/node/infrastructure/consensus/contracts/transact.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "test/support/support.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
using fakes::ReceiptUsing;
using fakes::RevertNamed;
using Answer = fakes::ScriptedManager::Answer;

// The client is not built in SetUp, because tests choose their own clock; c stays null until a
// test assigns the result of Make.
class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills the fake address book: the first key maps to KeyAddress(1) and the eighth to
    // KeyAddress(8).
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
  }
  // Resets the head's timestamp on each call, so a test that wants a nudge to be due must set its
  // own timestamp after Make.
  std::shared_ptr<Contracts> Make(std::shared_ptr<const rt::Clock> clock) {
    // A head in the future is fresh: no nudge unless a test wants one.
    heads->timestampSeconds.Set(4'000'000'000);
    // With a null transactPath the client uses its own transaction path, the one under test.
    auto made = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, {}, {}, nullptr, manager,
                          ContractsSettings{.factory = factory, .clock = std::move(clock), .heads = heads, .transactPath = nullptr});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  // gasLimit takes effect through the default updater alone; a test that passes its own updater
  // has to set the limit there.
  rt::Result<std::pair<eth::Transaction, transact::Receipt>> Send(const rt::Context& ctx, uint64_t gasLimit = 100'000,
                                                                  TransactOptsUpdater updater = nullptr) {
    if (!updater) {
      updater = [gasLimit](const rt::Context&, eth::TransactOpts& o) -> rt::Error {
        o.gasLimit = gasLimit;
        return {};
      };
    }
    return c->Transact(ctx, signer, updater, false, send);
  }
  // Reads the limits recorded at submission. The options object is shared by the attempts and
  // changes between them, so its final state would not show the sequence.
  std::vector<uint64_t> GasLimits() const {
    std::vector<uint64_t> out;
    for (const auto& s : manager->Submissions()) out.push_back(s.gasLimit);
    return out;
  }

  std::shared_ptr<fakes::FakeChain> chain = std::make_shared<fakes::FakeChain>();
  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  std::shared_ptr<fakes::ScriptedManager> manager = std::make_shared<fakes::ScriptedManager>();
  std::shared_ptr<testsupport::JumpClock> jump = std::make_shared<testsupport::JumpClock>(10s);
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  fakes::PassSigner signer;
  // Returns an empty transaction, since the outcome of a submission comes from the manager's
  // script.
  TransactionFunc send = [](const rt::Context&, eth::TransactOpts&) -> rt::Result<eth::Transaction> {
    return eth::Transaction{};
  };
  std::shared_ptr<Contracts> c;
};

// A code-3 error reply as the chain client returns it.
rt::Error ChainReply(const std::string& data) {
  // The data is wrapped in quotes because the reply's data field holds raw JSON, where a hex
  // string is a quoted literal.
  return rt::MakeError<ethrpc::JsonRpcError>(3, "execution reverted", "\"" + data + "\"", "execution reverted");
}

TEST_F(TransactTest, OutcomesOfTheAttempts) {
  const rt::Error reverted = transact::ErrTransactionReverted;
  // The size of wantGas also fixes the expected number of submissions and, less one, the number of
  // pauses. A script shorter than wantGas leaves the last submission to the manager's default
  // confirmation.
  struct Case {
    std::string name;
    std::vector<Answer> script;
    uint64_t gasLimit;
    std::vector<uint64_t> wantGas;  // the limit of each submission
    bool ok;
    std::string wantLine;           // a log line the outcome writes
    bool wantReverted = false;      // the failure is ErrTransactionReverted, marked unrecoverable
    std::string wantText = {};      // part of the failure's text
  };
  // The gas cases sit on both sides of the threshold for a limit of 100'000: 70'000 used gives a
  // second submission at 200'000, while 69'000 ends after one. The others separate errors that
  // stop the loop from errors that use up the five attempts.
  const std::vector<Case> cases = {
      {"confirmed at once", {}, 100'000, {100'000}, true, "Transact: Receipt from WaitConfirmation"},
      {"70 % of the gas used without a name: twice the gas",
       {Answer::Confirms(ReceiptUsing(70'000), reverted)},
       100'000,
       {100'000, 200'000},
       true,
       "Transaction reverted, no decoded reason and gas usage above threshold; retrying with increased gas"},
      {"69 %: one attempt",
       {Answer::Confirms(ReceiptUsing(69'000), reverted)},
       100'000,
       {100'000},
       false,
       "Transaction reverted on-chain, not retrying",
       true},
      {"a named revert on chain is final whatever the gas",
       {Answer::Confirms(ReceiptUsing(95'000), rt::Join(reverted, RevertNamed("NotConsensus")))},
       100'000,
       {100'000},
       false,
       "Transaction reverted on-chain, not retrying",
       true,
       "contract error: NotConsensus"},
      {"a never-retried name on chain",
       {Answer::Confirms(ReceiptUsing(10), rt::Join(reverted, RevertNamed("ValidatorAlreadyRevealed")))},
       100'000,
       {100'000},
       false,
       "Unrecoverable consensus revert on-chain, not retrying",
       true},
      {"a gas limit of 0 is never doubled",
       {Answer::Confirms(ReceiptUsing(900), rt::New("receipt lost"))},
       0,
       {0, 0},
       true,
       "Transaction confirmation failed"},
      {"ValidatorAlreadyRevealed at submission: one attempt",
       {Answer::SubmitFails(RevertNamed("ValidatorAlreadyRevealed"))},
       100'000,
       {100'000},
       false,
       "Unrecoverable consensus revert, not retrying",
       false,
       "contract error: ValidatorAlreadyRevealed"},
      {"a never-retried name in the chain client's own reply, as the send wrapped it: one attempt",
       {Answer::SubmitFails(WrapRPCError(ChainReply(fakes::SelectorOf("ValidatorAlreadyRevealed")), "reveal vote"))},
       100'000,
       {100'000},
       false,
       "Unrecoverable consensus revert, not retrying",
       false,
       "contract error: ValidatorAlreadyRevealed"},
      {"another name at submission: 5 attempts",
       std::vector<Answer>(5, Answer::SubmitFails(RevertNamed("NotConsensus"))),
       100'000,
       std::vector<uint64_t>(5, 100'000),
       false,
       "Transaction failed after retries exhausted",
       false,
       "nothing to do: contract error: NotConsensus"},
      {"no contract code is not retried",
       {Answer::SubmitFails(rt::New("no contract code at given address"))},
       100'000,
       {100'000},
       false,
       "Transaction failed after retries exhausted"},
      {"a limit above the block's is capped",
       {Answer::SubmitFails(rt::New("gas limit 50000000 exceeds block's gas limit 30000000"))},
       50'000'000,
       {50'000'000, 30'000'000},
       true,
       "Gas limit exceeded block gas limit, capped and retrying"},
      {"confirmation failures are retried",
       {Answer::Confirms(std::nullopt, rt::New("boom")), Answer::Confirms(std::nullopt, rt::New("boom"))},
       100'000,
       {100'000, 100'000, 100'000},
       true,
       "Transaction confirmation failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log.Clear();
    // A new manager and clock for each case keep submissions and waits from adding up across the
    // table. Both must be replaced before Make, which hands them to the client.
    manager = std::make_shared<fakes::ScriptedManager>();
    manager->script = k.script;
    jump = std::make_shared<testsupport::JumpClock>(10s);
    c = Make(jump);
    auto r = Send(rt::Context::Background(), k.gasLimit);
    EXPECT_EQ(GasLimits(), k.wantGas);
    // At least once, not exactly once: a case with two failed confirmations writes the same line
    // twice.
    EXPECT_GE(log.Count(k.wantLine), 1u);
    // One pause of 1 s between attempts, none after the last.
    EXPECT_EQ(jump->Waits(), std::vector<rt::Duration>(k.wantGas.size() - 1, 1s));
    if (k.ok) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::Is(r.error(), ErrTransact));
    // Compared in both directions, so a submission failure must not pass for an on-chain revert.
    EXPECT_EQ(rt::Is(r.error(), transact::ErrTransactionReverted), k.wantReverted);
    if (k.wantReverted) {
      // The mark is checked on the final error, after Transact has joined it with ErrTransact.
      EXPECT_FALSE(retry::IsRecoverable(r.error()));
      EXPECT_NE(rt::As<TransactionFailedError>(r.error()), nullptr);
    }
    // An empty wantText is found in every message, so cases without an expected text pass this
    // check.
    EXPECT_NE(r.error().Message().find(k.wantText), std::string::npos) << r.error().Message();
  }
}

// The sentinel is wrapped in a further message to show that it is recognised inside an error
// chain. One submission and neither closing line are expected, yet the error still carries
// ErrTransact.
TEST_F(TransactTest, AStaleStateEndsTheLoopQuietly) {
  manager->script = {Answer::SubmitFails(rt::Wrap("cannot activate transaction", rt::Error(ErrNotInPendingState)))};
  c = Make(jump);
  auto r = Send(rt::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(manager->Count(), 1);
  EXPECT_TRUE(IsStaleStateError(r.error()));
  EXPECT_TRUE(rt::Is(r.error(), ErrTransact));
  for (const char* line : {"Transaction failed (unrecoverable)", "Transaction failed after retries exhausted"}) {
    EXPECT_EQ(log.Count(line), 0u) << line;
  }
}

TEST_F(TransactTest, ContextRetryOptionsReplaceTheFiveAttempts) {
  // Seven failures are more than the default five attempts, so the send can succeed only if the
  // context's options replaced the default.
  manager->script = std::vector<Answer>(7, Answer::SubmitFails(RevertNamed("NotConsensus")));
  c = Make(jump);
  // Zero attempts means no limit: seven scripted failures and the confirmation after them make
  // eight submissions.
  auto r = Send(retry::WithRetryOptions(rt::Context::Background(), {retry::Attempts(0)}));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(manager->Count(), 8);
}

// A failure in the updater comes before the attempts, so neither the nudge nor a submission may
// run.
TEST_F(TransactTest, ANeverRetriedNameFromTheUpdaterSendsNothing) {
  c = Make(jump);
  // Set after Make, which would otherwise overwrite it with the far future value.
  heads->timestampSeconds.Set(1);  // a nudge would be due: none may happen either
  auto r = Send(rt::Context::Background(), 0, [](const rt::Context&, eth::TransactOpts&) {
    return WrapRPCError(RevertNamed("ValidatorAlreadyCommitted"), "bind opts fee");
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(retry::IsRecoverable(r.error()));
  EXPECT_TRUE(r.error().Message().starts_with("update transaction options: bind opts fee")) << r.error().Message();
  EXPECT_EQ(manager->Count(), 0);
  // No header was read from the chain, which shows that the nudge did not start.
  EXPECT_EQ(chain->header.calls, 0);
  EXPECT_EQ(log.Count("Unrecoverable consensus revert during options update, not retrying"), 1u);

  // Any other updater failure comes back unmarked.
  auto other = Send(rt::Context::Background(), 0, [](const rt::Context&, eth::TransactOpts&) { return rt::New("x"); });
  ASSERT_FALSE(other);
  // Left recoverable, so a caller's own retry loop may try the whole send again.
  EXPECT_TRUE(retry::IsRecoverable(other.error()));
}

TEST_F(TransactTest, AFailedAuthorizationIsWrapped) {
  // A signer whose authorization fails, which ends the send at its first step.
  class NoKey final : public types::Signer {
   public:
    eth::Address Address() const override { return {}; }
    rt::Result<eth::TransactOpts> Authorization(const rt::Context&) const override { return rt::New("locked"); }
  } noKey;
  c = Make(jump);
  auto r = c->Transact(rt::Context::Background(), noKey, nullptr, false, send);
  ASSERT_FALSE(r);
  // The exact text shows that ErrTransact is not added here: TransactAttempts adds it, and the
  // send ends before that call.
  EXPECT_EQ(r.error().Message(), "get authorization: locked");
  EXPECT_EQ(manager->Count(), 0);
}

// The send runs on a second thread because the held confirmation blocks it until this thread
// advances the fake clock.
TEST_F(TransactTest, TheIncomingDeadlineIsThePriorityDeadlineAndBoundsTheSend) {
  auto clock = std::make_shared<rt::FakeClock>();
  c = Make(clock);
  manager->script = {Answer::Holds()};
  const rt::SteadyTime start = clock->Now();
  auto [ctx, cancel] = rt::WithClockDeadline(rt::Context::Background(), clock, start + 10s);
  const auto incoming = *ctx.Deadline();
  std::optional<rt::Result<std::pair<eth::Transaction, transact::Receipt>>> r;
  std::thread t([&] { r.emplace(c->Transact(ctx, signer, nullptr, true, send)); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  // Polls in real time, for at most 10 s, because the fake clock stands still until it is
  // advanced. Advancing before the submission would end the send too early to inspect its context.
  for (auto until = std::chrono::steady_clock::now() + 10s; manager->Count() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(manager->Count(), 1);
  const rt::Context submitted = manager->Submissions()[0].ctx;
  auto [priorityDeadline, hasDeadline] = transact::PriorityDeadlineFromContext(submitted);
  ASSERT_TRUE(hasDeadline);
  // A tolerance of 1 s, as the two deadlines are compared as times and need not be equal to the
  // tick.
  EXPECT_LT(std::chrono::abs(priorityDeadline - incoming), 1s);
  EXPECT_EQ(transact::PriorityClassFromContext(submitted), std::pair(transact::PriorityCritical, true));
  // Ten seconds reach the caller's deadline but not the 60 s limit, so the send can end here only
  // if the earlier deadline applies.
  clock->Advance(10s);
  t.join();
  cancel();
  ASSERT_FALSE(*r);
  EXPECT_TRUE(rt::Is(r->error(), rt::ErrDeadlineExceeded)) << r->error().Message();
  EXPECT_EQ(clock->Now() - start, 10s);
  // The expired deadline also stops the retries: no second submission follows.
  EXPECT_EQ(manager->Count(), 1);
  EXPECT_EQ(log.Count("Transaction failed: context deadline exceeded"), 1u);
  EXPECT_EQ(log.Find("Starting transaction with timeout").at(0).Get("critical"), "true");
}

// The client's own 60 s limit must not show up as a priority deadline, and a send that is not
// critical must carry no priority class.
TEST_F(TransactTest, ABackgroundSendCarriesNoClassAndNoDeadlineOfItsOwn) {
  c = Make(jump);
  ASSERT_TRUE(Send(rt::Context::Background()));
  const rt::Context submitted = manager->Submissions()[0].ctx;
  EXPECT_FALSE(transact::PriorityClassFromContext(submitted).second);
  EXPECT_FALSE(transact::PriorityDeadlineFromContext(submitted).second);
}

TEST(FinalizationNotAllowedTest, ReadsTheDecodedName) {
  EXPECT_TRUE(IsFinalizationNotAllowed(rt::Wrap("finalize", fakes::RevertNamed("FinalizationNotAllowed"))));
  EXPECT_FALSE(IsFinalizationNotAllowed(fakes::RevertNamed("NotConsensus")));
  // The right words in a plain error are not enough, since no chain reply is there to decode.
  EXPECT_FALSE(IsFinalizationNotAllowed(rt::New("FinalizationNotAllowed")));
  EXPECT_FALSE(IsFinalizationNotAllowed({}));
}

}  // namespace
}  // namespace tw::contracts
