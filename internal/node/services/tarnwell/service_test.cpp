#include "internal/node/services/tarnwell/service.hpp"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/utils/base64.hpp"
#include "test/support/support.hpp"

namespace tw::services::tarnwell {
namespace {

using namespace std::chrono_literals;
using consensusdata::ConsensusDataTransactionData;

// Repeats one byte over the whole hash, so a value seen in an assertion points back to the place
// that set it. Pass a non-zero byte for a transaction that should exist: the service takes the
// all-zero id as no transaction.
eth::Hash HashOf(uint8_t b) {
  eth::Hash h;
  h.bytes.fill(b);
  return h;
}
eth::Address AddressOf(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// Wraps a value in the map a successful run returns, from which both calls and schema runs take
// the entry under "data". A value encoded without this wrapper is how the tests reach the "not a
// map" failure. The encoding result is dereferenced unchecked, so pass values that encode.
eth::Bytes DataMap(zelkorcalldata::Value v) {
  return *zelkorcalldata::Encode(zelkorcalldata::Value(zelkorcalldata::Map{{"data", std::move(v)}}));
}

// ---- fakes ----------------------------------------------------------------------------------

class FakeZelkor final : public Zelkor {
 public:
  // Null is enough here: schema runs go to the schemaRun function that Fixture passes in, not to a
  // real manager.
  std::shared_ptr<zelkor::Manager> GetManager() override { return nullptr; }
  // Records the run's input under the lock, then stays inside the wait while hold is set, which
  // lets a test keep a gate slot occupied. With hold unset the predicate is true at once and the
  // call returns the scripted outcome without blocking.
  zelkor::RunOutcome RunContract(const rt::Context& ctx, dbcommon::Writer& w, const zelkorglue::Transaction& tx) override {
    {
      std::unique_lock lock(mu);
      ++runs;
      last = tx;
      // Calls and replays must leave the store untouched. Seeing the discarding writer type here
      // is how the tests check that, since this fake makes no writes of its own.
      discarding = dynamic_cast<dbcommon::NopWriter*>(&w) != nullptr;
      running = true;
      // Wakes two kinds of waiters on the same condition variable: AwaitRunning, and a test that
      // waits for a certain number of started runs. Both need the fields above to be set before
      // this point.
      cv.notify_all();
      cv.wait(lock, [&] { return !hold || ctx.Done(); });
      running = false;
    }
    // Read after the lock is dropped, so a test sets the outcome before it starts the run and
    // leaves it alone until the run is over.
    return outcome;
  }
  // Clears hold for good: the held runs return, and later runs pass straight through unless a test
  // sets hold again.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Needs hold to be set before the run starts. Without it, running turns true and false again
  // under one uninterrupted lock, so no waiter could see it true and this would time out after 10
  // s.
  bool AwaitRunning() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool running = false;
  // Counts runs as they start, held ones included. A refused call leaves it unchanged, which is
  // how tests show that a refusal came before Zelkor was reached.
  int runs = 0;
  bool discarding = false;
  zelkorglue::Transaction last;
  zelkor::RunOutcome outcome;
};

class FakeChain final : public EthClient {
 public:
  // With held, a read waits until Release (or its context ends).
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override {
    // A held read wakes every 5 ms to look at its context, because a context that ends does not
    // signal the condition variable. Waiting on the variable alone would leave a cancelled read
    // stuck until Release.
    std::unique_lock lock(mu);
    ++reads;
    ++inFlight;
    changed.notify_all();
    while (held && !ctx.Done()) changed.wait_for(lock, 5ms);
    --inFlight;
    // The context is checked before the scripted answer, so a read whose caller has gone fails
    // even when latest is set. The test of shared head reads depends on this for its first caller.
    if (ctx.Done()) return ctx.Err();
    if (err) return err;
    return latest;
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }
  // Waits for exactly n reads, not at least n, so a test that expects one shared read does not
  // pass on several that are out together.
  bool AwaitInFlight(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return inFlight == n; });
  }
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  int reads = 0;
  int inFlight = 0;
  uint64_t latest = 0;
  rt::Error err;
};

// With cut, a read hangs as over an unreachable chain (its retries going on) until the read's
// context ends, or for 10 s.
class FakeContracts final : public Contracts {
 public:
  // Counts the read before looking at cut, so reads that hang are counted too. The order of the
  // checks lets cut win over err, and err over data. A default data record has the zero id, which
  // the service answers as an unknown transaction.
  rt::Result<contracts::TransactionData> GetAllData(const rt::Context& ctx, const dbcommon::TxID&,
                                                    std::optional<uint64_t> block,
                                                    const std::vector<types::TxStatus>&) override {
    ++reads;
    lastBlock = block;
    if (cut) return Unreachable(ctx);
    if (err) return err;
    return data;
  }
  rt::Result<types::TxStatus> GetTransactionStatusWithTimestamp(const rt::Context& ctx, const dbcommon::TxID&,
                                                                const eth::U256& ts) override {
    ++reads;
    lastTimestamp = ts;
    if (cut) return Unreachable(ctx);
    if (err) return err;
    return status;
  }
  // Returns a plain connection error even when the context cut the sleep short. An
  // ErrChainUnavailable seen by a test therefore comes from the service's own translation of the
  // failed read, not from this fake.
  static rt::Error Unreachable(const rt::Context& ctx) {
    (void)ctx.Sleep(10s);
    return rt::New("retries: connection refused");
  }
  std::atomic<bool> cut{false};
  std::atomic<int> reads{0};
  contracts::TransactionData data;
  types::TxStatus status = types::TxStatus::Accepted;
  rt::Error err;
  std::optional<uint64_t> lastBlock;
  eth::U256 lastTimestamp = 0;
};

// Ignores address and block and returns the two scripted records. Both start with the zero id,
// meaning no such contract, so a test must set latestAccepted before a call to a non-zero address
// can succeed. The counters show whether a lookup happened at all.
class FakeProvider final : public TransactionProvider {
 public:
  rt::Result<ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(const rt::Context&, const eth::Address&,
                                                                                  const eth::BigInt&) override {
    ++accepted;
    return latestAccepted;
  }
  rt::Result<ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(const rt::Context&, const eth::Address&,
                                                                                   const eth::BigInt&) override {
    ++finalized;
    return latestFinalized;
  }
  ConsensusDataTransactionData latestAccepted;
  ConsensusDataTransactionData latestFinalized;
  int accepted = 0;
  int finalized = 0;
};

class FakeAccounts final : public AccountRepo {
 public:
  // Gives version 7 for whatever transaction is asked about and keeps the id. A storage read made
  // at version 7 thus shows that the version came from this record, and lastUID shows which
  // transaction and round were looked up.
  rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const override {
    lastUID = uid;
    dbkeys::TxDataVal v;
    v.SeqID = dbcommon::SeqID(7);
    return v;
  }
  mutable dbcommon::TxUID lastUID;
};

// The items as a listing; as slot reads, each item's value is its slot's pages from the page
// numbered by the key's last byte.
class FakeStorage final : public StorageRepo {
 public:
  // Compares the sum of the value sizes with the cap and fails when it is strictly larger; 0 means
  // no cap. Keys are not counted. Values of 256 and 64 bytes make 320, which fails under a cap of
  // 300 and passes without one.
  rt::Result<std::vector<dbcommon::StorageStateItem>> GetStorage(const rt::Context&, const eth::Address&,
                                                                 dbcommon::SeqID v, size_t maxBytes) const override {
    ++listings;
    lastVersion = v;
    lastMaxBytes = maxBytes;
    size_t bytes = 0;
    for (const auto& i : items) bytes += i.Value.size();
    if (maxBytes != 0 && bytes > maxBytes) return rt::Error(dbcommon::ErrTooLarge);
    return items;
  }
  rt::Error ReadSlot(const rt::Context&, const eth::Address&, dbcommon::SeqID v, const eth::Hash& slot,
                     const std::function<rt::Error(const SlotReader&)>& reads) const override {
    lastVersion = v;
    // The reader handed to the callback serves any offset and length from the scripted items.
    // slotReads counts uses of the reader, not calls of ReadSlot, so a test can bound how many
    // reads one code answer takes.
    return reads([&](uint64_t offset, std::span<uint8_t> buf) -> rt::Error {
      ++slotReads;
      for (const auto& item : items) {
        if (storage::ListingSlot(item) != slot) continue;
        // Byte 35 of the key is taken as a page number of 32 bytes each: 0 starts the value at
        // offset 0, 1 at offset 32. A value may be longer than one page, so a 64-byte value at
        // page 0 covers offsets 0 to 63.
        const uint64_t from = uint64_t{item.Key[35]} * 32;
        for (size_t i = 0; i < buf.size(); ++i) {
          const uint64_t at = offset + i;
          // Bytes that no item covers stay as the caller left them, as the reader's contract
          // demands. Filling them with zeros here would hide a caller that relies on them being
          // cleared.
          if (at >= from && at < from + item.Value.size()) buf[i] = item.Value[at - from];
        }
      }
      return {};
    });
  }
  std::vector<dbcommon::StorageStateItem> items;
  mutable dbcommon::SeqID lastVersion;
  mutable size_t lastMaxBytes = 0;
  mutable int listings = 0;
  mutable int slotReads = 0;
};

class FakeTraces final : public TraceDB {
 public:
  // Looks at stored first, then err, and otherwise reports not found, which is the answer that
  // sends a debug trace on to the chain record and a replay. The not-found error is wrapped, so
  // the service has to recognise it through the chain of causes.
  rt::Result<trace::VMResult> GetExecTrace(const dbcommon::TxUID&) const override {
    if (stored) return *stored;
    return err ? err : rt::Wrap("trace", dbcommon::ErrNotFound);
  }
  std::optional<trace::VMResult> stored;
  rt::Error err;
};

// Splits [calldata, extra] or [code, calldata, extra] from a text payload "code|calldata".
class FakeEngine final : public Engine {
 public:
  // Takes the whole payload as calldata, and for type 1 adds the fixed code bytes c0 de, so a test
  // can tell that the deploy path was taken. An empty payload is refused, which gives the tests a
  // decoding failure without a malformed encoding.
  rt::Result<TxCallData> DecodeTxCallData(int64_t type, std::span<const uint8_t> payload, bool readAllowed) override {
    lastType = type;
    lastReadAllowed = readAllowed;
    if (payload.empty()) return rt::New("rlp: expected list");
    TxCallData d;
    d.Calldata.assign(payload.begin(), payload.end());
    if (type == 1) d.Code = {0xc0, 0xde};
    return d;
  }
  // Fills the run input with values that differ from one another, so that swapped fields show up
  // in the assertions: the activator is address 1 and the sender address 2. The recipient alone
  // comes from the chain record. Calldata is not empty because the decoder above would refuse it.
  rt::Result<ReplayData> ZelkorTxDataFrom(const contracts::TransactionData& data) override {
    if (replayErr) return replayErr;
    ReplayData r;
    r.ActivationBlock = 42;
    r.Activator = AddressOf(1);
    r.Sender = AddressOf(2);
    r.Recipient = data.Recipient;
    r.Value = 9;
    r.Slot = 3;
    r.Calldata = {0x01};
    r.LeaderTimedOut = leaderTimedOut;
    return r;
  }
  std::atomic<int64_t> lastType{-1};  // runs of several threads decode at once
  std::atomic<bool> lastReadAllowed{false};
  rt::Error replayErr;
  bool leaderTimedOut = false;
};

// The broker, with a hook run when a wait subscribes to the synced-block notice.
class HookedPubSub final : public pubsub::PubSub {
 public:
  explicit HookedPubSub(std::shared_ptr<pubsub::PubSub> inner) : inner_(std::move(inner)) {}
  using PubSub::Publish;
  using PubSub::Subscribe;
  using PubSub::Unsubscribe;
  // Passes the message on before counting it, so by the time AwaitNotices returns, the notice has
  // already been handed to the inner broker.
  void Publish(std::string_view topic, pubsub::Message m) override {
    inner_->Publish(topic, std::move(m));
    Notice(topic);
  }
  void Notice(std::string_view topic) {
    if (topic == pubsub::kTopicZelkorSyncedBlockUpdated) {
      std::lock_guard lock(mu);
      ++notices;
      cv.notify_all();
    }
  }
  // Counts the notice once the inner publish has succeeded. A failed one is returned uncounted, so
  // a test does not take it for a block that was accepted.
  rt::Error PublishWait(const rt::Context& ctx, std::string_view topic, pubsub::Message m) override {
    if (auto err = inner_->PublishWait(ctx, topic, m)) return err;
    Notice(topic);
    return {};
  }
  void Shutdown() override { inner_->Shutdown(); }
  pubsub::Queue Subscribe(std::string_view topic, std::string_view name) override {
    // The hook runs before the inner subscription exists, on the thread of the waiting call. A
    // block published from the hook is therefore never delivered to that new queue, which is
    // exactly the gap a waiter must close by reading the synced block after subscribing. The hook
    // is called without holding mu, because it may call Synced, which locks mu itself.
    if (topic == pubsub::kTopicZelkorSyncedBlockUpdated && onWaiterSubscribe) onWaiterSubscribe();
    return inner_->Subscribe(topic, name);
  }
  void Unsubscribe(std::string_view topic, const pubsub::Queue& q) override { inner_->Unsubscribe(topic, q); }

