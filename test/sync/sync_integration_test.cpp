// The state sync against real peers: anvil with the stand-in contracts carrying a driven
// history, the Zelkor stand-in running the toy contracts, real stores in temporary folders.
// Node A syncs in this process; node B syncs in sync_child, which the test kills with SIGKILL
// and starts again; both must end with the store that the history implies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "internal/node/infrastructure/db/db.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/db/trace/trace.hpp"
#include "internal/node/infrastructure/db/account/account.hpp"
#include "test/fixtures/lifecycle.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/support/program.hpp"
#include "test/sync/node.hpp"

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/entities/run_data.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/sync/scenario.hpp"

namespace tw::testing::sync {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or the time is up; the last answer.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// What a synced store holds for the history's contracts.
struct StoreSnapshot {
  struct Contract {
    uint64_t versions = 0;
    std::vector<dbcommon::StorageStateItem> storage;  // GetStorage of the last version
    storage::Proof root{};
    bool operator==(const Contract&) const = default;
  };
  struct Event {
    eth::Address address;
    std::string block;
    dbcommon::TxUID uid;
    uint16_t index = 0;
    uint8_t kind = 0;
    std::array<events::Topic, 4> topics{};
    std::vector<uint8_t> blob;
    bool operator==(const Event&) const = default;
  };
  std::optional<uint64_t> mark;
  std::map<eth::Address, Contract> contracts;
  std::vector<Event> events;
  // The execution traces of the history's rounds that the store holds, without their run time
  // (the run's wall time on that node).
  std::map<dbcommon::TxUID, trace::VMResult> traces;
  bool operator==(const StoreSnapshot&) const = default;
};

dbcommon::TxUID RoundZero(const eth::Hash& txId) { return dbcommon::NewTxUID(dbcommon::TxID::FromBytes(txId.bytes), 0); }

// Opens the store in dir (no node holds it any more) and reads the snapshot.
StoreSnapshot Snapshot(const std::string& dir, const Scenario& s, const DrivenSync& driven) {
  StoreSnapshot out;
  auto store = db::OpenStore(logging::NewNoLogger(), dir);
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return out;
  auto db = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
  TestLifecycle lc;
  lc.Add(db);
  EXPECT_FALSE(lc.AwaitReady());
  if (auto mark = db->GetRollupSyncData()) out.mark = mark->BlockNumber;
  const auto ctx = rt::Context::Background();
  for (const auto& [address, _] : s.runs) {
    StoreSnapshot::Contract c;
    auto info = db->Account->GetAccInfo(address);
    if (info) {
      c.versions = static_cast<uint64_t>(info->MaxSeqID.Value());
      auto items = db->Storage->GetStorage(ctx, address, info->MaxSeqID);
      EXPECT_TRUE(items) << items.error().Message();
      if (items) c.storage = std::move(*items);
      auto accessor = db->Storage->OpenRO();
      auto root = accessor->RootProof(address, info->MaxSeqID);
      (void)accessor->Close();
      EXPECT_TRUE(root) << root.error().Message();
      if (root) c.root = *root;
    }
    out.contracts.emplace(address, std::move(c));
  }
  if (out.mark) {
    auto err = db->Events->Query(ctx, events::NewFilter({}, {}, events::kAccepted | events::kUnaccepted | events::kFinalized),
                                 dbkeys::Block::FromUint64(0), dbkeys::Block::FromUint64(*out.mark + 1),
                                 [&](const events::CallbackEvent& e) {
                                   out.events.push_back({e.Address, e.Block.String(), e.TxUID, e.Index, e.Kind, e.Topics,
                                                         std::vector<uint8_t>(e.Blob.begin(), e.Blob.end())});
                                   return rt::Error{};
                                 });
    EXPECT_FALSE(err) << err.Message();
  }
  for (const auto& t : driven.transactions) {
    auto trace = db->Trace->GetExecTrace(RoundZero(t.txId));
    if (!trace) continue;
    trace->RunTime = {};
    out.traces.emplace(RoundZero(t.txId), std::move(*trace));
  }
  (void)lc.Stop();
  (void)lc.CloseAll();
  (void)db->Close();
  return out;
}

using Pages = std::map<std::array<uint8_t, 36>, std::array<uint8_t, 32>>;

// The contract's pages at its last version, read one by one at the expected keys.
Pages ReadPages(const std::string& dir, const eth::Address& address, const Pages& keys) {
  Pages out;
  auto store = db::OpenStore(logging::NewNoLogger(), dir);
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return out;
  auto db = db::NewDB(logging::NewNoLogger(), *store, db::TrieStorage);
  auto info = db->Account->GetAccInfo(address);
  EXPECT_TRUE(info);
  auto accessor = db->Storage->OpenRO();
  for (const auto& [key, _] : keys) {
    storage::SlotID slot;
    std::copy_n(key.begin(), 32, slot.begin());
    const uint64_t page = static_cast<uint64_t>(key[32]) << 24 | static_cast<uint64_t>(key[33]) << 16 |
                          static_cast<uint64_t>(key[34]) << 8 | key[35];
    std::vector<uint8_t> value(32, 0);
    if (info && !accessor->Read(address, info->MaxSeqID, slot, page * 32, value)) {
      std::array<uint8_t, 32> v{};
      std::copy(value.begin(), value.end(), v.begin());
      out.emplace(key, v);
    }
  }
  (void)accessor->Close();
  (void)db->Close();
  return out;
}

// Pages as lines of key and value, for a failure message.
std::string PagesText(const Pages& pages) {
  std::string out;
  for (const auto& [k, v] : pages) out += "\n  " + eth::HexEncode(k) + " " + eth::HexEncode(v);
  return out;
}

// The node's warnings and errors, for a failure message.
std::string Troubles(const testsupport::CaptureLogger& log) {
  std::string out;
  size_t n = 0;
  for (const auto& l : log.Lines()) {
    if (l.level < logging::LogLevel::kWarn || ++n > 40) continue;
    out += "\n  " + l.message;
    for (const auto& [k, v] : l.fields) out += " " + k + "=" + v;
  }
  return out;
}

// sync_child with its standard output in a file; killed (SIGKILL) or stopped (SIGTERM).
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<std::string> all = {SYNC_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    auto pid = testsupport::SpawnLogged(all, outPath);
    EXPECT_TRUE(pid) << pid.error().Message();
    if (!pid) return nullptr;
    return std::unique_ptr<Child>(new Child(*pid, outPath));
  }
  ~Child() { Kill(); }

