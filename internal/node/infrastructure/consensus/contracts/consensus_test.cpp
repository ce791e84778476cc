// The protocol steps over the generated wallet and consensus-main bindings: what is signed, the
// pre-checks before every submission, the sentinels and the failure texts.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/node/infrastructure/transact/tracked_tx.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::contracts {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Answer = fakes::ScriptedManager::Answer;

// The chain as the generated bindings' transaction half sees it: sends are recorded (or fail).
class RecordingBackend final : public bind::ChainBackend {
 public:
  // The read, gas and log calls of this backend fail with ErrNotScripted, so the binding gets
  // nothing from here except the ability to send. The gas estimate, header and tip that a step
  // needs come from the FakeChain set up in SetUp instead.
  rt::Result<eth::Bytes> CallContract(const rt::Context&, const bind::CallMsg&, std::optional<uint64_t>) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<eth::Bytes> CodeAt(const rt::Context&, const eth::Address&, std::optional<uint64_t>) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<bind::Header> HeaderByNumber(const rt::Context&, std::optional<uint64_t>) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<eth::Bytes> PendingCodeAt(const rt::Context&, const eth::Address&) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address&) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<eth::U256> SuggestGasPrice(const rt::Context&) override { return rt::Error(fakes::ErrNotScripted); }
  rt::Result<eth::U256> SuggestGasTipCap(const rt::Context&) override { return rt::Error(fakes::ErrNotScripted); }
  rt::Result<uint64_t> EstimateGas(const rt::Context&, const bind::CallMsg&) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  // A set sendError returns before the transaction is recorded, so Sent() lists just the sends
  // that were accepted. The empty rt::Error at the end means success.
  rt::Error SendTransaction(const rt::Context&, const bind::SignedTx& tx) override {
    std::lock_guard lock(mu);
    if (sendError) return sendError;
    sent.push_back(tx.tx);
    return {};
  }
  rt::Result<std::vector<bind::RawLog>> FilterLogs(const rt::Context&, const bind::FilterQuery&) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  rt::Result<std::shared_ptr<bind::Subscription>> SubscribeFilterLogs(const rt::Context&, const bind::FilterQuery&,
                                                                      rt::Chan<bind::RawLog>) override {
    return rt::Error(fakes::ErrNotScripted);
  }
  // Hands out a copy made under the lock, so a test can keep an earlier list and compare it while
  // later steps go on sending.
  std::vector<bind::DynamicFeeTx> Sent() const {
    std::lock_guard lock(mu);
    return sent;
  }

  // Mutable because the const Sent() has to lock it.
  mutable std::mutex mu;
  std::vector<bind::DynamicFeeTx> sent;
  // Empty means that sends succeed. Tests assign it directly, without the lock, so set it before a
  // step runs.
  rt::Error sendError;
};

// The numbers 20 and 21 stay clear of 1 to 8, which SetUp hands to the contracts in the manager's
// book. The destination check relies on the wallet and the consensus main having different
// addresses.
const eth::Address kWallet = fakes::KeyAddress(20);
const eth::Address kOperator = fakes::KeyAddress(21);