  // Waits for at least n notices, since the count only grows. Callers pass the count they read
  // earlier plus what they expect, not an absolute number.
  bool AwaitNotices(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return notices >= n; });
  }

  std::function<void()> onWaiterSubscribe;
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;

 private:
  std::shared_ptr<pubsub::PubSub> inner_;
};

// The client a test call comes from.
const rt::ContextKey<std::string> kClient{"test.client"};
// Makes a context that carries a client name, read back by the clientOf function in Fixture. A
// context without one yields the empty name, which stands for the node itself and has no
// per-client share.
rt::Context From(std::string client) { return rt::WithValue(rt::Context::Background(), kClient, std::move(client)); }

// Builds a service with a gate of one slot and a 5 s sync wait unless told otherwise. Use tune to
// change other dependencies: it runs just before they are moved into the service, after which the
// fixture no longer has them. Lambdas passed to the service hold this, so a fixture has to stay in
// place while the service lives.
struct Fixture {
  explicit Fixture(rt::Duration wait = 5s, int64_t gate = 1, const std::function<void(Dependencies&)>& tune = {}) {
    broker = pubsub::NewBroker(rt::Context::Background(), logging::NewNoLogger());
    // The service gets the wrapped broker so that its notices are counted and its subscriptions
    // can be hooked. Tests publish synced blocks on the inner broker directly, as the sync would.
    hooked = std::make_shared<HookedPubSub>(broker);
    // Makes the default run a success. With empty return data there would be no map to take "data"
    // from, and tests that care about something else would see a user error.
    zelkor->outcome.Result.ReturnData = DataMap(zelkorcalldata::Value(int64_t{1}));
    Dependencies deps{.contracts = contracts,
                      .transactionProvider = provider,
                      .accountRepo = accounts,
                      .storageRepo = storage,
                      .pubsub = hooked,
                      .db = traces,
                      .engine = engine,
                      .roundFromBigint = [](const eth::U256& r) -> rt::Result<uint8_t> {
                        // Keeps the same upper bound as the node's function: 255 converts and 256
                        // fails, as a round has to fit in one byte.
                        if (r >= 256) return rt::New("round >= 256");
                        return static_cast<uint8_t>(r);
                      },
                      .schemaRun = [this](const rt::Context& c, std::shared_ptr<zelkor::NodeInterface> host,
                                          const zelkor::Message& msg, const zelkor::RunData& data) {
                        // Stores the run's message and data for later assertions, then lets a test
                        // read through the host as a running contract would. The host is used
                        // inside the run and not kept, so reads of it belong in schemaHostRead.
                        schemaMsg = msg;
                        schemaData = data;
                        if (schemaHostRead) schemaHostRead(c, *host);
                        return schemaOutcome;
                      },
                      .codeSlot = HashOf(0xcc),
                      .netListener = nullptr,
                      .gateSize = gate,
                      .clientShare = 0,
                      .clientOf = [](const rt::Context& c) {
                        const std::string* client = c.Value(kClient);
                        return client ? *client : std::string();
                      },
                      .chainReadTimeout = {},
                      .maxStateBytes = 0,
                      .clock = clock};
    if (tune) tune(deps);
    service = std::make_unique<ServiceProvider>(rt::Context::Background(), log.CtxLogger(), zelkor, chain, wait,
                                                std::move(deps));
  }
  ~Fixture() {
    // The service goes first, because its follow task and its waiting calls still use the broker.
    // The broker is shut down when nothing depends on it any longer.
    service.reset();
    broker->Shutdown();
  }
  // Publishes a synced block and waits until the service has taken it.
  void Synced(uint64_t block) {
    // The count is taken before publishing. Taken afterwards, it might already include the new
    // notice, and the wait below would then look for one that never comes. This also assumes that
    // no other thread publishes a synced block meanwhile, as its notice would be mistaken for this
    // one.
    int before;
    {
      std::lock_guard lock(hooked->mu);
      before = hooked->notices;
    }
    broker->Publish(pubsub::kTopicZelkorSyncedBlock, pubsub::Message(block));
    // A failed assertion here returns from Synced alone; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(hooked->AwaitNotices(before + 1));
  }
  // For calls expected to answer, where a refusal sits in UserErr. An outright error fails the
  // test and gives an empty response, so tests that expect such an error call the service
  // directly.
  records::TarnCallResponse Call(records::TarnCallArgs args) {
    auto r = service->TarnCall(ctx, args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : records::TarnCallResponse{};
  }

  rt::Context ctx = rt::Context::Background();
  testsupport::CaptureLogger log;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<FakeZelkor> zelkor = std::make_shared<FakeZelkor>();
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<FakeContracts> contracts = std::make_shared<FakeContracts>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeTraces> traces = std::make_shared<FakeTraces>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<pubsub::Broker> broker;
  std::shared_ptr<HookedPubSub> hooked;
  zelkor::RunOutcome schemaOutcome;
  std::function<void(const rt::Context&, zelkor::NodeInterface&)> schemaHostRead;
  zelkor::Message schemaMsg;
  zelkor::RunData schemaData;
  std::unique_ptr<ServiceProvider> service;
};

// The smallest valid call. To stays the zero address, for which no contract is looked up, so these
// calls work without a scripted transaction. With no block given, the call is served at the synced
// block.
records::TarnCallArgs Write(std::optional<eth::BigInt> block = std::nullopt) {
  records::TarnCallArgs a;
  a.From = AddressOf(0x11);
  a.Data = {0xaa};
  a.Type = 0;
  a.Gas = 300000;
  a.Block = std::move(block);
  return a;
}


// ---- the synced block -----------------------------------------------------------------------

TEST(TarnwellSync, NotSyncedAnswersAfterTheWait) {
  // The short wait keeps the test quick, as two of its calls run it out. No block has been
  // published yet, so the first call gets the message without block numbers; the second asks for
  // 105 against 100 and reports the difference of 5.
  Fixture f(30ms);
  auto none = f.Call(Write());
  EXPECT_EQ(none.UserErr.Message(), "Zelkor has not synced any blocks yet: zelkor not synced");
  EXPECT_TRUE(rt::Is(none.UserErr, records::ErrZelkorNotSynced));
  f.Synced(100);
  auto ahead = f.Call(Write(eth::BigInt(105)));
  EXPECT_EQ(ahead.UserErr.Message(),
            "requested block 105 is ahead of Zelkor synced block 100 (5 blocks behind): zelkor not synced");
  EXPECT_EQ(f.zelkor->runs, 0);
  auto below = f.Call(Write(eth::BigInt(90)));
  EXPECT_FALSE(below.UserErr);
  // The answer reports how far Zelkor has synced, 100, while the run itself is made at the block
  // asked for, 90. The two differ whenever an older block is queried.
  EXPECT_EQ(below.SyncedBlock, 100u);
  EXPECT_EQ(f.zelkor->last.Tx.ActivationBlock, 90);
}

TEST(TarnwellSync, AReportBetweenTheReadAndTheWaitIsNotMissed) {
  Fixture f(10s);
  f.Synced(100);
  // The new block lands while the wait subscribes: with the read done first the notice would be
  // gone and the call would wait the whole 10 s.
  bool fired = false;
  f.hooked->onWaiterSubscribe = [&] {
    // Publishes once, on the first subscription. The flag is set before Synced is called, so later
    // subscriptions pass straight through instead of reporting the block again.
    if (std::exchange(fired, true)) return;
    f.Synced(105);
  };
  auto started = std::chrono::steady_clock::now();
  auto r = f.Call(Write(eth::BigInt(105)));
  EXPECT_FALSE(r.UserErr) << r.UserErr.Message();
  EXPECT_EQ(r.SyncedBlock, 105u);
  // The bound is half the sync wait: a call that missed the notice would last the full 10 s even
  // if its final answer were right, so the time is what shows the miss.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TarnwellSync, AWaitEndsWithTheBlockOrTheCallersContext) {
  Fixture f(10s);
  f.Synced(100);
  struct Case {
    const char* name;
    uint64_t block;
    std::vector<uint64_t> reports;
    uint64_t wantSynced;
  };
  // The sync publishes a run of empty blocks once, as its last block: a wait for a block inside
  // the run ends with it.
  for (const auto& c : std::vector<Case>{{"the block itself", 103, {101, 103}, 103},
                                         {"a later block", 105, {110}, 110}}) {
    // The call runs on its own thread while this one publishes. It may begin before, between or
    // after the reports and the result is the same, so no step has to be synchronised. The cases
    // share one fixture, so the second block must lie above what the first case left synced: 105
    // over 103.
    threads::Group g = threads::NewGroup(rt::Context::Background());
    records::TarnCallResponse late;
    g.Go([&](const rt::Context&) {
      late = f.Call(Write(eth::BigInt(c.block)));
      return rt::Error{};
    });
    for (uint64_t r : c.reports) f.Synced(r);
    g.Wait();
    EXPECT_FALSE(late.UserErr) << c.name;
    EXPECT_EQ(late.SyncedBlock, c.wantSynced) << c.name;
  }

  auto [cctx, cancel] = rt::WithCancel(rt::Context::Background());
  // The context has ended before the call, and block 115 lies above the synced 110, so the call
  // has to wait and finds at once that it may not. That comes back as a not-synced user error, not
  // as a failure of the call.
  cancel();
  auto cancelled = f.service->TarnCall(cctx, Write(eth::BigInt(115)));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(rt::Is(cancelled->UserErr, records::ErrZelkorNotSynced));
  // A lower report after a recovery is taken as it is.
  f.Synced(50);
  EXPECT_EQ(f.service->ZelkorSyncedBlock(), 50u);
}

// ---- tarn_call ------------------------------------------------------------------------------

TEST(TarnwellCall, RunInput) {
  Fixture f;
  f.Synced(100);
  f.provider->latestAccepted.TxId = HashOf(5);
  // Together with the id this decides which stored record gives the contract's version: the last
  // assertion expects the lookup for transaction 5, round 2.
  f.provider->latestAccepted.LastRound.Round = 2;
  auto args = Write();
  args.To = AddressOf(0x22);
  args.Value = 77;
  args.LeaderData = entities::ConsensusLeaderPublicData{{{0x01}}};
  auto r = f.Call(args);
  ASSERT_FALSE(r.UserErr) << r.UserErr.Message();
  const auto& tx = f.zelkor->last;
  EXPECT_TRUE(f.zelkor->discarding);
  // A simulated call has no transaction of its own, so it runs under the zero id with round 255.
  EXPECT_EQ(tx.Tx.UID, dbcommon::NewTxUID(dbcommon::TxID{}, 255));
  EXPECT_EQ(tx.Tx.ActivationBlock, 100);
  EXPECT_EQ(tx.OriginAddress, AddressOf(0x11));
  // The caller counts as both the origin and the direct sender, since no contract stands between
  // them.
  EXPECT_EQ(tx.FromAddress, AddressOf(0x11));
  EXPECT_EQ(tx.ToAddress, AddressOf(0x22));
  EXPECT_EQ(tx.Calldata, (eth::Bytes{0xaa}));
  EXPECT_TRUE(tx.Code.empty());
  EXPECT_EQ(tx.Value, 77);
  EXPECT_EQ(tx.GasLimit, 300000);
  EXPECT_EQ(tx.CreatedAt, f.clock->WallNow());
  EXPECT_TRUE(tx.AddValueToBalance);
  EXPECT_FALSE(tx.WithSigning);
  EXPECT_FALSE(tx.IsSync);
  EXPECT_FALSE(tx.EventsBuilder);
  ASSERT_TRUE(tx.LeaderData);
  EXPECT_EQ(tx.LeaderData->EqOutputs.size(), 1u);
  // A call may be of the read type 2, so the decoder is told that reading is allowed. A replay
  // passes false, as the trace test checks.
  EXPECT_TRUE(f.engine->lastReadAllowed);
  EXPECT_EQ(f.accounts->lastUID, dbcommon::NewTxUID(dbcommon::TxID::FromBytes(HashOf(5).Span()), 2));
}

TEST(TarnwellCall, ExistenceCheck) {
  Fixture f;
  f.Synced(100);
  // Only accepted transactions with an effect: found as accepted, not as finalized.
  f.provider->latestAccepted.TxId = HashOf(5);
  auto args = Write();
  args.To = AddressOf(0x22);
  EXPECT_FALSE(f.Call(args).UserErr);
  // The finalized record still has the zero id, so the contract seen a moment ago as accepted does
  // not exist in this status. The two statuses must not fall back on each other.
  args.Status = "finalized";
  auto nf = f.Call(args);
  EXPECT_TRUE(rt::Is(nf.UserErr, records::ErrContractNotFound));
  EXPECT_EQ(nf.UserErr.Message(), "address " + AddressOf(0x22).Hex() + ": contract not found");
  // A deploy and a call of the zero address never look up.
  int lookups = f.provider->accepted + f.provider->finalized;
  // The status is still "finalized" and To is still set, so a lookup would fail the call. That it
  // succeeds shows a deploy does not look for an existing contract; the unchanged counters confirm
  // it.
  args.Type = 1;
  EXPECT_FALSE(f.Call(args).UserErr);
  EXPECT_EQ(f.zelkor->last.Code, (eth::Bytes{0xc0, 0xde}));
  args.Type = 2;
  args.To = eth::Address{};
  EXPECT_FALSE(f.Call(args).UserErr);
  EXPECT_EQ(f.provider->accepted + f.provider->finalized, lookups);
  // A payload the decoder refuses.
  args.Data.clear();
  EXPECT_EQ(f.Call(args).UserErr.Message(), "failed to decode tx data: rlp: expected list");
}

TEST(TarnwellCall, Outcomes) {
  Fixture f;
  f.Synced(100);
  f.zelkor->outcome.Result.Kind = 0;
  f.zelkor->outcome.Result.ReturnData = DataMap(zelkorcalldata::Value(int64_t{7}));
  auto& ev = f.zelkor->outcome.Result.Events.emplace_back();
  ev.Topics[0].fill(1);
  // The topic in between stays all zero and is left out of the answer, so three positions give two
  // topics, in their original order.
  ev.Topics[2].fill(3);
  ev.Blob = {0xbe, 0xef};
  trace::SubmittedMessage m;
  m.MessageType = 1;
  m.Recipient = AddressOf(0xab);
  // The last byte is the lowest one, so this is the number 16, printed as "0x10" without leading
  // zeros. The value is left unset and appears as "0x0", not as an empty string.
  m.SaltNonce[31] = 0x10;
  f.zelkor->outcome.Result.Messages = {m};
  auto ok = f.Call(Write());
  ASSERT_FALSE(ok.UserErr) << ok.UserErr.Message();
  EXPECT_EQ(ok.Data, *zelkorcalldata::Encode(zelkorcalldata::Value(int64_t{7})));
  ASSERT_EQ(ok.Events.size(), 1u);
  EXPECT_EQ(ok.Events[0].Topics, (std::vector<std::string>{HashOf(1).Hex(), HashOf(3).Hex()}));
  EXPECT_EQ(ok.Events[0].Data, "0xbeef");
  ASSERT_EQ(ok.Messages.size(), 1u);
  EXPECT_EQ(ok.Messages[0].Value, "0x0");
  EXPECT_EQ(ok.Messages[0].SaltNonce, "0x10");
  EXPECT_EQ(ok.Messages[0].Recipient, AddressOf(0xab).Hex());

  // The run itself succeeded, but its return value is not wrapped in a map, so there is nothing to
  // unpack. The client gets that as a user error.
  f.zelkor->outcome.Result.ReturnData = *zelkorcalldata::Encode(zelkorcalldata::Value(int64_t{7}));
  auto noMap = f.Call(Write());
  EXPECT_EQ(noMap.UserErr.Message(), "failed to get return contract result: not a map: invalid calldata format");

  f.zelkor->outcome.Result.Kind = 1;
  f.zelkor->outcome.Result.ReturnData = DataMap(zelkorcalldata::Value("boom"));
  auto user = f.Call(Write());
  EXPECT_TRUE(rt::Is(user.UserErr, records::ErrZelkorExecution));
  // For a failed run the return data is passed on whole, wrapper included. Unpacking the entry
  // under "data" is done for successful runs.
  EXPECT_EQ(user.Data, f.zelkor->outcome.Result.ReturnData);
  EXPECT_EQ(user.StatusCode, 1);
  EXPECT_EQ(user.UserErr.Message().rfind("zelkor execution error: {Kind:1 ", 0), 0u) << user.UserErr.Message();

  // An error of the run outranks the result beside it, which is still filled in: the call fails
  // outright, with no response to read.
  f.zelkor->outcome.Err = rt::New("running contract: internal");
  auto failed = f.service->TarnCall(f.ctx, Write());
  EXPECT_FALSE(failed);
}

// A client's run that ran out of its time, or whose result decodes beyond its budget, failed
// for the client: it is answered as an execution failure with the reason, not as the node's
// error. Any other error of the run stays the node's.
TEST(TarnwellCall, ARunOutOfTimeOrWithTooLargeAResultIsTheClientsFailure) {
  struct Case {
    std::string name;
    rt::Error err;
    std::string textStart;  // empty: the call fails with the error
    eth::Bytes data;
  };
  const eth::Bytes timeoutData = zelkor::TimeoutResult().ReturnData;
  const std::vector<Case> cases = {
      {"time budget spent", rt::Wrap("running Zelkor: hostLoop: EthCall", rt::Error(zelkor::ErrTimedOut)),
       "zelkor execution error: timeout: {Kind:2 ReturnData:" + eth::HexEncode0x(timeoutData), timeoutData},
      {"result too large",
       rt::Wrap("running Zelkor: hostLoop: decoding result calldata",
                rt::Wrapf(zelkor::ErrResultTooLarge, "9 bytes of return data decode to more than 8 bytes")),
       "zelkor execution error: result too large: {Kind:2 ReturnData:0x ", {}},
      {"the node's own failure", rt::New("running Zelkor: hostLoop: StorageRead: disk on fire"), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Synced(100);
    // Both client failures start from the same scripted result, though the second case expects
    // empty data. The answer for a result that is too large therefore cannot be this result passed
    // on as it is; the error decides the reason and the data.
    f.zelkor->outcome.Result = zelkor::TimeoutResult();  // as a run cut off during its execution gives it
    f.zelkor->outcome.Err = c.err;
    auto r = f.service->TarnCall(f.ctx, Write());
    if (c.textStart.empty()) {
      ASSERT_FALSE(r);
      // The node's own failure keeps its exact text and comes back as the call's error. The loop
      // goes on from here, so the check for quiet logs below applies to the clients' failures.
      EXPECT_EQ(r.error().Message(), c.err.Message());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(rt::Is(r->UserErr, records::ErrZelkorExecution));
    EXPECT_THAT(r->UserErr.Message(), ::testing::StartsWith(c.textStart));
    EXPECT_EQ(r->StatusCode, zelkor::kResultVMError);
    EXPECT_EQ(r->Data, c.data);
    EXPECT_EQ(r->SyncedBlock, 100u);
    // A failure caused by the client's request must not be logged at error level, or clients could
    // fill the node's error log at will.
    for (const auto& line : f.log.Lines()) EXPECT_LT(line.level, logging::LogLevel::kError) << line.message;
  }
}

TEST(TarnwellCall, AFullGateAnswersAtOnce) {
  Fixture f(5s, /*gate=*/1);
  f.Synced(100);
  f.zelkor->hold = true;
  threads::Group g = threads::NewGroup(rt::Context::Background());
  records::TarnCallResponse first;
  g.Go([&](const rt::Context&) {
    first = f.Call(Write());
    return rt::Error{};
  });
  // Waits until the first run is inside Zelkor, and so holds the single slot. Without this the
  // second call might take the slot first and be held itself.
  ASSERT_TRUE(f.zelkor->AwaitRunning());
  auto busy = f.Call(Write());
  EXPECT_TRUE(rt::Is(busy.UserErr, records::ErrZelkorBusy));
  // Schema runs draw on the same gate as calls, so the held call blocks this one too.
  auto schema = f.service->GetContractSchema(f.ctx, {0x01});
  ASSERT_TRUE(schema);
  EXPECT_TRUE(rt::Is(schema->UserErr, records::ErrZelkorBusy));
  f.zelkor->Release();
  g.Wait();
  EXPECT_FALSE(first.UserErr);
  EXPECT_FALSE(f.Call(Write()).UserErr);  // the slot came back
  // Three calls were made but two runs started: the busy answer came before Zelkor was reached.
  EXPECT_EQ(f.zelkor->runs, 2);
}

TEST(TarnwellGate, Size) {
  // A positive setting wins over the permits. Otherwise half the permits are used, rounded down
  // and raised to at least 1: 8 gives 4, 1 gives 1 and 0 gives 1. A negative setting counts as
  // unset, so 5 permits give 2.
  EXPECT_EQ(ResolveGateSize(3, 8), 3);
  EXPECT_EQ(ResolveGateSize(0, 8), 4);
  EXPECT_EQ(ResolveGateSize(0, 1), 1);
  EXPECT_EQ(ResolveGateSize(0, 0), 1);
  EXPECT_EQ(ResolveGateSize(-1, 5), 2);
}

TEST(TarnwellGate, OneClientTakesOnlyItsShareOfTheRuns) {
  Fixture f(5s, /*gate=*/4, [](Dependencies& d) { d.clientShare = 2; });
  f.Synced(100);
  f.schemaOutcome.Result.ReturnData = DataMap(zelkorcalldata::Value("{}"));
  f.zelkor->hold = true;
  threads::Group g = threads::NewGroup(rt::Context::Background());
  for (int i = 0; i < 2; ++i) {
    g.Go([&](const rt::Context&) {
      EXPECT_FALSE(f.service->TarnCall(From("10.0.0.1"), Write())->UserErr);
      return rt::Error{};
    });
  }
  {
    // Waits on the number of started runs. AwaitRunning would be satisfied by the first run, when
    // the client holds one slot and its share is not yet used up.
    std::unique_lock lock(f.zelkor->mu);
    ASSERT_TRUE(f.zelkor->cv.wait_for(lock, 10s, [&] { return f.zelkor->runs == 2; }));
  }
  // The client's third run, whatever its kind, is refused while two of the four slots are free
  // (a run would hold here until its context ends).
  auto [bounded, release] = rt::WithTimeout(From("10.0.0.1"), 5s);
  auto third = f.service->TarnCall(bounded, Write());
  release();
  ASSERT_TRUE(third);
  EXPECT_TRUE(rt::Is(third->UserErr, records::ErrClientBusy)) << third->UserErr.Message();
  auto schema = f.service->GetContractSchema(From("10.0.0.1"), {0x01});
  ASSERT_TRUE(schema);
  EXPECT_TRUE(rt::Is(schema->UserErr, records::ErrClientBusy));
  // Another client, and the node itself, still get theirs.
  EXPECT_FALSE(f.service->GetContractSchema(From("10.0.0.2"), {0x01})->UserErr);
  // A context without a client name is the node itself, which is limited by free slots and not by
  // a share. This call and the one before run one after the other, so they need one of the two
  // free slots at a time.
  EXPECT_FALSE(f.service->GetContractSchema(f.ctx, {0x01})->UserErr);
  f.zelkor->Release();
  g.Wait();
  EXPECT_FALSE(f.service->TarnCall(From("10.0.0.1"), Write())->UserErr);  // its slots came back
  // The share follows the same rule as the gate's size: half of 4 is 2, half of 1 is raised to 1,
  // and a positive setting of 3 is used as given.
  EXPECT_EQ(ResolveClientShare(0, 4), 2);
  EXPECT_EQ(ResolveClientShare(0, 1), 1);
  EXPECT_EQ(ResolveClientShare(3, 4), 3);
}

// ---- blocks still to come -------------------------------------------------------------------

// Resumes of parked calls, counted, to be awaited.
struct Resumes {
  // The returned function holds this, so a Resumes must outlive the calls parked with it. The
  // tests ensure that by awaiting the resumes of their accepted calls before they end.
  std::function<void()> Next() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  // The count is a running total and is not reset. After one resume was awaited, a second is
  // awaited with 2, even when it comes from another service.
  bool Await(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

TEST(TarnwellSync, ABlockBeyondTheChainHeadIsRefusedAtOnce) {
  Fixture f(2s);
  f.Synced(100);
  f.chain->latest = 103;
  const eth::BigInt far("72057594037927935");  // 0xffffffffffffff
  auto state = f.service->GetContractState(f.ctx, AddressOf(0x22), far, "accepted");
  ASSERT_TRUE(state);
  EXPECT_TRUE(rt::Is(state->UserErr, records::ErrBlockAhead)) << state->UserErr.Message();
  EXPECT_EQ(state->UserErr.Message(),
            "requested block 72057594037927935 is beyond the chain head 103: block is ahead of the chain head");
  // Past the margin over the head; within it the call would wait.
  auto call = f.Call(Write(eth::BigInt(103 + kHeadMargin + 1)));
  // The head is 103 and the margin 16, so 119 is the last block that would be waited for and 120,
  // asked for here, is the first one refused.
  EXPECT_TRUE(rt::Is(call.UserErr, records::ErrBlockAhead));
  EXPECT_EQ(f.zelkor->runs, 0);
  Resumes resumed;
  // Parking compares with the head the node already knows, here the 103 learned by the two calls
  // above. A block beyond it and a block already synced both return false, and resume is then left
  // uncalled, which is why nothing is awaited.
  EXPECT_FALSE(f.service->WhenSynced(f.ctx, uint64_t{72057594037927935ull}, resumed.Next()));
  EXPECT_FALSE(f.service->WhenSynced(f.ctx, uint64_t{90}, resumed.Next()));  // synced
  EXPECT_EQ(f.service->Parked(), 0u);
}

TEST(TarnwellSync, ACallParksForABlockStillToCome) {
  // With a wait of one hour, a resume in this test can be put down to the published blocks and not
  // to a wait that ran out.
  Fixture f(1h);
  f.Synced(100);
  f.chain->latest = 103;
  (void)f.service->GetZelkorSyncStatus(f.ctx);  // the head, as tarn_syncing learns it
  Resumes resumed;
  ASSERT_TRUE(f.service->WhenSynced(f.ctx, uint64_t{102}, resumed.Next()));
  ASSERT_TRUE(f.service->WhenSynced(f.ctx, uint64_t{105}, resumed.Next()));
  EXPECT_EQ(f.service->Parked(), 2u);
  // Reaches the first target but not the second, so exactly one call leaves the parking place. The
  // second stays until 105 is published.
  f.Synced(102);
  ASSERT_TRUE(resumed.Await(1));
  EXPECT_EQ(f.service->Parked(), 1u);
  f.Synced(105);
  ASSERT_TRUE(resumed.Await(2));
  EXPECT_EQ(f.service->Parked(), 0u);

  // A call whose wait was done answers from the block as it is, without waiting again.
  auto now = f.service->GetContractState(records::WithoutSyncWait(f.ctx), AddressOf(0x22), eth::BigInt(110), "accepted");
  // Block 110 lies within the margin over the head 103, so it is not refused as too far ahead.
  // Without the mark in the context, this call would wait out the hour; with it, the missing five
  // blocks are reported immediately.
  ASSERT_TRUE(now);
  EXPECT_EQ(now->UserErr.Message(),
            "requested block 110 is ahead of Zelkor synced block 105 (5 blocks behind): zelkor not synced");
}

TEST(TarnwellSync, AParkedCallResumesWhenItsWaitEnds) {
  Fixture f(30ms);
  f.Synced(100);
  Resumes resumed;
  ASSERT_TRUE(f.service->WhenSynced(f.ctx, uint64_t{101}, resumed.Next()));
  ASSERT_TRUE(resumed.Await(1));
  EXPECT_EQ(f.service->Parked(), 0u);
  // The caller's context ending ends it too.
  Fixture g(1h);
  g.Synced(100);
  auto [ctx, cancel] = rt::WithCancel(g.ctx);
  // The same counter serves both services, so the resume caused by the cancellation is the second
  // one and is awaited as 2.
  ASSERT_TRUE(g.service->WhenSynced(ctx, uint64_t{101}, resumed.Next()));
  cancel();
  ASSERT_TRUE(resumed.Await(2));
  EXPECT_EQ(g.service->Parked(), 0u);
}

TEST(TarnwellSync, ParkedCallsOfOneClientAreCapped) {
  Fixture f(1h);
  f.Synced(100);
  Resumes resumed;
  for (size_t i = 0; i < kMaxParkedPerClient; ++i) {
    ASSERT_TRUE(f.service->WhenSynced(From("10.0.0.1"), uint64_t{101}, resumed.Next()));
  }
  // The client already has its 64 parked calls, so the next one is turned away. The cap is per
  // client, which is why the other client's call below is still taken.
  EXPECT_FALSE(f.service->WhenSynced(From("10.0.0.1"), uint64_t{101}, resumed.Next()));
  EXPECT_TRUE(f.service->WhenSynced(From("10.0.0.2"), uint64_t{101}, resumed.Next()));
  // Closing the service answers them all.
  f.service->Close();
  // The 64 calls of the first client and the one of the second make 65 resumes. The refused call
  // must not add to them.
  EXPECT_TRUE(resumed.Await(static_cast<int>(kMaxParkedPerClient) + 1));
}

// ---- code, state and schema -----------------------------------------------------------------

dbcommon::StorageStateItem Item(uint8_t slotByte, eth::Bytes value, uint8_t last = 0) {
  // Builds a storage item keyed as the service and FakeStorage expect: the slot's hash in bytes 1
  // to 32 and the page number within the slot in byte 35. A second page of one slot is made by
  // repeating slotByte with last set to 1.
  dbcommon::StorageStateItem it;
  it.Key[0] = 0x48;
  std::fill(it.Key.begin() + 1, it.Key.begin() + 33, slotByte);
  it.Key[35] = last;
  it.Value = std::move(value);
  return it;
}

TEST(TarnwellStorage, CodeAndState) {
  Fixture f;
  f.Synced(10);
  f.provider->latestAccepted.TxId = HashOf(5);
  const std::string accepted = "accepted";
  eth::Bytes slot(32, 0);
  // A code slot starts with the length in four bytes, lowest byte first, followed by the code.
  // Here the length is 5 and the code 1 to 5, whose base64 is the expected "AQIDBAU=".
  slot[0] = 5;
  for (int i = 0; i < 5; ++i) slot[4 + i] = static_cast<uint8_t>(i + 1);
  f.storage->items = {Item(0x01, eth::Bytes(32, 9)), Item(0xcc, slot)};
  auto code = f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, accepted);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->Code, "AQIDBAU=");
  EXPECT_EQ(f.storage->lastVersion, dbcommon::SeqID(7));

  eth::Bytes longSlot(32, 0);
  // Lowest byte first, e8 03 is 0x03e8, or 1000, while 28 bytes follow the length in this page.
  // The bytes missing from storage must lead to an error, not to code padded with zeros.
  longSlot[0] = 0xe8;  // 1000
  longSlot[1] = 0x03;
  f.storage->items = {Item(0xcc, longSlot)};
  auto bad = f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, accepted);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid code format: length exceeds data");
  f.storage->items = {Item(0x01, eth::Bytes(32, 9))};
  EXPECT_EQ(f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, accepted).error().Message(),
            "no code found at address");
  f.storage->items = {};
  EXPECT_EQ(f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, accepted).error().Message(),
            "no code found at address");
  auto empty = f.service->GetContractState(f.ctx, AddressOf(0x22), std::nullopt, accepted);
  ASSERT_TRUE(empty);
  // The hex of "{}". A contract that exists but stores nothing has an empty state, whereas asking
  // the same contract for its code is an error.
  EXPECT_EQ(empty->State, "0x7b7d");

