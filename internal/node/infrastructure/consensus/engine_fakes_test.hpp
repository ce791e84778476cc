/*
 * Builds a consensus engine whose chain client, contracts, contract runner, store and event router
 * are in-memory fakes, so a test scripts what each role answers and reads back what the engine
 * asked. A test fills the public fields of the fakes, builds the engine through EngineTest, which
 * passes in those same objects, and then inspects their counters and records. Calls may come from
 * the engine's own threads, so records sit behind a mutex or in atomics, while many scripted
 * answers are read without a lock and have to be in place before the engine runs. Engine time
 * comes from a fake clock that the helpers at the end move once the code is waiting on it; the
 * polling in Eventually uses real time.
 */
#pragma once

// Fakes of the engine's roles and a fixture that builds an engine over them on a FakeClock.

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/consensus.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/platform/eth/rpc/types.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "test/support/support.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw::consensus::testing {

using namespace std::chrono_literals;
using tw::entities::HealthState;

// Polls cond about every millisecond for up to 10 real seconds, on the steady clock so that
// neither the fake clock nor a change of wall time affects it. cond runs many times on the calling
// thread, so it should be cheap, repeatable and take any lock it needs itself.
template <class F>
inline bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Makes an address that is easy to tell apart in a failure message: Addr(0xaa) is 0xaa in each
// byte.
inline eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// Chain client that answers one settable head. The head and the read count share a mutex, so a
// test can move the head with SetHead, or replace it with an error, while the engine is polling.
struct FakeClient : ZkSyncClient {
  std::mutex mu;
  rt::Result<uint64_t> head = uint64_t{100};  // set before the engine runs, or through SetHead
  rt::Result<uint64_t> BlockNumber(const rt::Context&) override {
    std::lock_guard lock(mu);
    // Counted before the answer is given, so a read answered with an error counts too.
    ++reads;
    return head;
  }
  void SetHead(rt::Result<uint64_t> h) {
    std::lock_guard lock(mu);
    head = std::move(h);
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }

 private:
  int reads = 0;
};

// Scripted contract client for all the engine's duties. The fields are answers to give or records
// of what was asked, grouped by the part of the engine that uses them. The mutex is not recursive,
// so the hooks that tests install are called without it held and may lock it or call helpers such
// as Sends.
struct FakeContracts : Contracts {
  std::mutex mu;
  contracts::Heads heads;
  // Returned without the lock, so set both before the engine runs. By default the finalized epoch,
  // 6, is one behind the current epoch, 7.
  rt::Result<eth::U256> epoch = eth::U256(7), finalized = eth::U256(6);
  // Answers of ValidatorNeedsPriming, in order; the last one repeats.
  std::deque<rt::Result<bool>> needs{true, false};
  // The answer to every ValidatorPrime call; `primes` counts the calls, including those answered
  // with an error.
  rt::Result<eth::Transaction> prime = eth::Transaction{};
  int primes = 0, needsCalls = 0;
  std::vector<eth::U256> needsEpochs;  // the epoch of every ValidatorNeedsPriming, in order
  std::function<void()> onNeeds;       // runs (unlocked) before each ValidatorNeedsPriming answers
  rt::Result<tw::entities::BanDetails> ban = tw::entities::BanDetails{};
  rt::Result<contracts::IIdlenessTimeouts> idleness = contracts::IIdlenessTimeouts{
      .Activate = 100, .Propose = 200, .Commit = 300, .Reveal = 400, .Accept = 500, .LeaderReveal = 40};
  rt::Result<std::vector<eth::Address>> validators = std::vector<eth::Address>{};
  rt::Result<eth::U256> hanging = eth::U256(3);
  // Fails by default: a test that wants idleness processing to succeed has to put a transaction
  // here. The call is counted either way.
  rt::Result<eth::Transaction> processIdleness = rt::Error(rt::New("reverted"));
  std::atomic<int> processIdlenessCalls{0};