  // The marks it reported so far.
  std::vector<uint64_t> Marks() const {
    std::vector<uint64_t> out;
    std::istringstream in(testsupport::ReadWholeFile(out_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("synced ", 0) == 0) out.push_back(std::stoull(line.substr(7)));
    }
    return out;
  }
  std::optional<uint64_t> LastMark() const {
    auto m = Marks();
    if (m.empty()) return std::nullopt;
    return m.back();
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // SIGTERM, then waits up to `timeout` for the exit: true when it exited with status 0 (it
  // is killed when the time is up).
  bool Stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool exited = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!exited) {
      Kill();
      return false;
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  Child(pid_t pid, std::string out) : pid_(pid), out_(std::move(out)) {}
  pid_t pid_;
  std::string out_;
};

class SyncOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Anvil::Available() || !StandinsAvailable()) GTEST_SKIP() << "test peers are not installed";
    auto started = Anvil::Start();
    ASSERT_TRUE(started) << started.error().Message();
    anvil_ = std::move(*started);
    auto deployed = DeployStandins(anvil_->Url(), {.validators = 1});
    ASSERT_TRUE(deployed) << deployed.error().Message();
    standins_ = std::move(*deployed);
    auto driven = DriveSync(anvil_->Url(), standins_, scenario_.plan);
    ASSERT_TRUE(driven) << driven.error().Message();
    driven_ = std::move(*driven);
    ASSERT_FALSE(chain_.Connect(anvil_->Port(), ctx_));
  }
  void TearDown() override {
    if (chain_.zk) chain_.zk->Close();
  }

  rt::Result<std::shared_ptr<contracts::Contracts>> Client() {
    config::ConsensusConfig cfg;
    cfg.AddressManager = standins_.addressManager.Hex();
    return contracts::NewContracts(ctx_, log_.CtxLogger(), chain_.zk, cfg, {}, {}, nullptr, nullptr,
                                   contracts::ContractsSettings{.factory = nullptr, .clock = nullptr,
                                                                .heads = std::make_shared<contracts::Heads>(),
                                                                .transactPath = nullptr});
  }

  // The batches the contract client produces from block 1 up to the head.
  std::vector<contracts::SyncBatch> Batches(contracts::Contracts& client) {
    rt::Chan<contracts::SyncTarget> targets(1);
    rt::Chan<contracts::SyncBatch> batches(1000);
    EXPECT_TRUE(targets.TrySend({.BlockNumber = driven_.head, .Header = std::nullopt}));
    targets.Close();
    EXPECT_FALSE(client.FilterTransactionSync(ctx_, 1, targets, batches, nullptr));
    std::vector<contracts::SyncBatch> out;
    while (auto b = batches.TryRecv()) out.push_back(std::move(*b));
    return out;
  }

  // The chain keeps making heads (one a second), as a live chain does, so a syncing node sees
  // targets beyond the history; Freeze stops it and mines one last block, the final head.
  void MineEverySecond() {
    auto r = chain_.zk->CallContext(ctx_, "evm_setIntervalMining", {"1"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  uint64_t Freeze() {
    auto r = chain_.zk->CallContext(ctx_, "evm_setIntervalMining", {"0"});
    EXPECT_TRUE(r) << r.error().Message();
    auto m = chain_.zk->CallContext(ctx_, "evm_mine", {});
    EXPECT_TRUE(m) << m.error().Message();
    auto head = chain_.zk->BlockNumber(ctx_);
    EXPECT_TRUE(head) << head.error().Message();
    return head ? *head : 0;
  }

  Scenario scenario_ = BasicScenario();
  std::unique_ptr<Anvil> anvil_;
  StandinDeployment standins_;
  DrivenSync driven_;
  zksync::testing::ChainClient chain_;
  testsupport::CaptureLogger log_;
  rt::Context ctx_ = rt::Context::Background();
};

// The chain holds the driven history as the sync reads it: each accepted transaction in the
// batch of its acceptance block, in plan order, with its call data, slot, leader's code and
// decodable leader data; the finalization in its block.
TEST_F(SyncOnAnvil, ContractClientReadsTheDrivenHistory) {
  auto client = Client();
  ASSERT_TRUE(client) << client.error().Message();
  const auto batches = Batches(**client);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().BlockNumber, driven_.head);

  std::vector<std::pair<uint64_t, eth::Hash>> accepted;
  std::vector<std::pair<uint64_t, dbcommon::TxID>> finalized;
  std::map<eth::Hash, contracts::TransactionData> byId;
  for (const auto& b : batches) {
    for (const auto& d : b.AcceptedTxDatas) {
      accepted.emplace_back(b.BlockNumber, d.Id);
      byId.emplace(d.Id, d);
    }
    for (const auto& id : b.FinalizedTxIDs) finalized.emplace_back(b.BlockNumber, id);
  }
  std::vector<std::pair<uint64_t, eth::Hash>> planned;
  for (const auto& t : driven_.transactions) planned.emplace_back(t.acceptanceBlock, t.txId);
  EXPECT_EQ(accepted, planned);
  ASSERT_EQ(finalized.size(), 1u);
  EXPECT_EQ(finalized[0].first, *driven_.transactions[0].finalizationBlock);
  EXPECT_EQ(finalized[0].second, dbcommon::TxID::FromBytes(driven_.transactions[0].txId.bytes));

  for (size_t i = 0; i < driven_.transactions.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& t = driven_.transactions[i];
    const auto& e = scenario_.plan.transactions[i];
    ASSERT_TRUE(byId.contains(t.txId));
    const auto& d = byId.at(t.txId);
    EXPECT_EQ(d.TxCalldata, e.calldata);
    EXPECT_EQ(d.Recipient, e.recipient);
    EXPECT_EQ(d.TxSlot, eth::U256(t.slot));
    EXPECT_EQ(d.TxExecutionResult, e.code);
    EXPECT_FALSE(d.TxExecutionHash.IsZero()) << "an accepted transaction without a receipt hash has no effect for the node";
    auto run = consensus::entities::ZelkorTxDataFrom(d, true);
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_FALSE(run->ActivationBlocks.empty());
    // Accepted after the block it was activated in, as on the real chain: a run never reads
    // a state that holds its own acceptance or a later one of its contract.
    EXPECT_LT(run->ActivationBlocks.back(), eth::U256(t.acceptanceBlock));
    const auto type = t.slot == 0 ? tw::entities::TransactionType::kDeploy : tw::entities::TransactionType::kCall;
    auto decoded = encoding::DecodeTxCallData(type, d.TxCalldata, false);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->code.empty(), t.slot != 0);
  }
}