  f.storage->items = {Item(0x01, {0xff}), Item(0x02, {0x00, 0x01}, 1)};
  auto two = f.service->GetContractState(f.ctx, AddressOf(0x22), std::nullopt, accepted);
  ASSERT_TRUE(two);
  std::string json = EncodeStateToJSON(f.storage->items);
  EXPECT_EQ(json, R"({"SAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAAAA":"/w==","SAICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAAAB":"AAE="})");
  // The state answer is the hex of the JSON text, which the service writes without building that
  // text first. Comparing it with the two-step encoding keeps both ways of writing it in
  // agreement.
  EXPECT_EQ(two->State, eth::HexEncode0x(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size())));

  // Not found and not synced are user errors only.
  f.provider->latestAccepted.TxId = eth::Hash{};
  auto nf = f.service->GetContractState(f.ctx, AddressOf(0x22), std::nullopt, accepted);
  ASSERT_TRUE(nf);
  EXPECT_TRUE(rt::Is(nf->UserErr, records::ErrContractNotFound));
  Fixture unsynced(20ms);
  auto ns = unsynced.service->GetContractCode(unsynced.ctx, AddressOf(0x22), eth::BigInt(5), accepted);
  ASSERT_TRUE(ns);
  EXPECT_TRUE(rt::Is(ns->UserErr, records::ErrZelkorNotSynced));
}