// Joins real generated bindings to fakes. A step reads its status from the fake data contract,
// estimates through the fake chain, goes through the scripted manager and ends in
// RecordingBackend. The tests steer it through `status`, the manager's hooks and `sendError`, then
// look at what was sent, estimated and submitted. The fakes are shared pointers, so they can still
// be changed after Make().
class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key i resolves to KeyAddress(i + 1), so the first key gives KeyAddress(1). That is the
    // address the consensus main binding below is bound to, and the two must stay in step.
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
    auto generated = NewBindingFactory(backend);
    // The wallet and consensus main transaction halves are the generated ones over the recording
    // backend, which is why the tests can compare real encoded call data and not just arguments.
    factory->wallet->steps = *generated->NewValidatorWallet(kWallet);
    factory->mainView = *generated->NewConsensusMain(fakes::KeyAddress(1));
    // The operator appears in three places that have to agree: here, in signer.from below and in
    // the arguments Make() passes.
    factory->wallet->op = kOperator;
    chain->header.fn = [](rt::Context) { return rt::Result<ethrpc::Header>(fakes::Hdr(30'000'000, 1)); };
    chain->tip.fn = [] { return rt::Result<zksync::BigInt>(zksync::BigInt(0)); };
    // Keeps the data of the estimated call so that a test can compare it with the data sent. The
    // fixed answer of 50,000 is what the gas limit of 100,000 in the reference test is derived
    // from.
    chain->estimate.fn = [this](ethrpc::CallMsg msg) {
      std::lock_guard lock(mu);
      estimated.push_back(msg.data);
      return rt::Result<uint64_t>(50'000);
    };
    // Loads `status` at the time of the read, not when the fixture is built, so a hook that
    // changes it in the middle of a submission is seen by the next pre-check.
    factory->data->status.fn = [this](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(status.load()); };
    manager->callMethod = true;
    heads->timestampSeconds.Set(4'000'000'000);
    signer.from = kOperator;
  }
  // Builds the object under test over the fixture's fakes. With withWallet false both the wallet
  // and the operator are zero addresses, the setup in which wallet steps must fail with
  // ErrNoValidatorWallet.
  std::shared_ptr<Contracts> Make(bool withWallet = true) {
    auto made = NewContracts(rt::Context::Background(), log.CtxLogger(), chain, cfg, withWallet ? kWallet : eth::Address{},
                             withWallet ? kOperator : eth::Address{}, nullptr, manager,
                             ContractsSettings{.factory = factory, .clock = jump, .heads = heads, .transactPath = nullptr});
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failed construction is reported here and gives a null
    // pointer.
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }

  std::shared_ptr<fakes::FakeChain> chain = std::make_shared<fakes::FakeChain>();
  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  std::shared_ptr<fakes::ScriptedManager> manager = std::make_shared<fakes::ScriptedManager>();
  std::shared_ptr<testsupport::JumpClock> jump = std::make_shared<testsupport::JumpClock>(10s);
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  fakes::PassSigner signer;
  // The transaction status that the fake data contract reports. It is atomic because tests and
  // manager hooks write it while the status callback reads it.
  std::atomic<uint8_t> status{0};
  // Guards `estimated`, which the estimate callback appends to.
  std::mutex mu;
  std::vector<eth::Bytes> estimated;
};

// ---- the reference calls ------------------------------------------------------------------

const json::object& RefCall(std::string_view contract, std::string_view name) {
  // Searches the contract's calls by name and returns a reference into the loaded vectors, not a
  // copy. A missing contract or field throws from at().
  for (const auto& c : testing::LoadVectors("abi.json").at("contracts").at(contract).at("calls").as_array()) {
    if (c.at("name").as_string() == name) return c.as_object();
  }
  // Throwing makes a misspelt step name fail the running test at once, instead of comparing
  // against empty data.
  throw std::runtime_error("no reference call " + std::string(name));
}
// The vectors keep numbers, hashes and addresses as strings, so the converters below go through
// this one. as_string() throws if the value is of another kind.
std::string S(const json::value& v) { return std::string(v.as_string()); }
eth::Hash Hash(const json::value& v) { return *eth::Hash::Parse(S(v)); }
eth::Bytes Bytes(const json::value& v) { return *eth::HexDecode(S(v)); }
eth::U256 U(const json::value& v) { return eth::U256(S(v)); }
eth::Address A(const json::value& v) { return *eth::Address::Parse(S(v)); }
// A TxID is filled from the bytes of a parsed hash, so the vector's transaction id is read in the
// same form as its other 32-byte values.
TxID Id(const json::value& v) {
  TxID id;
  id.bytes = Hash(v).bytes;
  return id;
}
eth::Bytes RefData(const json::object& call) { return Bytes(call.at("data")); }