// Node A syncs to the head: its store holds each contract's pages and root proof as the
// stand-in's layout and the trie model give them, one version per accepted round, every event
// and a trace of every run. Node B, killed four times on the way (once right after a block
// that held a run, once while a run waits in the Zelkor manager, once in the empty blocks
// after the history) and started again, ends with node A's mark, storage, root proofs, event
// index and traces: a block's traces are committed with it, so no kill loses one, and no block
// is applied twice.
TEST_F(SyncOnAnvil, NodesSyncTheHistoryAndSurviveKills) {
  if (!ZelkorStandin::Available()) GTEST_SKIP() << "python3 is missing";
  auto zelkor = ZelkorStandin::Start();
  ASSERT_TRUE(zelkor) << zelkor.error().Message();
  auto expected = ExpectedPages(scenario_);
  ASSERT_TRUE(expected) << expected.error().Message();
  TempDir dir;
  MineEverySecond();

  // Node A, in this process.
  testsupport::CaptureLogger logA;
  auto nodeA = SyncNode::Open(ctx_, {.chainPort = anvil_->Port(), .addressManager = standins_.addressManager,
                                     .zelkorUrl = (*zelkor)->Url(), .dbDir = dir.Sub("a"), .logger = logA.Logger(),
                                     .settings = {}, .syncPermits = 4, .wrapZelkor = nullptr});
  ASSERT_TRUE(nodeA) << nodeA.error().Message();
  auto [syncCtx, stopA] = rt::WithCancelCause(ctx_);
  auto groupA = threads::NewGroup(syncCtx);
  groupA.Go([&](const rt::Context& c) { return (*nodeA)->Engine().Sync(c); });
  struct StopA {
    rt::CancelCauseFunc stop;
    threads::Group group;
    ~StopA() {
      stop(rt::Error(threads::ErrSignalShutdown));
      (void)group.Wait();
    }
  } stopGuard{stopA, groupA};
  ASSERT_TRUE(WaitFor([&] { return (*nodeA)->Mark().value_or(0) >= driven_.head; }, 120s))
      << "node A's mark: " << (*nodeA)->Mark().value_or(0) << ", head of the history: " << driven_.head << Troubles(logA);
  EXPECT_TRUE(logA.Await("Node is synced!!!", 60s).has_value());

  // Node B, in sync_child, killed and started again.
  const std::vector<std::string> args = {"--chain-port", std::to_string(anvil_->Port()), "--address-manager",
                                         standins_.addressManager.Hex(), "--zelkor-url", (*zelkor)->Url(),
                                         "--db", dir.Sub("b"), "--until", "0"};
  auto runRequests = [&] {
    auto requests = (*zelkor)->Requests();
    size_t n = 0;
    for (const auto& r : requests ? *requests : std::vector<boost::json::value>{}) {
      const auto& o = r.as_object();
      if (o.at("method").as_string() == "POST" && o.at("path").as_string() == "/zelkor/run") ++n;
    }
    return n;
  };
  // 1: killed right after its first block, the first acceptance (runs slowed down): the head
  // known at the start is the first target, so the empty blocks before it make no batch.
  ASSERT_FALSE((*zelkor)->SetFaults(R"({"run_delay_ms": 3000})"));
  {
    auto child = Child::Start(args, dir.Sub("b1.out"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitFor([&] { return child->LastMark().has_value(); }, 120s)) << "node B reported no block";
    EXPECT_EQ(*child->LastMark(), driven_.transactions[0].acceptanceBlock);
  }
  // 2: killed while the next acceptance's run waits in the manager.
  {
    const size_t before = runRequests();
    auto child = Child::Start(args, dir.Sub("b2.out"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitFor([&] { return runRequests() > before; }, 120s)) << "node B started no run";
    EXPECT_LT(child->LastMark().value_or(0), driven_.transactions[1].acceptanceBlock);
  }
  // 3: killed once the two acceptances of one block are applied (runs still slowed down).
  ASSERT_FALSE((*zelkor)->SetFaults(R"({"run_delay_ms": 200})"));
  const uint64_t pair = driven_.transactions[3].acceptanceBlock;
  {
    auto child = Child::Start(args, dir.Sub("b3.out"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitFor([&] { return child->LastMark().value_or(0) >= pair; }, 180s)) << "node B did not get to block " << pair;
  }
  // 4: killed in the run of empty blocks after the history, which the chain keeps making.
  ASSERT_FALSE((*zelkor)->SetFaults(R"({"run_delay_ms": null})"));
  uint64_t killedAt = 0;
  {
    auto child = Child::Start(args, dir.Sub("b4.out"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitFor([&] { return child->LastMark().value_or(0) > driven_.head + 2; }, 300s))
        << "node B did not get past the history";
    child->Kill();
    killedAt = *child->LastMark();
  }
  // Last: to the head; then the chain stops at one final block that both nodes must reach.
  auto child = Child::Start(args, dir.Sub("b5.out"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitFor([&] { return child->LastMark().value_or(0) > killedAt; }, 300s)) << "node B did not go on";
  EXPECT_GT(child->Marks().front(), killedAt) << "a block applied before the kill was applied again";
  const uint64_t final = Freeze();
  ASSERT_TRUE(WaitFor([&] { return child->LastMark() == final && (*nodeA)->Mark() == final; }, 120s))
      << "final head " << final << ", node A at " << (*nodeA)->Mark().value_or(0) << ", node B at "
      << child->LastMark().value_or(0);
  EXPECT_TRUE(child->Stop(120s)) << "node B did not end on SIGTERM with status 0:\n"
                                 << testsupport::ReadWholeFile(dir.Sub("b5.out"));
  stopA(rt::Error(threads::ErrSignalShutdown));
  EXPECT_FALSE(groupA.Wait());
  (*nodeA)->Close();

  const auto a = Snapshot(dir.Sub("a"), scenario_, driven_);
  const auto b = Snapshot(dir.Sub("b"), scenario_, driven_);
  EXPECT_EQ(a.mark, final);
  for (const auto& [address, runs] : scenario_.runs) {
    SCOPED_TRACE(address.Hex());
    ASSERT_TRUE(expected->contains(address));
    const auto& c = a.contracts.at(address);
    EXPECT_EQ(c.versions, runs);
    // The root proof covers exactly the page set; the pages are read back at their keys.
    const auto pages = ReadPages(dir.Sub("a"), address, expected->at(address).pages);
    EXPECT_EQ(pages, expected->at(address).pages) << "stored:" << PagesText(pages) << "\nexpected:"
                                                  << PagesText(expected->at(address).pages);
    EXPECT_EQ(c.root, expected->at(address).root);
  }
  // Every event of the history is indexed: the store's one "noted" event, of its note call.
  ASSERT_EQ(a.events.size(), scenario_.events);
  EXPECT_EQ(a.events[0].address, scenario_.store);
  EXPECT_EQ(a.events[0].uid, RoundZero(driven_.transactions[1].txId));
  EXPECT_EQ(a.events[0].block, std::to_string(driven_.transactions[1].acceptanceBlock));
  EXPECT_EQ(a.traces.size(), driven_.transactions.size());

  EXPECT_EQ(b.mark, a.mark);
  EXPECT_EQ(b.contracts, a.contracts);
  EXPECT_EQ(b.events, a.events);
  EXPECT_EQ(b.traces, a.traces);
}

}  // namespace
}  // namespace tw::testing::sync