TEST(TarnwellStorage, WholeContractAnswersStopAtTheirCap) {
  Fixture f(5s, 1, [](Dependencies& d) { d.maxStateBytes = 300; });
  f.Synced(10);
  f.provider->latestAccepted.TxId = HashOf(5);
  eth::Bytes slot(64, 0);
  // With the four length bytes this makes 44 bytes, so the code crosses the page border at 32 and
  // has to be put together from both pages. Its base64 is 56 characters long, well under the cap
  // of 300.
  slot[0] = 40;  // 40 code bytes, over two pages
  for (int i = 0; i < 40; ++i) slot[4 + i] = static_cast<uint8_t>(i);
  f.storage->items = {Item(0x01, eth::Bytes(32 * 8, 9)), Item(0xcc, slot)};
  // The code comes from the code slot's pages alone.
  auto code = f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, "accepted");
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->Code, utils::Base64Encode(std::span<const uint8_t>(slot).subspan(4, 40)));
  EXPECT_EQ(f.storage->listings, 0);  // no listing of the whole storage
  EXPECT_LE(f.storage->slotReads, 8);

  // A state answer past the cap is refused, naming the setting; the listing was capped too.
  auto state = f.service->GetContractState(f.ctx, AddressOf(0x22), std::nullopt, "accepted");
  ASSERT_FALSE(state);
  EXPECT_TRUE(rt::Is(state.error(), records::ErrAnswerTooLarge));
  EXPECT_EQ(state.error().Message(), "contract state exceeds node.rpc.max_contract_state_bytes (300 bytes)");
  // The repository must receive a real limit: 0 would mean none, and the whole storage would be
  // collected before being refused. The values here add up to 320 bytes, more than any limit up to
  // 300, so the listing already stops.
  EXPECT_GT(f.storage->lastMaxBytes, 0u);
  EXPECT_LE(f.storage->lastMaxBytes, 300u);
  // Under it, the same state as the whole-object encoding.
  f.storage->items = {Item(0x01, {0xff}), Item(0x02, {0x00, 0x01}, 1)};
  auto small = f.service->GetContractState(f.ctx, AddressOf(0x22), std::nullopt, "accepted");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->State.size(), StateHexSize(f.storage->items));
  // Code whose answer would pass the cap.
  eth::Bytes big(32, 0);
  big[0] = 0xe8;  // 1000 bytes
  big[1] = 0x03;
  f.storage->items = {Item(0xcc, big)};
  auto large = f.service->GetContractCode(f.ctx, AddressOf(0x22), std::nullopt, "accepted");
  ASSERT_FALSE(large);
  // The same slot without a cap gives "length exceeds data" in the test above. Here the cap is
  // reported instead, so the size is judged from the stored length before the missing code is
  // found out.
  EXPECT_EQ(large.error().Message(), "contract code exceeds node.rpc.max_contract_state_bytes (300 bytes)");
}