// One protocol step and its reference call. The name does double duty: it is the lookup key in
// RefCall and also selects the status the test sets, so it must match the name in the vectors
// exactly.
struct StepCase {
  std::string name;
  std::string contract;  // of the reference call
  // True if the step's submission context must carry PriorityCritical. False means that the
  // context must carry no priority mark, not that it carries a lower class.
  bool critical;
  // Runs the step with the reference call's arguments; returns the data the reference gives
  // for them (a step whose arguments the reference cannot fit adjusts it).
  std::function<std::pair<rt::Error, eth::Bytes>(Contracts&, const types::Signer&, const json::array&, eth::Bytes)> run;
};

// The steps return results with different value types. This reduces them to their error, empty on
// success, so that one table signature fits them.
template <class R>
rt::Error ErrOf(const R& r) {
  return r ? rt::Error{} : r.error();
}

// The table is built on the first call and then shared. Each entry spreads the JSON arguments over
// the step's parameters in the reference's order, and hands back the call data to expect.
const std::vector<StepCase>& StepCases() {
  static const std::vector<StepCase> cases = {
      {"activateTransaction", "ValidatorWallet", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.ActivateTransaction(rt::Context::Background(), s, Id(a[0]), Bytes(a[1]))), want};
       }},
      {"proposeReceipt", "ValidatorWallet", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.ProposeReceipt(rt::Context::Background(), s, Id(a[0]), Hash(a[1]), U(a[2]), Bytes(a[3]),
                                                 Bytes(a[4]))),
                          want};
       }},
      {"leaderRevealVote", "ValidatorWallet", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         // The reference passes one tuple as its sole argument, while the step takes the fields
         // separately. So a[0] is opened first: p[0] to p[5] are the plain fields and p[6] is the
         // list of messages, themselves arrays of six fields.
         const auto& p = a[0].as_array();
         std::vector<IMessagesSubmittedMessage> messages;
         for (const auto& m : p[6].as_array()) {
           const auto& f = m.as_array();
           // The fields follow the tuple's order, so the indexes must not be rearranged. Numbers
           // arrive as strings and are converted, but f[4] is a real JSON boolean.
           messages.push_back({.MessageType = static_cast<uint8_t>(std::stoi(S(f[0]))), .Recipient = A(f[1]),
                               .Value = U(f[2]), .Data = Bytes(f[3]), .OnAcceptance = f[4].as_bool(), .SaltNonce = U(f[5])});
         }
         return std::pair{ErrOf(c.LeaderRevealVote(rt::Context::Background(), s, Id(p[0]), U(p[1]), Hash(p[2]), Hash(p[3]),
                                                   Hash(p[4]), static_cast<uint8_t>(std::stoi(S(p[5]))), messages)),
                          want};
       }},
      {"commitVote", "ValidatorWallet", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.CommitVote(rt::Context::Background(), s, Id(a[0]), Hash(a[1]), std::stoll(S(a[2])))), want};
       }},
      {"revealVote", "ValidatorWallet", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         // The reference's validator index does not fit the step's integer: index 7 takes the last word.
         std::fill(want.end() - 32, want.end(), 0);
         // ABI words are 32 bytes, big-endian. With the last word cleared, setting its final byte
         // to 7 encodes the index 7 passed to RevealVote below. This works because the arguments
         // are all of fixed size, so the index is the last word of the data.
         want.back() = 7;
         return std::pair{ErrOf(c.RevealVote(rt::Context::Background(), s, Id(a[0]), Hash(a[1]),
                                             static_cast<uint8_t>(std::stoi(S(a[2]))), Hash(a[3]), U(a[4]), 7)),
                          want};
       }},
      {"leaderIdleness", "ConsensusMain", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.LeaderIdleness(rt::Context::Background(), s, Id(a[0]))), want};
       }},
      {"finalizeTransaction", "ConsensusMain", false,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.FinalizeTransaction(rt::Context::Background(), s, Id(a[0]))), want};
       }},
      {"submitAppeal", "ConsensusMain", true,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.SubmitAppeal(rt::Context::Background(), s, Id(a[0]))), want};
       }},
      {"addTransaction", "ConsensusMain", false,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.AddTransaction(rt::Context::Background(), s, A(a[0]), A(a[1]), U(a[2]), U(a[3]),
                                                 Bytes(a[4]), U(a[5]))),
                          want};
       }},
      {"processIdleness", "ConsensusMain", false,
       [](Contracts& c, const types::Signer& s, const json::array& a, eth::Bytes want) {
         return std::pair{ErrOf(c.ProcessIdleness(rt::Context::Background(), s, Id(a[0]))), want};
       }},
  };
  return cases;
}