  contracts::Heads& HeadValues() override { return heads; }
  rt::Result<eth::U256> GetCurrentEpoch(const rt::Context&) override { return epoch; }
  rt::Result<eth::U256> GetCurrentFinalizedEpoch(const rt::Context&) override { return finalized; }
  rt::Result<bool> ValidatorNeedsPriming(const rt::Context&, const eth::Address&, const eth::U256& asked) override {
    // Runs before the lock is taken, so the hook can change `needs` for this very call or block
    // without holding up the other methods.
    if (onNeeds) onNeeds();
    std::lock_guard lock(mu);
    ++needsCalls;
    needsEpochs.push_back(asked);
    auto r = needs.front();
    // The last answer is never removed, which keeps front() valid as long as the script starts
    // non-empty. With the default {true, false} the first call answers true and leaves {false}, so
    // the second and all later calls answer false.
    if (needs.size() > 1) needs.pop_front();
    return r;
  }
  rt::Result<eth::Transaction> ValidatorPrime(const rt::Context&, const types::Signer&, const eth::Address&) override {
    std::lock_guard lock(mu);
    ++primes;
    return prime;
  }
  rt::Result<tw::entities::BanDetails> GetBanDetails(const rt::Context&, const eth::Address&) override { return ban; }
  rt::Result<contracts::IIdlenessTimeouts> GetIdleness(const rt::Context&) override { return idleness; }
  rt::Result<std::vector<eth::Address>> GetActiveValidators(const rt::Context&) override { return validators; }
  rt::Result<eth::U256> GetHangingTransactionMultiple(const rt::Context&) override { return hanging; }
  rt::Result<eth::Transaction> ProcessIdleness(const rt::Context&, const types::Signer&, const TxID&) override {
    ++processIdlenessCalls;
    return processIdleness;
  }
  // ---- state sync ----
  // The batch producer: by default it reads targets until their queue ends and sends nothing.
  std::function<rt::Error(const rt::Context&, uint64_t, rt::Chan<contracts::SyncTarget>, rt::Chan<contracts::SyncBatch>)>
      filter;
  std::map<TxID, uint64_t> acceptance;              // FindAcceptanceBlock; absent: not found
  std::map<TxID, contracts::TransactionData> allDataByID;  // GetAllData; absent: a failed read
  rt::Result<eth::U256> genesis = eth::U256(0);
  std::atomic<int> filterCalls{0}, genesisCalls{0}, resets{0};
  std::vector<uint64_t> filterStarts;
  // Empty until the engine pushes a value through UpdateTimeouts, so a test can tell "not updated"
  // from an update; epochDuration works the same way.
  std::optional<contracts::IIdlenessTimeouts> timeouts;
  std::optional<eth::U256> epochDuration;
  rt::Error FilterTransactionSync(const rt::Context& ctx, uint64_t start, rt::Chan<contracts::SyncTarget> targets,
                                  rt::Chan<contracts::SyncBatch> batches,
                                  std::shared_ptr<contracts::TransactionLatestPreloader>) override {
    ++filterCalls;
    {
      std::lock_guard lock(mu);
      // Recorded in a scope of its own: the lock has to be released before the filter or the drain
      // loop below, which can block for as long as the targets queue stays open.
      filterStarts.push_back(start);
    }
    if (filter) return filter(ctx, start, targets, batches);
    for (;;) {
      auto t = targets.Recv(ctx);
      // A closed queue is the normal end and gives success; another receive error, such as that of
      // an ended context, goes back to the caller. Targets that do arrive are dropped.
      if (!t) return rt::Is(t.error(), rt::ErrClosed) ? rt::Error{} : t.error();
    }
  }
  rt::Result<uint64_t> FindAcceptanceBlock(const rt::Context&, const TxID& id) override {
    std::lock_guard lock(mu);
    auto it = acceptance.find(id);
    // The error names the id, so a test that forgot to fill `acceptance` can see which transaction
    // was looked up.
    if (it == acceptance.end()) return rt::New("no TransactionAccepted event found for txID " + eth::HexEncode(id.bytes));
    return it->second;
  }
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context&, const TxID& id, std::optional<uint64_t>,
                                                    const std::vector<TxStatus>&) override {
    std::lock_guard lock(mu);
    auto it = allDataByID.find(id);
    if (it == allDataByID.end()) return rt::New("read failed");
    return it->second;
  }
  rt::Result<eth::U256> Genesis(const rt::Context&) override {
    ++genesisCalls;
    return genesis;
  }
  void UpdateTimeouts(const contracts::IIdlenessTimeouts& t) override {
    std::lock_guard lock(mu);
    timeouts = t;
  }
  void UpdateEpochDuration(const eth::U256& d) override {
    std::lock_guard lock(mu);
    epochDuration = d;
  }
  void ResetActiveValidators() override { ++resets; }

  // ---- duties ----
  // Reads answer `dataAnswers` first, in order, then `data`.
  contracts::TransactionData data;
  std::deque<rt::Result<contracts::TransactionData>> dataAnswers;
  // Filled just for reads answered from `dataAnswers` or `data`; when `allData` is set it answers
  // first and nothing is recorded here.
  std::vector<std::vector<TxStatus>> dataAsked;  // the statuses of every read
  // WaitUntilCan… answers by step ("Activate", "Propose", "Commit", "AppealCommit", "RevealLeader",
  // "Reveal", "AppealReveal"); absent: success. Every call is recorded.
  std::map<std::string, rt::Error> gates;
  // One-off results for a step, used up before `gates` is consulted. With gateAnswers["Commit"] =
  // {err} and no entry in `gates`, the first wait for Commit fails and later ones succeed. An
  // empty error in the queue is a scripted success.
  std::map<std::string, std::deque<rt::Error>> gateAnswers;  // answered before `gates`, in order
  std::vector<std::string> gateCalls;
  rt::Result<bool> canActivate = true;
  // Unset functions answer the zero address. They are called without the lock.
  std::function<rt::Result<eth::Address>(uint64_t slot)> nextActivator, nextLeader;
  std::function<rt::Result<std::vector<eth::Address>>(uint64_t slot, int64_t n)> nextValidators;
  // The count asked for in each next-validators read, in call order, recorded before the answer is
  // worked out.
  std::vector<int64_t> nextValidatorsAsked;
  // The consumed validators the last next-leader or next-validators read was given.
  std::vector<eth::Address> consumedGiven;
  rt::Result<std::vector<eth::Address>> consumed = std::vector<eth::Address>{};
  rt::Result<eth::Hash> recipientSeed = eth::Hash{};
  // Step sends: answers by step in order ("Activate", "Propose", "Commit", "RevealLeader",
  // "Reveal", "LeaderIdleness"; exhausted: success); every attempt is recorded.
  struct Send {
    // The step name is the key into `sendErrors` and the filter of Sends, so it must match the
    // literal used by the sending method. Fields that a step does not use keep their defaults;
    // index -1 marks a step that carries no validator index.
    std::string step;
    eth::Hash hash{};
    int64_t index = -1;
    eth::Bytes proof, eq;
    eth::U256 salt = 0;
    uint8_t code = 0;
    bool ok = false;
  };
  // Each attempt takes one entry from its step's queue. An empty error in the queue is a success,
  // so {rt::Error{}, err} lets the first send through and fails the second.
  std::map<std::string, std::deque<rt::Error>> sendErrors;
  std::vector<Send> sends;
  // Called (outside the lock) on every send attempt before it is answered.
  std::function<void(const Send&)> onSend;

  // Returns copies taken under the lock, so a test can examine the attempts of one step while the
  // engine goes on sending. Failed attempts are included, with ok false.
  std::vector<Send> Sends(std::string_view step) {
    std::lock_guard lock(mu);
    std::vector<Send> out;
    for (const auto& x : sends) {
      if (x.step == step) out.push_back(x);
    }
    return out;
  }
  // Shared end of the step sends: calls the hook, takes the step's next scripted error, if there
  // is one, records the attempt, and then answers. The order matters, as a failed attempt has to
  // be in `sends` before its error is returned.
  rt::Result<eth::Transaction> Record(Send x) {
    // The hook sees the attempt before its outcome is decided, so ok is still false here. It may
    // block to hold a send in flight, or add to `sendErrors` under the lock to decide this very
    // attempt.
    if (onSend) onSend(x);
    std::lock_guard lock(mu);
    rt::Error err;
    if (auto it = sendErrors.find(x.step); it != sendErrors.end() && !it->second.empty()) {
      err = it->second.front();
      it->second.pop_front();
    }
    x.ok = !err;
    sends.push_back(x);
    if (err) return err;
    eth::Transaction tx;
    // Numbers the transaction by the attempts recorded so far, over all steps and including
    // failures: after one failed Propose, the retry that succeeds gets nonce 2.
    tx.nonce = sends.size();
    return tx;
  }
  // Common body of the WaitUntilCan… duty waits. It records the step and answers at once, without
  // waiting for anything; a queued answer wins over the standing one in `gates`, which stays in
  // force for each later call.
  rt::Error Gate(const std::string& step) {
    std::lock_guard lock(mu);
    gateCalls.push_back(step);
    if (auto q = gateAnswers.find(step); q != gateAnswers.end() && !q->second.empty()) {
      auto err = q->second.front();
      q->second.pop_front();
      return err;
    }
    auto it = gates.find(step);
    return it == gates.end() ? rt::Error{} : it->second;
  }

  // When set, answers every read in place of `dataAnswers` and `data`.
  std::function<rt::Result<contracts::TransactionData>(const TxID&, std::optional<uint64_t>,
                                                       const std::vector<TxStatus>&)>
      allData;
  rt::Result<contracts::TransactionData> GetAllDataWithWorkaround(const rt::Context&, const types::Signer&,
                                                                  const TxID& id, std::optional<uint64_t> block,
                                                                  const std::vector<TxStatus>& st) override {
    // Called before the lock is taken, so the function may block or use the fake's other methods.
    // It replaces the whole read, including the block number filled in below.
    if (allData) return allData(id, block, st);
    std::lock_guard lock(mu);
    dataAsked.push_back(st);
    // `data` is the standing answer and is copied, so filling in the block number below leaves the
    // script unchanged for the next read.
    rt::Result<contracts::TransactionData> r = data;
    if (!dataAnswers.empty()) {
      r = dataAnswers.front();
      dataAnswers.pop_front();
    }
    // An answer scripted without a block number takes the block the caller asked for, as if it had
    // been read there; one with its own number keeps it, which lets a test answer from a different
    // block.
    if (r && !r->BlockNumber) r->BlockNumber = block;
    return r;
  }
  rt::Result<eth::Address> GetNextActivatorWithWorkaround(const rt::Context&, const types::Signer&, const eth::Hash&,
                                                          uint64_t slot, const eth::U256&, const eth::U256&) override {
    return nextActivator ? nextActivator(slot) : rt::Result<eth::Address>(eth::Address{});
  }
  rt::Result<eth::Address> GetNextLeaderWithWorkaround(const rt::Context&, const types::Signer&, const eth::Hash&,
                                                       uint64_t slot, const eth::U256&,
                                                       const std::vector<eth::Address>& given, const eth::U256&) override {
    {
      std::lock_guard lock(mu);
      // Saved in a short scope so that `nextLeader` then runs unlocked. The list is overwritten by
      // each leader or validators read, so it shows just the latest.
      consumedGiven = given;
    }
    return nextLeader ? nextLeader(slot) : rt::Result<eth::Address>(eth::Address{});
  }
  rt::Result<std::vector<eth::Address>> GetNextValidatorsWithWorkaround(const rt::Context&, const types::Signer&,
                                                                        const eth::Hash&, uint64_t slot,
                                                                        const eth::U256&, int64_t n,
                                                                        const std::vector<eth::Address>& given,
                                                                        const eth::U256&) override {
    {
      std::lock_guard lock(mu);
      nextValidatorsAsked.push_back(n);
      consumedGiven = given;
    }
    return nextValidators ? nextValidators(slot, n) : rt::Result<std::vector<eth::Address>>(std::vector<eth::Address>{});
  }
  rt::Result<TxStatus> WaitUntilAnyStatusWithWorkaround(const rt::Context&, const types::Signer&, const TxID&,
                                                        const std::vector<TxStatus>& st) override {
    // Answers as if the first status asked for had already been reached. A test that depends on
    // the result should mind the order of the list; an empty list gives Pending.
    return st.empty() ? TxStatus::Pending : st.front();
  }
  rt::Result<bool> CanActivate(const rt::Context&, const TxID&, const eth::Address&) override { return canActivate; }
  rt::Error WaitUntilCanActivate(const rt::Context&, const types::Signer&, const TxID&, const eth::Address&) override {
    return Gate("Activate");
  }
  rt::Error WaitUntilCanPropose(const rt::Context&, const types::Signer&, const TxID&) override { return Gate("Propose"); }
  rt::Error WaitUntilCanCommit(const rt::Context&, const types::Signer&, const TxID&) override { return Gate("Commit"); }
  rt::Error WaitUntilCanAppealCommit(const rt::Context&, const types::Signer&, const TxID&) override {
    return Gate("AppealCommit");
  }
  rt::Error WaitUntilCanRevealLeader(const rt::Context&, const types::Signer&, const TxID&) override {
    return Gate("RevealLeader");
  }
  rt::Error WaitUntilCanReveal(const rt::Context&, const types::Signer&, const TxID&) override { return Gate("Reveal"); }
  rt::Error WaitUntilCanAppealReveal(const rt::Context&, const types::Signer&, const TxID&) override {
    return Gate("AppealReveal");
  }
  rt::Result<eth::Transaction> ActivateTransaction(const rt::Context&, const types::Signer&, const TxID&,
                                                   const eth::Bytes& proof) override {
    return Record({.step = "Activate", .proof = proof});
  }
  rt::Result<eth::Transaction> ProposeReceipt(const rt::Context&, const types::Signer&, const TxID&, const eth::Hash& h,
                                              const eth::U256&, const eth::Bytes& eq, const eth::Bytes& proof) override {
    return Record({.step = "Propose", .hash = h, .proof = proof, .eq = eq});
  }
  rt::Result<eth::Transaction> CommitVote(const rt::Context&, const types::Signer&, const TxID&, const eth::Hash& h,
                                          int64_t index) override {
    return Record({.step = "Commit", .hash = h, .index = index});
  }
  rt::Result<eth::Transaction> LeaderRevealVote(const rt::Context&, const types::Signer&, const TxID&,
                                                const eth::U256& salt, const eth::Hash& h, const eth::Hash&,
                                                const eth::Hash&, uint8_t code,
                                                const std::vector<contracts::IMessagesSubmittedMessage>&) override {
    return Record({.step = "RevealLeader", .hash = h, .salt = salt, .code = code});
  }
  rt::Result<eth::Transaction> RevealVote(const rt::Context&, const types::Signer&, const TxID&, const eth::Hash& h,
                                          uint8_t type, const eth::Hash&, const eth::U256& nonce,
                                          int64_t index) override {
    // Reveal reuses the fields of the leader's reveal: the vote's nonce is found in `salt` and the
    // vote type in `code`.
    return Record({.step = "Reveal", .hash = h, .index = index, .salt = nonce, .code = type});
  }
  rt::Result<eth::Transaction> LeaderIdleness(const rt::Context&, const types::Signer&, const TxID&) override {
    return Record({.step = "LeaderIdleness"});
  }
  rt::Result<std::vector<eth::Address>> GetConsumedValidators(const rt::Context&, const TxID&) override {
    return consumed;
  }
  rt::Result<eth::Hash> RecipientRandomSeed(const rt::Context&, const eth::Address&) override { return recipientSeed; }

  // ---- finalization and epochs ----
  // Each answer is scripted; a function, when set, answers in place of the value and may
  // count, block on the context or record what it was asked.
  rt::Error canFinalize;
  // Receives the caller's context, so a test can hold the wait open until that context ends. When
  // set, `canFinalize` is ignored.
  std::function<rt::Error(const rt::Context&, const TxID&)> canFinalizeFn;
  // While this is empty, `finalizeTx` answers. Once it is filled its last entry stays for good, so
  // {err, tx} fails once and then succeeds on every later call.
  std::deque<rt::Result<eth::Transaction>> finalizeAnswers;  // in order; the last one repeats
  rt::Result<eth::Transaction> finalizeTx = eth::Transaction{};
  std::atomic<int> canFinalizeCalls{0}, finalizeCalls{0};
  // An id that is absent here still gets an answer: default data with recipient Addr(0x11). Put an
  // error under the id to make its read fail.
  std::map<TxID, rt::Result<contracts::ConsensusDataTransactionData>> consensusData;
  // An id that is absent here is reported as Committing, whatever timestamp is asked for.
  std::map<TxID, rt::Result<TxStatus>> statusAt;
  rt::Result<Duration> epochLength = Duration(std::chrono::hours(1));
  rt::Result<Duration> epochZeroDuration = Duration(std::chrono::minutes(10));
  rt::Result<Duration> epochExtra = Duration::zero();
  // Far ahead of the fake clock unless a test says otherwise.
  std::function<rt::Result<rt::WallTime>(const eth::U256&)> epochStart = [](const eth::U256&) {
    return rt::Result<rt::WallTime>(rt::WallTime{std::chrono::seconds(4'000'000'000)});
  };
  std::atomic<int> epochDurationCalls{0}, epochZeroCalls{0};
  // Answered without the lock, like the duration values above, so set it before the engine runs.
  rt::Result<bool> canAdvance = true;
  std::atomic<int> canAdvanceCalls{0};
  std::function<rt::Result<eth::Transaction>(const rt::Context&)> epochAdvance = [](const rt::Context&) {
    return rt::Result<eth::Transaction>(eth::Transaction{});
  };
  std::atomic<int> epochAdvanceCalls{0};
  // Unfinished lists answered in order; the last one repeats.
  std::deque<rt::Result<std::vector<TxID>>> unfinished{std::vector<TxID>{}};
  std::atomic<int> unfinishedCalls{0};
  rt::Result<bool> tribunals = false;
  // By default each transaction is at the head of its recipient's finalized queue, so this check
  // holds nothing back. Only the transaction id reaches the function, not the recipient.
  std::function<rt::Result<bool>(const TxID&)> atHead = [](const TxID&) { return rt::Result<bool>(true); };
  std::atomic<int> atHeadCalls{0};
  // Ids in the order FinalizeTransaction answered them, including calls answered with an error.
  std::vector<TxID> finalizedFor;

  rt::Error WaitUntilCanFinalize(const rt::Context& ctx, const types::Signer&, const TxID& id,
                                 const eth::Address&) override {
    // Counted before the hook runs, so a test can see that a wait has begun while the hook is
    // still blocking.
    ++canFinalizeCalls;
    if (canFinalizeFn) return canFinalizeFn(ctx, id);
    return canFinalize;
  }
  // The contract client's own send loop: failed attempts it retries under the context's retry
  // options before it answers, as the client does.
  std::atomic<int> finalizeClientFailures{0};
  rt::Result<eth::Transaction> FinalizeTransaction(const rt::Context& ctx, const types::Signer&, const TxID& id) override {
    // Works on a local copy, so each FinalizeTransaction call goes through the same number of
    // failures. The loop runs before the lock is taken, as it sleeps between tries.
    if (int failures = finalizeClientFailures.load(); failures > 0) {
      // One try more than there are failures, so the last one succeeds. With 2 failures there are
      // 3 attempts: the counter is 2, then 1, and both fail; at 0 the third returns no error. The
      // 1 ms delays without jitter keep this short.
      auto own = retry::WithRetryOptions(ctx, {retry::Attempts(static_cast<unsigned>(failures) + 1),
                                               retry::Delay(std::chrono::milliseconds(1)),
                                               retry::MaxDelay(std::chrono::milliseconds(1)),
                                               retry::MaxJitter(Duration::zero())});
      (void)retry::Do(own, [&] { return failures-- > 0 ? rt::New("nonce too low") : rt::Error{}; });
    }
    std::lock_guard lock(mu);
    // Counts calls from the engine, not the inner retries above: a call with 2 client failures
    // still adds one.
    ++finalizeCalls;
    finalizedFor.push_back(id);
    if (finalizeAnswers.empty()) return finalizeTx;
    auto r = finalizeAnswers.front();
    if (finalizeAnswers.size() > 1) finalizeAnswers.pop_front();
    return r;
  }
  rt::Result<contracts::ConsensusDataTransactionData> GetData(const rt::Context&, const TxID& id,
                                                              const std::vector<TxStatus>&) override {
    std::lock_guard lock(mu);
    auto it = consensusData.find(id);
    if (it == consensusData.end()) {
      contracts::ConsensusDataTransactionData d;
      d.Recipient = Addr(0x11);
      return d;
    }
    return it->second;
  }
  rt::Result<TxStatus> GetTransactionStatusWithTimestamp(const rt::Context&, const TxID& id, const eth::U256&) override {
    std::lock_guard lock(mu);
    auto it = statusAt.find(id);
    return it == statusAt.end() ? rt::Result<TxStatus>(TxStatus::Committing) : it->second;
  }
  rt::Result<Duration> GetEpochDuration(const rt::Context&) override {
    ++epochDurationCalls;
    return epochLength;
  }
  rt::Result<Duration> GetEpochZeroMinDuration(const rt::Context&) override {
    ++epochZeroCalls;
    return epochZeroDuration;
  }
  rt::Result<Duration> GetEpochExtraDuration(const rt::Context&) override { return epochExtra; }
  rt::Result<rt::WallTime> GetEpochStartTime(const rt::Context&, const eth::U256& e) override {
    return epochStart(e);
  }
  rt::Result<bool> CanAdvance(const rt::Context&) override {
    ++canAdvanceCalls;
    return canAdvance;
  }
  rt::Result<eth::Transaction> EpochAdvance(const rt::Context& ctx, const types::Signer&) override {
    ++epochAdvanceCalls;
    // Runs unlocked with the caller's context, so a scripted advance may block until that context
    // is cancelled.
    return epochAdvance(ctx);
  }
  rt::Result<std::vector<TxID>> GetUnfinishedTransactions(const rt::Context&, const eth::U256&) override {
    std::lock_guard lock(mu);
    ++unfinishedCalls;
    auto r = unfinished.front();
    if (unfinished.size() > 1) unfinished.pop_front();
    return r;
  }
  rt::Result<bool> GetHasPendingTribunals(const rt::Context&, const eth::U256&) override { return tribunals; }
  rt::Result<bool> IsAtFinalizedQueueHead(const rt::Context&, const eth::Address&, const TxID& id) override {
    ++atHeadCalls;
    return atHead(id);
  }
};

// Contract runner that records the permits it is given and answers runs from a script. `run` is
// called without the lock, so several runs can overlap if a test makes them block.
struct FakeZelkor : Zelkor {
  std::mutex mu;
  std::vector<int> calls;
  rt::Error fail;
  rt::Error SetPermits(const rt::Context&, int n) override {
    std::lock_guard lock(mu);
    // Recorded before `fail` is returned, so a rejected permit count also shows up in `calls`.
    calls.push_back(n);
    return fail;
  }
  // ---- state sync ----
  // The run; by default a successful one that writes nothing.
  std::function<zelkor::RunOutcome(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&)> run;
  // Starts as a signal that is already closed. A test can swap in an open signal, or none at all,
  // but has to hold `mu` if the engine is running, since Healthy reads it under that lock.
  std::optional<zelkorglue::HealthSignal> health = Healthy_();
  std::atomic<int> runs{0};
  static zelkorglue::HealthSignal Healthy_() {
    zelkorglue::HealthSignal s;
    s.Close();
    return s;
  }
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    ++runs;
    if (run) return run(ctx, w, tx);
    return {};
  }
  std::optional<zelkorglue::HealthSignal> Healthy() override {
    std::lock_guard lock(mu);
    return health;
  }
  std::shared_ptr<contracts::TransactionLatestPreloader> GetTransactionLatestPreloader() override { return nullptr; }

  // ---- duties ----

  // ---- finalization and epochs ----
};

// Store that remembers nothing except the sync mark. The mutex, the marks and the read count are
// mutable because SyncedBlockNumber is const yet uses up scripted answers.
struct FakeStore : SyncMarkStore {
  mutable std::mutex mu;
  // Marks answered in order; the last one repeats. An error is an unreadable mark.
  mutable std::deque<rt::Result<uint64_t>> marks{uint64_t{0}};
  mutable std::atomic<int> reads{0};
  rt::Result<uint64_t> SyncedBlockNumber() const override {
    ++reads;
    std::lock_guard lock(mu);
    auto r = marks.front();
    // Keeps the last mark, so the queue must start non-empty. With {error, 5} the first read fails
    // and all later ones answer 5, until a mark is saved.
    if (marks.size() > 1) marks.pop_front();
    return r;
  }
  // ---- state sync ----
  // Keeps nothing: writes go to a discarding writer, a saved mark becomes the one answered.
  struct NopBuilder : events::BlockBuilder {
    rt::Error Commit() override { return {}; }
    rt::Error TxAccepted(const eth::Address&, const dbcommon::TxUID&, const std::vector<events::RawEvent>&) override {
      return {};
    }
    rt::Error TxFinalized(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
    rt::Error TxUnaccepted(const eth::Address&, const dbcommon::TxUID&) override { return {}; }
  };
  rt::Error WithWriter(const std::function<rt::Error(dbcommon::Writer&)>& fn) override {
    dbcommon::NopWriter w;
    // The writer lives on this stack frame, so fn must not keep a reference to it. The error from
    // fn is the result; there is nothing to commit or roll back.
    return fn(w);
  }
  std::vector<uint64_t> savedMarks;  // every mark saved, in order
  rt::Error SaveSyncMark(dbcommon::Writer&, uint64_t block) override {
    std::lock_guard lock(mu);
    // Replaces the whole script, not just its front: with {5, 9} still queued, saving 12 makes the
    // next read and those after it answer 12.
    marks = {block};
    savedMarks.push_back(block);
    return {};
  }
  std::shared_ptr<events::BlockBuilder> NewBlockBuilder(uint64_t, dbcommon::Writer&) override {
    return std::make_shared<NopBuilder>();
  }
  rt::Error SaveExecTrace(dbcommon::Writer&, const dbcommon::TxUID&, trace::VMResult&) override { return {}; }
  rt::Error MarkTraceOwed(dbcommon::Writer&, const dbcommon::TxUID&, uint64_t) override { return {}; }
  rt::Error ClearTraceOwed(dbcommon::Writer&, const dbcommon::TxUID&) override { return {}; }
  rt::Result<std::vector<trace::OwedTrace>> OwedTraces() const override { return std::vector<trace::OwedTrace>{}; }
  // No transaction ever counts as applied, not even one handled earlier in the same test, as the
  // builder above discards what it is told.
  rt::Result<bool> TxApplied(const dbcommon::TxUID&) const override { return false; }

  // ---- duties ----

  // ---- finalization and epochs ----
};

// Event router that starts nothing. It notes the start block and reports it as the block being
// processed, 0 before the first KickOff; both the count and the block are updated even when `fail`
// is returned.
struct FakeRouter : EventRouter {
  std::atomic<int> kicks{0};
  rt::Error fail;
  uint64_t from = 0;
  rt::Error KickOff(const rt::Context&, uint64_t startBlock) override {
    ++kicks;
    from = startBlock;
    return fail;
  }
  uint64_t ProcessingBlockNumber() const override { return from; }
};

// Signer with a fixed address, 0xee in each byte, which differs from the fixture's wallet, 0xaa.
// An engine that mixes up the two addresses therefore shows in a test.
struct FakeSigner : types::Signer {
  eth::Address Address() const override { return Addr(0xee); }
  rt::Result<eth::TransactOpts> Authorization(const rt::Context&) const override { return eth::TransactOpts{}; }
};

// Signs a message as its own bytes padded to 65.
struct FakeMessageSigner : MessageSigner {
  mutable std::atomic<int> calls{0};
  rt::Result<eth::Bytes> SignMessage(const rt::Context&, std::span<const uint8_t> m) const override {
    ++calls;
    eth::Bytes b(m.begin(), m.end());
    // Gives the same signature for the same message, so a test can compute the expected proof. A
    // 32-byte message gets 33 bytes of 0x1b after it; one longer than 65 bytes is cut to its first
    // 65.
    b.resize(65, 0x1b);
    return b;
  }
};

// What a test may vary when it builds an engine. Only the mode "validator" is given a signer; any
// other mode gets a null one.
struct Options {
  std::string mode = "validator";
  bool upgrade = false;
  Duration buffer{};
  int permits = 8, syncPermits = 2;
  // Null means the fixture's own fake clock. When a test passes another clock, moving `clock_` has
  // no effect on that engine.
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<const MessageSigner> messageSigner;  // the proposal's VRF proof
};

// Every watcher of the engine has subscribed (validating may start).
inline void FireWatchers(const Consensus& c) {
  // Relies on the Watcher values running from 0 to kWatcherCount - 1 without gaps, so a newly
  // added watcher is fired here too.
  for (size_t i = 0; i < kWatcherCount; ++i) c.WatcherReady(static_cast<Watcher>(i)).Fire();
}

// A hash with every byte b.
inline eth::Hash Fill(uint8_t b) {
  eth::Hash h;
  h.bytes.fill(b);
  return h;
}

// The chain log of an event in this block.
inline bind::RawLog At(uint64_t block) {
  bind::RawLog raw;
  raw.blockNumber = block;
  return raw;
}

// Header with just a number and a time set, enough to publish as a new head.
inline ethrpc::Header Head(uint64_t number, uint64_t time = 0) {
  ethrpc::Header h;
  h.number = number;
  h.time = time;
  return h;
}

// Fixture that owns one set of fakes and builds engines over them. GoogleTest makes a new fixture
// for each test, so scripts and counters do not carry over between tests.
class EngineTest : public ::testing::Test {
 public:
  // Returns the result as it is, so a test can check that construction fails. Building twice in
  // one test gives two engines that share the fakes, broker and stop signal, but each has its own
  // transaction table and signer.
  rt::Result<std::shared_ptr<Consensus>> Build(Options o = {}) {
    return NewConsensus(ctx_, log_.CtxLogger(), client_, contracts_, wallet_,
                        o.mode == "validator" ? std::make_shared<FakeSigner>() : nullptr, zelkor_, store_,
                        std::make_shared<TransactionTable>(), broker_, o.mode, o.upgrade, stop_, router_, o.permits,
                        o.syncPermits, o.buffer,
                        ConsensusSettings{.clock = o.clock ? o.clock : clock_, .duties = {.messageSigner = o.messageSigner}});
  }
  // Shortcut for tests in which construction is expected to succeed; use Build to examine an
  // error.
  std::shared_ptr<Consensus> Engine(Options o = {}) {
    auto c = Build(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }

  // Members are initialized in the order they are declared, and the broker is created from the
  // context and the logger, so those two have to stay above it.
  rt::Context ctx_ = rt::Context::Background();
  testsupport::CaptureLogger log_;
  std::shared_ptr<pubsub::Broker> broker_ = pubsub::NewBroker(ctx_, log_.Logger());
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeContracts> contracts_ = std::make_shared<FakeContracts>();
  std::shared_ptr<FakeZelkor> zelkor_ = std::make_shared<FakeZelkor>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  eth::Address wallet_ = Addr(0xaa);
  rt::Signal stop_;
};

// ---- finalization and epochs ----
// An id whose last byte is `last` (its low 64 bits, the stagger's seed, are `last`).
inline TxID TestTxID(uint8_t last) {
  TxID id;
  id.bytes[31] = last;
  return id;
}
// A list of n validators in which `wallet` is at `position` once shuffled with `seed`.
inline std::vector<eth::Address> ListWith(const eth::Address& wallet, size_t position, size_t n, uint64_t seed) {
  // The shuffle is run on distinct marker addresses to learn where each index ends up. `position`
  // must be below n. Markers start at 0x30, so with wallet Addr(0xaa) keep n at 122 or less, or a
  // marker equals the wallet.
  std::vector<eth::Address> markers;
  for (size_t i = 0; i < n; ++i) markers.push_back(Addr(static_cast<uint8_t>(0x30 + i)));
  auto shuffled = markers;
  ShuffleValidators(shuffled, seed);
  auto list = markers;
  for (size_t i = 0; i < n; ++i) {
    // The marker that landed at `position` came from index i, so the wallet goes there. If three
    // markers shuffle to {0x32, 0x30, 0x31} and position is 0, the match is at index 2; the list
    // is {0x30, 0x31, wallet}, and the same seed brings the wallet to the front.
    if (markers[i] == shuffled[position]) list[i] = wallet;
  }
  return list;
}
// Waits until the code under test holds at least n waits on the clock, every one still ahead.
inline bool AwaitClockWait(const rt::FakeClock& clock, size_t n = 1) {
  return Eventually([&] {
    auto next = clock.NextWaiter();
    // A wait whose time has already come belongs to a thread that is about to wake, not one that
    // is settled, so the earliest wait must lie strictly after the present time.
    return clock.Waiters() >= n && next && *next > clock.Now();
  });
}
// Moves the clock from one wake-up time of the code under test to the next until cond holds,
// each time once it holds n waits: no step is lost to a wait not armed yet, however loaded
// the machine. n counts the long waits (deadlines) that stay armed meanwhile.
inline bool StepClockUntil(rt::FakeClock& clock, const std::function<bool()>& cond, size_t n = 1,
                           int maxSteps = 5000) {
  auto waiting = [&] {
    auto next = clock.NextWaiter();
    return clock.Waiters() >= n && next && *next > clock.Now();
  };
  for (int i = 0; i < maxSteps; ++i) {
    // Each step gets up to 10 real seconds for the code to finish or to arm its waits again. If
    // neither happens, the result is false: n may be larger than the number of waits the code
    // really holds.
    if (!Eventually([&] { return cond() || waiting(); })) return false;
    // Checked before the clock moves, so time stops at the step that made cond true and later
    // timers are not fired.
    if (cond()) return true;
    // Jumps exactly to the earliest wake-up. With waits at 5 s and 60 s and n = 2, the clock goes
    // to 5 s, and moves again only when two waits are armed once more, the 60 s deadline being one
    // of them.
    clock.Advance(*clock.NextWaiter() - clock.Now());
  }
  // Reached after maxSteps advances; the last of them may have been the one that made cond true.
  return cond();
}

}  // namespace tw::consensus::testing