TEST(TarnwellSchema, RunAndAnswers) {
  Fixture f;
  f.schemaOutcome.Result.Kind = 0;
  f.schemaOutcome.Result.ReturnData = DataMap(zelkorcalldata::Value(R"({"ctor":{"params":[]}})"));
  eth::Bytes seen;
  f.schemaHostRead = [&](const rt::Context& ctx, zelkor::NodeInterface& host) {
    // Filling the buffer with ee shows which bytes the host writes. Ten bytes are asked for and
    // seven exist, four of length and three of code, so the last three must keep ee.
    std::vector<uint8_t> buf(10, 0xee);
    ASSERT_FALSE(host.StorageRead(ctx, 0, eth::Address{}, HashOf(0xcc), 0, buf));
    seen = buf;
    std::vector<uint8_t> other(4, 0xee);
    // Another address has nothing stored during a schema run. The read succeeds and leaves the
    // buffer as it was, as a read of pages that do not exist should.
    ASSERT_FALSE(host.StorageRead(ctx, 0, AddressOf(1), HashOf(0xcc), 0, other));
    EXPECT_EQ(other, std::vector<uint8_t>(4, 0xee));
  };
  auto ok = f.service->GetContractSchema(f.ctx, {0x61, 0x62, 0x63});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->UserErr);
  EXPECT_EQ(ok->Schema, R"({"ctor":{"params":[]}})");
  EXPECT_EQ(seen, (std::vector<uint8_t>{3, 0, 0, 0, 0x61, 0x62, 0x63, 0xee, 0xee, 0xee}));
  EXPECT_EQ(f.schemaData.Permissions, std::vector<zelkor::Permission>{'r'});
  // The code is not handed over in the run data. The run finds it by reading the code slot of the
  // zero address through the host, as the read above did.
  EXPECT_FALSE(f.schemaData.Code);
  EXPECT_FALSE(f.schemaMsg.IsInit);
  EXPECT_EQ(f.schemaData.StoragePagesLimit, 1000u);  // the fake clock starts on 2026-01-01
  EXPECT_EQ(f.schemaMsg.Calldata,
            *zelkorcalldata::Encode(zelkorcalldata::Value(zelkorcalldata::Map{{"method", zelkorcalldata::Value("#get-schema")}})));

  // 11145600 seconds are 129 days: 120 up to the end of April and 9 more. The page limit follows
  // the date of the run, taken from the injected clock, so the test moves the clock to reach the
  // higher one.
  f.clock->Advance(std::chrono::seconds(11145600));  // 2026-05-10T00:00:00Z
  ASSERT_TRUE(f.service->GetContractSchema(f.ctx, {0x01}));
  EXPECT_EQ(f.schemaData.StoragePagesLimit, 655360u);

  struct Case {
    uint8_t kind;
    eth::Bytes ret;
    std::string userErr;
  };
  eth::Bytes manyTinyValues = *eth::HexDecode("0e" "0464617461" "85808010");  // {"data": 2^22 elements}
  manyTinyValues.insert(manyTinyValues.end(), size_t{1} << 22, 0x09);
  const std::vector<Case> cases = {
      {0, DataMap(zelkorcalldata::Value(int64_t{5})),
       "failed to extract json from call data: data is not a string: invalid calldata format"},
      // Decoded within the run's result budget, as the run decoded it: 4 Mi one-byte values
      // under "data" would take some forty times their bytes.
      {0, manyTinyValues,
       "failed to extract json from call data: decoding map value for key data: decoding array element 0: "
       "decoded value too large for its limit: invalid calldata format"},
      {1, DataMap(zelkorcalldata::Value("bad input")), "UserError: bad input"},
      {2, DataMap(zelkorcalldata::Value("oom")), "VMError: oom"},
      {3, {}, "InternalError"},
      {9, {}, ""},
  };
  for (const auto& c : cases) {
    f.schemaOutcome.Result.Kind = c.kind;
    f.schemaOutcome.Result.ReturnData = c.ret;
    auto r = f.service->GetContractSchema(f.ctx, {0x01});
    ASSERT_TRUE(r);
    // Checked apart from the text because the unknown kind 9 has an empty message, yet must still
    // count as an error. Testing the message alone would not tell it from a success.
    EXPECT_TRUE(r->UserErr) << int(c.kind);
    EXPECT_EQ(r->UserErr.Message(), c.userErr) << int(c.kind);
  }
  // A schema run out of its time or with too large a result failed for the client.
  f.schemaOutcome.Result = zelkor::TimeoutResult();
  for (const auto& [err, want] : std::vector<std::pair<rt::Error, std::string>>{
           {rt::Wrap("hostLoop: EthCall", rt::Error(zelkor::ErrTimedOut)), "VMError: timeout"},
           {rt::Wrap("hostLoop: decoding result calldata", rt::Error(zelkor::ErrResultTooLarge)), "VMError: result too large"}}) {
    f.schemaOutcome.Err = err;
    auto r = f.service->GetContractSchema(f.ctx, {0x01});
    // The scripted result is the time-out result in both cases, so the different messages show
    // that the reason is taken from the error.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->UserErr.Message(), want);
  }
  f.schemaOutcome.Err = rt::New("manager down");
  auto failed = f.service->GetContractSchema(f.ctx, {0x01});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Error running Zelkor: manager down");
}