// Runs the table through one Contracts object and compares the bytes that reach the backend with
// the reference. The backend and the manager accumulate over the loop, so counts are taken before
// a step and compared afterwards.
TEST_F(StepsTest, EachStepSignsTheReferenceCallDataForItsContract) {
  auto c = Make();
  for (const auto& k : StepCases()) {
    SCOPED_TRACE(k.name);
    // A status every pre-check lets pass.
    status = k.name == "activateTransaction"  ? 1
             : k.name == "proposeReceipt"     ? 2
             : k.name == "leaderRevealVote"   ? 14
             : k.name == "commitVote"         ? 3
             : k.name == "revealVote"         ? 4
                                              : 5;
    // The statuses chosen above agree with the pass lists in PreChecksPassTheirStatusesOnly. The
    // fallback 5, for instance, is one that finalization accepts.
    const auto& call = RefCall(k.contract, k.name);
    const size_t before = backend->Sent().size();
    const int submissionsBefore = manager->Count();
    auto [err, want] = k.run(*c, signer, call.at("args").as_array(), RefData(call));
    ASSERT_FALSE(err) << err.Message();
    auto sent = backend->Sent();
    // ASSERT, because the checks below use sent.back(), which needs a non-empty list, and would
    // otherwise look at the previous step's transaction.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(eth::HexEncode(sent.back().data), eth::HexEncode(want));
    // Wallet steps must go to the validator wallet and the others to the consensus main, whose
    // binding SetUp placed at KeyAddress(1).
    EXPECT_EQ(*sent.back().to, k.contract == "ValidatorWallet" ? kWallet : fakes::KeyAddress(1));
    EXPECT_EQ(sent.back().gas, 100'000u);  // twice the estimate
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(eth::HexEncode(estimated.back()), eth::HexEncode(want));  // the estimate is of the same call
    }
    // The count taken before the run is the index of the first submission this step made, whatever
    // earlier steps left in the list.
    const rt::Context submitted = manager->Submissions()[submissionsBefore].ctx;
    auto [cls, marked] = transact::PriorityClassFromContext(submitted);
    // The mark is checked for both kinds of step. The class is compared only when a mark is
    // expected.
    EXPECT_EQ(marked, k.critical);
    if (k.critical) {
      EXPECT_EQ(cls, transact::PriorityCritical);
    }
  }
  // Counted after the loop: processIdleness occurs once in the table, so one log line is due in
  // total.
  EXPECT_EQ(log.Count("ProcessIdleness transaction sent"), 1u);
}

// Tries six steps in the statuses 0 to 14, which makes 90 runs. A status in the step's pass list
// must lead to exactly one more send, and the others to an error with nothing sent.
TEST_F(StepsTest, PreChecksPassTheirStatusesOnly) {
  struct Case {
    std::string name;
    std::vector<uint8_t> pass;
    // Null for finalization, whose stale sentinel depends on the status and is picked in the loop.
    const rt::Sentinel* stale;  // for the others
    const rt::Sentinel* step;
    std::string phrase;
    std::function<rt::Error(Contracts&, const types::Signer&)> run;
  };
  // The cases' lambdas capture this by reference, so it has to outlive the table.
  const TxID id{};
  const std::vector<Case> cases = {
      {"activate", {1}, &ErrNotInPendingState, &ErrActivateTx, "cannot activate transaction",
       [&](Contracts& c, const types::Signer& s) { return ErrOf(c.ActivateTransaction(rt::Context::Background(), s, id, {})); }},
      {"propose", {2}, &ErrNotInProposingState, &ErrProposeReceiptTx, "cannot propose receipt",
       [&](Contracts& c, const types::Signer& s) {
         return ErrOf(c.ProposeReceipt(rt::Context::Background(), s, id, {}, 0, {}, {}));
       }},
      {"leader reveal", {14}, &ErrNotInLeaderRevealingState, &ErrLeaderRevealVote, "cannot leader reveal vote",
       [&](Contracts& c, const types::Signer& s) {
         return ErrOf(c.LeaderRevealVote(rt::Context::Background(), s, id, 0, {}, {}, {}, 0, {}));
       }},
      {"commit", {3, 10}, &ErrNotInCommitingState, &ErrCommitVote, "cannot commit vote",
       [&](Contracts& c, const types::Signer& s) { return ErrOf(c.CommitVote(rt::Context::Background(), s, id, {}, 2)); }},
      {"reveal", {4, 9}, &ErrNotInRevealingState, &ErrRevealVoteTx, "cannot reveal vote",
       [&](Contracts& c, const types::Signer& s) { return ErrOf(c.RevealVote(rt::Context::Background(), s, id, {}, 1, {}, 0, 2)); }},
      {"finalize", {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14}, nullptr, &ErrFinalizeTx, "cannot finalize transaction",
       [&](Contracts& c, const types::Signer& s) { return ErrOf(c.FinalizeTransaction(rt::Context::Background(), s, id)); }},
  };
  auto c = Make();
  for (const auto& k : cases) {
    for (uint8_t st = 0; st <= 14; ++st) {
      SCOPED_TRACE(k.name + " in status " + std::to_string(st));
      status = st;
      const size_t before = backend->Sent().size();
      rt::Error err = k.run(*c, signer);
      const bool passes = std::find(k.pass.begin(), k.pass.end(), st) != k.pass.end();
      // Checked before the error, so that a rejected step that still sent something is caught too.
      EXPECT_EQ(backend->Sent().size(), before + (passes ? 1 : 0));
      if (passes) {
        EXPECT_FALSE(err) << err.Message();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(rt::Is(err, *k.step));
      // A rejection must carry both the step's sentinel and the stale one, and must be recognised
      // as a stale state as a whole.
      EXPECT_TRUE(IsStaleStateError(err));
      // The finalization list leaves out 7 and 8. Status 7 must give ErrAlreadyFinalized, and 8
      // gives ErrNotReadyToFinalize.
      const rt::Sentinel& stale = k.stale ? *k.stale : (st == 7 ? ErrAlreadyFinalized : ErrNotReadyToFinalize);
      EXPECT_TRUE(rt::Is(err, stale));
      // The text is the phrase, the status by name and the sentinel's message, joined by colons.
      // For a commit in status 5 it starts with "cannot commit vote: current status: ". It is
      // searched for as a substring, so wrapping text around it is allowed.
      const std::string want =
          k.phrase + ": current status: " + types::String(types::TxStatusFromUint8(st)) + ": " + stale.Message();
      EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    }
  }
}

// Shows that the pre-check belongs inside the transaction function, not just ahead of the
// submission. The first run sees status 1 and sends. The hook then sets 2, which activation does
// not accept, and the second run must stop before sending.
TEST_F(StepsTest, AStalePreCheckAtAFeeReplacementSendsNothingMore) {
  auto c = Make();
  status = 1;
  // The manager replaces the fee: the transaction function runs again, after the status moved on.
  manager->replacements = 1;
  manager->beforeReplacement = [this] { status = 2; };
  auto r = c->ActivateTransaction(rt::Context::Background(), signer, TxID{}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrActivateTx));
  EXPECT_TRUE(rt::Is(r.error(), ErrNotInPendingState));
  // The one send is the first attempt's. The replacement happens within the same submission, so
  // the manager's count stays at one as well.
  EXPECT_EQ(backend->Sent().size(), 1u);
  EXPECT_EQ(manager->Count(), 1);
}