// ---- receipts, statuses, sync ----------------------------------------------------------------

TEST(TarnwellChain, ReceiptStatusAndSyncStatus) {
  Fixture f;
  // The chain record still has the zero id, which means the transaction is unknown. This is
  // answered as a user error, and the call itself succeeds.
  auto unknown = f.service->GetTransactionReceipt(f.ctx, HashOf(1));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(rt::Is(unknown->UserErr, records::ErrTransactionNotFound));
  EXPECT_FALSE(f.contracts->lastBlock);

  auto& d = f.contracts->data;
  d.Id = HashOf(0xab);
  d.Status = 5;
  d.TxSlot = 3;
  d.TxCalldata = {};
  d.Timestamps.Created = 1700000000;
  bindcommon::ITransactionsRoundData r0;
  r0.Round = 0;
  r0.RoundValidators = {AddressOf(0xAA)};
  r0.ValidatorVotes = {1, 2, 1};
  r0.ValidatorVotesHash = {HashOf(0x0f)};
  bindcommon::ITransactionsRoundData r1;
  r1.Round = 1;
  // Too large for any built-in integer, so the long decimal number in the expected text shows that
  // the bond is printed in full and unquoted, not rounded through a floating-point value.
  r1.AppealBond = eth::U256(1) << 200;
  d.RoundData = {r0, r1};
  auto receipt = f.service->GetTransactionReceipt(f.ctx, HashOf(0xab));
  ASSERT_TRUE(receipt);
  const std::string zero40 = "0x" + std::string(40, '0');
  const std::string zero64 = "0x" + std::string(64, '0');
  // The two rounds pin down how empty lists are written: validators and votes that are missing
  // appear as null, while missing hashes appear as []. Filled votes are base64, so 1, 2, 1 becomes
  // "AQIB".
  EXPECT_EQ(records::TransactionDataJSON(receipt->Data),
            R"({"id":")" + HashOf(0xab).Hex() + R"(","txOrigin":")" + zero40 + R"(","sender":")" + zero40 +
                R"(","recipient":")" + zero40 + R"(","activator":")" + zero40 +
                R"(","status":5,"previousStatus":0,"txSlot":3,"initialRotations":0,"numOfInitialValidators":0,)"
                R"("randomSeed":")" + zero64 + R"(","txExecutionHash":")" + zero64 +
                R"(","txCallData":"","eqBlocksOutputs":"","timestamps":{"Created":1700000000,"Pending":0,"Activated":0,)"
                R"("Proposed":0,"Committed":0,"LastVote":0,"AppealSubmitted":0,"LeaderRevealed":0},"result":0,)"
                R"("txExecutionResult":0,"epoch":0,"resultHash":")" + zero64 +
                R"(","validUntil":0,"readStateBlockRanges":null,"roundData":[)"
                R"({"round":0,"leaderIndex":0,"votesCommitted":0,"votesRevealed":0,"appealBond":0,"rotationsLeft":0,)"
                R"("result":0,"roundValidators":["0x)" + std::string(40, 'a') + R"("],"validatorVotes":"AQIB",)"
                R"("validatorVotesHash":[")" + std::string(64, 'f').replace(0, 64, eth::HexEncode(HashOf(0x0f).Span())) +
                R"("],"validatorResultHash":[]},)"
                R"({"round":1,"leaderIndex":0,"votesCommitted":0,"votesRevealed":0,)"
                R"("appealBond":1606938044258990275541962092341162602522202993782792835301376,"rotationsLeft":0,)"
                R"("result":0,"roundValidators":null,"validatorVotes":null,"validatorVotesHash":[],"validatorResultHash":[]}]})");

  f.contracts->status = types::TxStatus::Finalized;
  auto st = f.service->GetTransactionStatus(f.ctx, std::string(64, 'a'), std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "Finalized");
  EXPECT_EQ(st->StatusCode, 7);
  EXPECT_EQ(f.contracts->lastTimestamp, 1767225600);  // the fake clock's now
  // A timestamp of 0 is passed to the chain as it is and must not be confused with a missing one,
  // which stands for the current time as in the call before.
  ASSERT_TRUE(f.service->GetTransactionStatus(f.ctx, std::string(64, 'a'), 0));
  EXPECT_EQ(f.contracts->lastTimestamp, 0);
  EXPECT_EQ(f.service->GetTransactionStatus(f.ctx, std::string(64, 'a'), -1)->UserErr.Message(),
            "timestamp must not be negative");
  EXPECT_EQ(f.service->GetTransactionStatus(f.ctx, "", 0)->UserErr.Message(), "invalid transaction ID format");
  EXPECT_EQ(f.service->GetTransactionStatus(f.ctx, "abcd", 0)->UserErr.Message(), "transaction ID must be 32 bytes");
  f.contracts->err = rt::New("retries exhausted");
  EXPECT_FALSE(f.service->GetTransactionStatus(f.ctx, std::string(64, 'a'), 0));
  EXPECT_EQ(f.log.Count("failed to get transaction status from consensus contracts"), 1u);

  f.Synced(100);
  f.chain->err = {};
  f.chain->latest = 103;
  auto sync = f.service->GetZelkorSyncStatus(f.ctx);
  ASSERT_TRUE(sync);
  // 0x64 is 100 and 0x67 is 103, so the node is 3 blocks behind. The block numbers are hex strings
  // while the distance is a plain number.
  EXPECT_EQ(records::SyncingJSON(*sync), R"({"syncedBlock":"0x64","latestBlock":"0x67","blocksBehind":3})");
  f.chain->err = rt::New("dial tcp");
  EXPECT_EQ(f.service->GetZelkorSyncStatus(f.ctx).error().Message(), "failed to get latest block number: dial tcp");
}

// However many clients ask tarn_syncing at once, the node's chain client has one head read out
// for them: calls that come while it is out get its answer, a call whose client went does not
// take the others' answer with it, and a waiting call gives up within its own read time.
TEST(TarnwellChain, SyncStatusCallsShareOneHeadRead) {
  Fixture f(5s, 1, [](Dependencies& d) { d.chainReadTimeout = 2s; });
  f.Synced(100);
  f.chain->latest = 103;
  f.chain->held = true;
  auto [leaderCtx, leaderGone] = rt::WithCancel(f.ctx);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  callers.emplace_back([&, lctx = leaderCtx] { EXPECT_FALSE(f.service->GetZelkorSyncStatus(lctx)); });
  // Makes sure that the first caller's read is the one out before others ask. The waiters would
  // otherwise compete with it, and cancelling its context would not end the shared read.
  ASSERT_TRUE(f.chain->AwaitInFlight(1));
  constexpr int kWaiters = 7;
  for (int i = 0; i < kWaiters; ++i) {
    callers.emplace_back([&] {
      auto r = f.service->GetZelkorSyncStatus(f.ctx);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(records::SyncingJSON(*r), R"({"syncedBlock":"0x64","latestBlock":"0x67","blocksBehind":3})");
      ++answered;
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return f.service->HeadReadWaitersForTest() == kWaiters; }, 10s));
  EXPECT_EQ(f.chain->reads, 1);
  // The first caller goes: one of the others reads anew, for all of them.
  leaderGone();
  ASSERT_TRUE(f.chain->AwaitInFlight(1));
  // The read count above may still be that of the first caller's read on its way out. The number
  // of waiters falling from seven to six is what tells that one of them has taken over and is
  // reading for the others.
  ASSERT_TRUE(testsupport::Eventually([&] { return f.service->HeadReadWaitersForTest() == kWaiters - 1; }, 10s));
  f.chain->Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kWaiters);
  // One read was abandoned with its caller and one answered the seven that stayed. More would mean
  // that waiters had gone to the chain on their own.
  EXPECT_EQ(f.chain->reads, 2);

  // A read that runs out of its time: the waiting calls are told the chain is unavailable.
  Fixture slow(5s, 1, [](Dependencies& d) { d.chainReadTimeout = 100ms; });
  slow.chain->held = true;
  std::vector<std::thread> more;
  for (int i = 0; i < 3; ++i) {
    more.emplace_back([&] {
      auto r = slow.service->GetZelkorSyncStatus(slow.ctx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(rt::Is(r.error(), records::ErrChainUnavailable)) << r.error().Message();
    });
  }
  for (auto& t : more) t.join();
  // An upper bound, since it depends on timing whether the three calls share a read or follow one
  // another. What matters is that no call reads more than once.
  EXPECT_LE(slow.chain->reads, 3);
}