// A pre-check stops a step only on a status it has read and found wrong. If the read itself keeps
// failing, the step must still succeed and send once.
TEST_F(StepsTest, AnUnreadableStatusLetsTheStepGo) {
  factory->data->status.fn = [](CallOpts, eth::Hash, eth::U256) { return rt::Result<uint8_t>(rt::New("node down")); };
  auto c = Make();
  EXPECT_TRUE(c->ActivateTransaction(rt::Context::Background(), signer, TxID{}, {}));
  EXPECT_EQ(backend->Sent().size(), 1u);
  EXPECT_EQ(factory->data->status.calls, 30);  // the read's own retries came first
}

// The status lets the steps through, so the failure comes from the send itself. The error must
// then carry the step's own description of the call, including its arguments.
TEST_F(StepsTest, CallFailuresCarryTheStepsMessage) {
  backend->sendError = rt::New("refused");
  status = 3;
  struct Case {
    std::string name;
    std::function<rt::Error(Contracts&)> run;
    const rt::Sentinel* step;  // none: only the phrase
    // Matched as a substring. The leader reveal text ends right after "TxId:0x", so the rest of
    // the printed parameters is not pinned down.
    std::string text;
  };
  TxID id;
  // A single non-zero byte at the end makes the printed id recognisable: 31 zero bytes, then ab.
  // The proof bytes c0 and de likewise appear as "c0de".
  id.bytes[31] = 0xab;
  const std::vector<Case> cases = {
      {"activate",
       [&](Contracts& c) { status = 1; return ErrOf(c.ActivateTransaction(rt::Context::Background(), signer, id, {0xc0, 0xde})); },
       &ErrActivateTx, "activate transaction via validator wallet " + eth::HexEncode(id.bytes) + ", vrfProof c0de: refused"},
      {"commit", [&](Contracts& c) { status = 3; return ErrOf(c.CommitVote(rt::Context::Background(), signer, id, {}, 4)); },
       &ErrCommitVote, "commit vote via validator wallet for validator index 4: refused"},
      {"leader reveal",
       [&](Contracts& c) {
         // The status stays set after the case. Process idleness, which sets none itself,
         // therefore runs in status 14.
         status = 14;
         return ErrOf(c.LeaderRevealVote(rt::Context::Background(), signer, id, 5, {}, {}, {}, 2, {}));
       },
       &ErrLeaderRevealVote, "leader reveal vote via validator wallet IConsensusMainLeaderRevealVoteParams{TxId:0x"},
      {"process idleness", [&](Contracts& c) { return ErrOf(c.ProcessIdleness(rt::Context::Background(), signer, id)); },
       nullptr, "process idleness: transact error"},
  };
  auto c = Make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rt::Error err = k.run(*c);
    ASSERT_TRUE(err);
    if (k.step) {
      EXPECT_TRUE(rt::Is(err, *k.step));
    }
    EXPECT_NE(err.Message().find(k.text), std::string::npos) << err.Message();
  }
  // The idleness processing names no step sentinel.
  rt::Error idle = ErrOf(c->ProcessIdleness(rt::Context::Background(), signer, id));
  // sendError is still set, so this is the same failure that the loop has just confirmed, now
  // checked against sentinels of the other consensus main steps.
  for (const rt::Sentinel* s : {&ErrLeaderIdleness, &ErrFinalizeTx, &ErrSubmitAppealTx, &ErrAddTx}) {
    EXPECT_FALSE(rt::Is(idle, *s));
  }
}

// Covers both outcomes of a reverted finalization. The status is 11 at first, which passes the
// pre-check, so the transaction does go out and the revert comes with the confirmation.
TEST_F(StepsTest, AFinalizationSomeoneElseMadeIsAlreadyFinalized) {
  auto c = Make();
  status = 11;
  // The send reverts on chain; by the time it is looked at again, another validator finalized it.
  manager->script = {Answer::Confirms(fakes::ReceiptUsing(10), rt::Join(rt::Error(transact::ErrTransactionReverted),
                                                                        fakes::RevertNamed("FinalizationNotAllowed")))};
  // Moves the status to 7 after the confirmation, so it is the look after the failure, not the
  // pre-check, that finds the transaction finalized.
  manager->afterConfirmation = [this] { status = 7; };
  auto r = c->FinalizeTransaction(rt::Context::Background(), signer, TxID{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::Is(r.error(), ErrFinalizeTx));
  EXPECT_TRUE(rt::Is(r.error(), ErrAlreadyFinalized));
  EXPECT_FALSE(rt::Is(r.error(), transact::ErrTransactionReverted));  // the transaction error is dropped

  // Otherwise the transaction error stays.
  status = 11;
  // Without the hook the status stays at 11 after the revert, so nothing explains the failure and
  // the revert must be reported. The status had to be set back first: left at 7, the pre-check
  // would have stopped the step before any send.
  manager->afterConfirmation = nullptr;
  manager->script = {Answer::Confirms(fakes::ReceiptUsing(10), rt::Join(rt::Error(transact::ErrTransactionReverted),
                                                                        fakes::RevertNamed("FinalizationNotAllowed")))};
  manager->Reset();
  auto again = c->FinalizeTransaction(rt::Context::Background(), signer, TxID{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(rt::Is(again.error(), ErrFinalizeTx));
  EXPECT_TRUE(rt::Is(again.error(), transact::ErrTransactionReverted));
  // The counterpart of the first half: a revert with the same name must not be taken for a
  // finalization by someone else while the status says otherwise.
  EXPECT_FALSE(rt::Is(again.error(), ErrAlreadyFinalized));
}

// Covers the five steps that go through the validator wallet. The status stays 0, which none of
// their pre-checks accepts, yet the error expected is the missing wallet.
TEST_F(StepsTest, WalletStepsWithoutAWalletSendNothing) {
  auto c = Make(false);
  const TxID id{};
  // The steps run while this list is being built, so the counters below already cover the five of
  // them.
  const std::vector<std::pair<const rt::Sentinel*, rt::Error>> got = {
      {&ErrActivateTx, ErrOf(c->ActivateTransaction(rt::Context::Background(), signer, id, {}))},
      {&ErrProposeReceiptTx, ErrOf(c->ProposeReceipt(rt::Context::Background(), signer, id, {}, 0, {}, {}))},
      {&ErrLeaderRevealVote, ErrOf(c->LeaderRevealVote(rt::Context::Background(), signer, id, 0, {}, {}, {}, 0, {}))},
      {&ErrCommitVote, ErrOf(c->CommitVote(rt::Context::Background(), signer, id, {}, 0))},
      {&ErrRevealVoteTx, ErrOf(c->RevealVote(rt::Context::Background(), signer, id, {}, 0, {}, 0, 0))},
  };
  for (const auto& [sentinel, err] : got) {
    EXPECT_TRUE(rt::Is(err, *sentinel)) << err.Message();
    EXPECT_TRUE(rt::Is(err, ErrNoValidatorWallet));
  }
  // The steps must give up before reaching the manager, and the signer must not have been asked to
  // authorize anything.
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(signer.authorizations, 0);
}

}  // namespace
}  // namespace tw::contracts