// ---- debug trace ----------------------------------------------------------------------------

TEST(TarnwellChain, WithTheChainCutStoredAnswersComeAtOnceAndChainReadsFailInTime) {
  Fixture f(5s, 1, [](Dependencies& d) { d.chainReadTimeout = 50ms; });
  auto& d = f.contracts->data;
  d.Id = HashOf(0xab);
  d.Status = static_cast<uint8_t>(types::TxStatus::Finalized);
  d.TxCalldata = {0x01, 0x02};
  // This first read, made while the chain still answers, is what fills the store of finalized
  // receipts used by the rest of the test.
  ASSERT_TRUE(f.service->GetTransactionReceipt(f.ctx, HashOf(0xab)));
  f.contracts->cut = true;
  const int reads = f.contracts->reads.load();

  auto stored = f.service->GetTransactionReceipt(f.ctx, HashOf(0xab));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Data.Tx.TxCalldata, (eth::Bytes{0x01, 0x02}));
  // A kept receipt also answers the status query, and the id is matched although it comes here as
  // hex text without a prefix.
  auto status = f.service->GetTransactionStatus(f.ctx, eth::HexEncode(HashOf(0xab).Span()), std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "Finalized");
  EXPECT_EQ(status->StatusCode, 7);
  EXPECT_EQ(f.contracts->reads.load(), reads);  // neither asked the chain

  // What needs the chain fails once its read's time is up, as the chain being unavailable.
  auto other = f.service->GetTransactionReceipt(f.ctx, HashOf(0xcd));
  // The fake would hang for 10 s. The 50 ms read time ends it, and the error names the chain as
  // the cause, although the caller's own context is still alive.
  ASSERT_FALSE(other);
  EXPECT_TRUE(rt::Is(other.error(), records::ErrChainUnavailable)) << other.error().Message();
  auto otherStatus = f.service->GetTransactionStatus(f.ctx, eth::HexEncode(HashOf(0xcd).Span()), std::nullopt);
  ASSERT_FALSE(otherStatus);
  EXPECT_TRUE(rt::Is(otherStatus.error(), records::ErrChainUnavailable));
  // An accepted transaction is not kept: its receipt may still change.
  f.contracts->cut = false;
  d.Id = HashOf(0xef);
  d.Status = 5;
  ASSERT_TRUE(f.service->GetTransactionReceipt(f.ctx, HashOf(0xef)));
  f.contracts->cut = true;
  EXPECT_FALSE(f.service->GetTransactionReceipt(f.ctx, HashOf(0xef)));
}

TEST(TarnwellTrace, StoredReplayedAndRefused) {
  Fixture f;
  trace::VMResult stored;
  stored.Kind = 1;
  stored.ReturnData = {0x01};
  stored.RunTime = std::chrono::milliseconds(1500);
  stored.EqOutputs = {{0xab}};
  // Each log entry is itself JSON and is placed in the answer as an object, not as a quoted
  // string.
  stored.ZelkorLog = {R"({"m":1})"};
  f.traces->stored = stored;
  auto fromStore = f.service->DebugTraceTransaction(f.ctx, dbcommon::TxID::FromBytes(HashOf(0x0a).Span()), 0);
  ASSERT_TRUE(fromStore);
  EXPECT_EQ(f.zelkor->runs, 0);
  EXPECT_EQ(records::DebugTraceJSON(*fromStore),
            R"({"transaction_id":")" + HashOf(0x0a).Hex() +
                R"(","result_code":1,"return_data":"0x01","stdout":"","stderr":"","zelkor_log":[{"m":1}],)"
                R"("storage_proof":")" + "0x" + std::string(64, '0') + R"(","run_time":"1.5s","eq_outputs":["0xab"]})");

  struct RunTime {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The expected texts choose the unit by size, drop trailing zeros after the point and keep lower
  // units once minutes are reached: 90 s is "1m30s" and 2 h is "2h0m0s".
  for (const auto& rt : std::vector<RunTime>{{0ns, "0s"}, {1500us, "1.5ms"}, {90s, "1m30s"}, {2h, "2h0m0s"}, {999ns, "999ns"}}) {
    records::DebugTraceTransactionResponse r;
    r.Result.RunTime = rt.d;
    EXPECT_NE(records::DebugTraceJSON(r).find("\"run_time\":\"" + rt.text + "\""), std::string::npos) << rt.text;
  }

  // With no stored trace the service turns to the chain. The record there still has the zero id,
  // so the transaction is unknown, which for a trace is an error and not a user error inside a
  // response.
  f.traces->stored.reset();
  auto id = dbcommon::TxID::FromBytes(HashOf(0x0b).Span());
  auto unknown = f.service->DebugTraceTransaction(f.ctx, id, 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(rt::Is(unknown.error(), records::ErrTransactionNotFound));

  f.contracts->data.Id = HashOf(0x0b);
  f.contracts->data.Recipient = AddressOf(0x33);
  // Two rounds make 0 and 1 valid. Asking for 2 is the first failure, and its message gives the
  // number of rounds and then the round asked for, hence "2 <= 2".
  f.contracts->data.RoundData.resize(2);
  auto beyond = f.service->DebugTraceTransaction(f.ctx, id, 2);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(rt::Is(beyond.error(), records::ErrRoundNotFound));
  EXPECT_EQ(beyond.error().Message(), "round not found (2 <= 2)");
  EXPECT_EQ(f.service->DebugTraceTransaction(f.ctx, id, 255).error().Message(), "round not found (2 <= 255)");

  f.zelkor->outcome.Result.Kind = 0;
  auto replayed = f.service->DebugTraceTransaction(f.ctx, id, 1);
  ASSERT_TRUE(replayed) << replayed.error().Message();
  const auto& tx = f.zelkor->last;
  EXPECT_TRUE(f.zelkor->discarding);
  EXPECT_EQ(tx.Tx.UID, dbcommon::NewTxUID(id, 1));
  EXPECT_EQ(tx.Tx.ActivationBlock, 42);
  // Unlike in a simulated call, origin and sender differ in a replay: the origin is the activator
  // and the sender the transaction's own.
  EXPECT_EQ(tx.OriginAddress, AddressOf(1));
  EXPECT_EQ(tx.FromAddress, AddressOf(2));
  EXPECT_EQ(tx.ToAddress, AddressOf(0x33));
  EXPECT_EQ(tx.GasLimit, 1000000);
  EXPECT_EQ(tx.Value, 9);
  // A replay runs in sync mode, so that it follows the recorded leader data, yet with the
  // discarding writer checked above. The cleanup hook must be set in this mode and do nothing, as
  // there is no stored state to clean up.
  EXPECT_TRUE(tx.IsSync);
  ASSERT_TRUE(tx.OnSyncCleanup);
  tx.OnSyncCleanup(zelkor::VMResult{});  // does nothing
  EXPECT_FALSE(f.engine->lastReadAllowed);
  EXPECT_EQ(f.engine->lastType, 0);

  // An error other than not found must not lead to a replay, because that would cover up a damaged
  // record with a freshly computed answer.
  f.traces->err = rt::New("corrupt record");
  auto corrupt = f.service->DebugTraceTransaction(f.ctx, id, 1);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Message(), "failed to retrieve trace: corrupt record");
  f.traces->err = {};
  f.contracts->err = rt::New("chain down");
  auto down = f.service->DebugTraceTransaction(f.ctx, id, 1);
  ASSERT_FALSE(down);
  // A failed chain read is classed as transaction not found, but keeps the chain's own text, so
  // the reason is still visible to whoever reads the message.
  EXPECT_TRUE(rt::Is(down.error(), records::ErrTransactionNotFound));
  EXPECT_EQ(down.error().Message(), "chain down");
}

// A round decided on the leader's time-out has no leader data, so a run of it cannot be made
// (the facade refuses a sync run without it); the state sync applied it as the time-out result
// without a run, and the replay answers exactly that.
TEST(TarnwellTrace, ARoundDecidedOnTheLeadersTimeoutReplaysAsTheTimeoutResult) {
  Fixture f;
  auto id = dbcommon::TxID::FromBytes(HashOf(0x0c).Span());
  f.contracts->data.Id = HashOf(0x0c);
  f.contracts->data.RoundData.resize(1);
  f.engine->leaderTimedOut = true;
  // A run would fail with this error, so the replay can succeed only by not running at all. The
  // run count below checks the same thing directly.
  f.zelkor->outcome.Err = rt::New("can not sync without leader data");
  auto replayed = f.service->DebugTraceTransaction(f.ctx, id, 0);
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(f.zelkor->runs, 0);
  trace::VMResult timedOut;
  // The expected result comes from the same helper the engine side offers, so the test follows the
  // time-out result if its contents change and does not fix its bytes here.
  zelkor::SetToTimeout(timedOut);
  EXPECT_EQ(replayed->Result.Kind, timedOut.Kind);
  EXPECT_EQ(replayed->Result.ReturnData, timedOut.ReturnData);
  EXPECT_EQ(replayed->TransactionID, id);
}

}  // namespace
}  // namespace tw::services::tarnwell
