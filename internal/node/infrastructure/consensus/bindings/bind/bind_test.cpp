/*
 * Drives the contract binding layer against a scripted in-memory chain, so no node is needed. The
 * fixture binds one fake backend into all three roles of a handle; a test scripts the fake's
 * replies, goes through the handle or the typed event helpers, then checks both the result and
 * what the fake recorded. Logs are built from the same parsed ABI that the handle decodes with. In
 * the watch tests the test plays the chain: it must subscribe first, because subscribing replaces
 * the channel it then sends logs into.
 */
#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/abi/value_int.hpp"

namespace tw::bind {
namespace {

namespace abi = eth::abi;

// The entries are picked for their edges: small returns a uint8, so a 32-byte word can be out of
// range; set takes one word, which fixes its calldata length; Moved splits its fields between a
// topic and the data; Other supplies a signature that Moved must refuse.
AbiMetadata kMeta(R"([
  {"type":"function","name":"small","inputs":[],"outputs":[{"name":"","type":"uint8"}],"stateMutability":"view"},
  {"type":"function","name":"set","inputs":[{"name":"v","type":"uint256"}],"outputs":[],"stateMutability":"nonpayable"},
  {"type":"event","name":"Moved","anonymous":false,"inputs":[
    {"name":"id","type":"bytes32","indexed":true},{"name":"n","type":"uint256","indexed":false}]},
  {"type":"event","name":"Other","anonymous":false,"inputs":[]}
])", "");

struct Moved {
  eth::Hash Id;
  eth::U256 N;
  RawLog Raw;
  // Values arrive in the order of the event's inputs, id and then n, although one travels as a
  // topic and the other as data. Raw stays empty here; the tests expect it to hold the source log
  // once parsing is done.
  static Moved FromValues(const abi::List& v) { return Moved{abi::AsHash(v[0]), abi::AsU256(v[1]), {}}; }
};

class FakeSub : public Subscription {
 public:
  // The queue is handed out by value, so a copy has to share its state with the member: the tests
  // post to and close the member and expect the watcher to notice.
  rt::Chan<rt::Error> Err() const override { return err; }
  void Unsubscribe() override {
    // Counting before closing lets a test show that the chain side was released exactly once,
    // whichever side ended the watch.
    ++unsubscribes;
    err.Close();
  }
  // One slot lets a test post a failure with TrySend before the watcher is ready to receive it.
  rt::Chan<rt::Error> err{1};
  // Atomic because the watch task may unsubscribe on its own thread while the test reads the
  // count.
  std::atomic<int> unsubscribes{0};
};

struct Fake : ChainBackend {
  // Scripted replies.
  rt::Result<eth::Bytes> callReply = eth::Bytes{};
  // Empty by default, which the binding reports as a missing contract when a call also returns
  // nothing.
  eth::Bytes code;
  std::vector<RawLog> logs;
  // What reached the fake.
  std::vector<std::string> calls;
  // An empty optional means either that no call came or that the call named no block, so a nullopt
  // check tells something only after an earlier call has stored a number.
  std::optional<uint64_t> callBlock, codeBlock;
  FilterQuery lastQuery;
  std::vector<SignedTx> sent;
  // Only a placeholder until SubscribeFilterLogs overwrites it with the watcher's channel.
  rt::Chan<RawLog> liveSink{1};
  std::shared_ptr<FakeSub> liveSub = std::make_shared<FakeSub>();

  rt::Result<eth::Bytes> CallContract(const rt::Context&, const CallMsg&, std::optional<uint64_t> b) override {
    calls.push_back("CallContract");
    callBlock = b;
    return callReply;
  }
  rt::Result<eth::Bytes> CodeAt(const rt::Context&, const eth::Address&, std::optional<uint64_t> b) override {
    calls.push_back("CodeAt");
    codeBlock = b;
    return code;
  }
  rt::Result<Header> HeaderByNumber(const rt::Context&, std::optional<uint64_t>) override {
    calls.push_back("HeaderByNumber");
    // The base fee of 100 and the suggested tip of 3 below feed the expected fee cap of 203.
    return Header{.baseFee = eth::U256(100)};
  }
  rt::Result<eth::Bytes> PendingCodeAt(const rt::Context&, const eth::Address&) override {
    calls.push_back("PendingCodeAt");
    // One byte is enough to make the target count as a contract, so filling in the gas can go on
    // to the estimate.
    return eth::Bytes{1};
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address&) override {
    calls.push_back("PendingNonceAt");
    return 7;
  }
  rt::Result<eth::U256> SuggestGasPrice(const rt::Context&) override { return eth::U256(1); }
  rt::Result<eth::U256> SuggestGasTipCap(const rt::Context&) override {
    calls.push_back("SuggestGasTipCap");
    return eth::U256(3);
  }
  rt::Result<uint64_t> EstimateGas(const rt::Context&, const CallMsg&) override {
    calls.push_back("EstimateGas");
    return 21000;
  }
  rt::Error SendTransaction(const rt::Context&, const SignedTx& tx) override {
    calls.push_back("SendTransaction");
    sent.push_back(tx);
    return {};
  }
  rt::Result<std::vector<RawLog>> FilterLogs(const rt::Context&, const FilterQuery& q) override {
    // Filtering and subscribing share this record, so it shows the latest query of either kind.
    // The query is kept but not applied: the scripted logs come back whatever range or topics were
    // asked for.
    lastQuery = q;
    return logs;
  }
  rt::Result<std::shared_ptr<Subscription>> SubscribeFilterLogs(const rt::Context&, const FilterQuery& q,
                                                                rt::Chan<RawLog> sink) override {
    lastQuery = q;
    // Keeping the caller's own channel lets the test inject logs as if the chain had sent them.
    liveSink = sink;
    return std::shared_ptr<Subscription>(liveSub);
  }
};

// The next item of an error queue: an error, or none once the queue is closed. (Recv cannot
// tell a received error from a failure to receive, so the queue is read through Select.)
std::optional<rt::Error> NextError(const rt::Chan<rt::Error>& ch) {
  std::optional<rt::Error> out;
  // Select also succeeds on a closed queue and then leaves out empty, which is how callers tell a
  // clean end from a delivered error.
  EXPECT_TRUE(rt::Select(rt::Context::Background(), rt::RecvCase(ch, out)));
  return out;
}

const eth::Address kContract = *eth::Address::Parse("0x00000000000000000000000000000000000000c0");

// GoogleTest builds a new fixture for each test, so scripted replies and recorded calls do not
// leak between tests. The fake must stay declared above the handle, whose initializer uses it.
struct Frame : ::testing::Test {
  std::shared_ptr<Fake> fake = std::make_shared<Fake>();
  std::shared_ptr<const ContractHandle> handle = *Bind(kMeta, kContract, fake, fake, fake);

  // The number n is both the data word and the block number, so a test can match a decoded record
  // with its raw log: MovedLog(2, 11) has an id of 32 bytes of 0x02, N of 11 and block 11.
  RawLog MovedLog(uint8_t id, uint64_t n) {
    const auto& e = *handle->Abi().FindEvent("Moved");
    RawLog l;
    l.address = kContract;
    eth::Hash h;
    h.bytes.fill(id);
    l.topics = {e.id, h};
    // The data types cover just the inputs that are not indexed, hence one value here; the id is
    // already in the topics.
    l.data = *abi::Encode(e.dataTypes, std::vector<abi::Value>{abi::Value::Uint(n)});
    l.blockNumber = n;
    return l;
  }
  RawLog OtherLog() {
    RawLog l;
    l.topics = {handle->Abi().FindEvent("Other")->id};
    return l;
  }
};

TEST_F(Frame, MetadataParsesOnceAndHandlesCopyIt) {
  auto a = kMeta.GetAbi();
  auto b = kMeta.GetAbi();
  ASSERT_TRUE(a && b);
  // Comparing pointers, not contents, shows that the second call returns the first parse instead
  // of making another.
  EXPECT_EQ(a->get(), b->get());
  AbiMetadata broken("[{", "");
  EXPECT_FALSE(Bind(broken, kContract, fake, nullptr, nullptr));
  EXPECT_FALSE(broken.GetAbi());  // a failed parse is not kept: it fails again, it does not crash
}

TEST_F(Frame, ViewCallsTellMissingCodeFromBadOutputs) {
  // An empty reply is ambiguous, so it alone leads to a CodeAt lookup; a bad word or a backend
  // error is reported without one. In the uint8 row, 61 zeros and "100" make 64 hex digits, one
  // word holding 256, just above the range.
  struct Case {
    std::string name;
    rt::Result<eth::Bytes> reply;
    eth::Bytes code;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"no code", eth::Bytes{}, {}, "no contract code at given address", {"CallContract", "CodeAt"}},
      {"empty answer from a contract", eth::Bytes{}, {0x60}, "abi: data too short: need 32 bytes at offset 0, have 0",
       {"CallContract", "CodeAt"}},
      {"uint8 above 255", *eth::HexDecode(std::string(61, '0').append("100")), {}, "abi: improperly encoded uint8 value",
       {"CallContract"}},
      {"backend failure unchanged", rt::Result<eth::Bytes>(rt::New("boom")), {}, "boom", {"CallContract"}},
  };
  for (auto& c : cases) {
    // The whole call list is compared for each row, so entries of the row before must go.
    fake->calls.clear();
    fake->callReply = c.reply;
    fake->code = c.code;
    auto out = handle->Call(CallOpts{.blockNumber = 12}, "small", {});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.want) << c.name;
    EXPECT_EQ(fake->calls, c.calls) << c.name;
  }
  EXPECT_EQ(fake->codeBlock, std::optional<uint64_t>(12));  // the code is read at the call's block

  // 62 zeros and "ff" give one word holding 255, the largest uint8, so the upper bound itself is
  // accepted.
  fake->callReply = *eth::HexDecode(std::string(62, '0').append("ff"));
  auto out = handle->Call(CallOpts{}, "small", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(abi::AsUint64((*out)[0]), 255u);
  // The loop left 12 here, so nullopt proves that this call passed on no block.
  EXPECT_EQ(fake->callBlock, std::nullopt);
}

// Does no cryptography: it returns the transaction it was given, so a test can read the filled-in
// fields from the result.
SignerFn TestSigner() {
  return [](const eth::Address& from, const DynamicFeeTx& tx) -> rt::Result<SignedTx> {
    return SignedTx{.tx = tx, .from = from, .raw = {0x02}, .hash = {}};
  };
}

TEST_F(Frame, FilledTransactOptionsSendDirectly) {
  TransactOpts opts{.nonce = 4, .signer = TestSigner(), .gasFeeCap = eth::U256(50), .gasTipCap = eth::U256(2),
                    .gasLimit = 90000};
  auto tx = handle->Transact(opts, "set", std::vector<abi::Value>{abi::Value::Uint(1)});
  ASSERT_TRUE(tx) << tx.error().Message();
  // With nonce, fees and gas all given, nothing has to be looked up, and the send is the sole
  // contact with the backend.
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SendTransaction"});
  EXPECT_EQ(tx->tx.nonce, 4u);
  EXPECT_EQ(tx->tx.gas, 90000u);
  EXPECT_EQ(tx->tx.gasFeeCap, eth::U256(50));
  EXPECT_EQ(tx->tx.to, kContract);
  // 4 selector bytes and one 32-byte argument make 36.
  EXPECT_EQ(tx->tx.data.size(), 36u);
}

TEST_F(Frame, OpenTransactOptionsAreFilledFromTheChain) {
  TransactOpts opts{.signer = TestSigner(), .noSend = true};
  auto tx = handle->Transact(opts, "set", std::vector<abi::Value>{abi::Value::Uint(1)});
  ASSERT_TRUE(tx) << tx.error().Message();
  // The order is part of the check: fees first, then code and gas, the nonce last. With noSend the
  // transaction is still signed and returned, but SendTransaction is missing from the list.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SuggestGasTipCap", "HeaderByNumber", "PendingCodeAt",
                                                   "EstimateGas", "PendingNonceAt"}));
  EXPECT_EQ(tx->tx.gasTipCap, eth::U256(3));
  // Twice the base fee plus the tip: 2 * 100 + 3 = 203.
  EXPECT_EQ(tx->tx.gasFeeCap, eth::U256(203));
  EXPECT_EQ(tx->tx.gas, 21000u);
  EXPECT_EQ(tx->tx.nonce, 7u);

  EXPECT_TRUE(rt::Is(handle->Transact(TransactOpts{}, "set", std::vector<abi::Value>{abi::Value::Uint(1)}).error(),
                     ErrNoSigner));
  // A tip cap of 2 above a fee cap of 1 is refused even though a signer is present.
  EXPECT_FALSE(handle->Transact(TransactOpts{.signer = TestSigner(), .gasFeeCap = eth::U256(1),
                                             .gasTipCap = eth::U256(2), .gasLimit = 1},
                                "set", std::vector<abi::Value>{abi::Value::Uint(1)}));

  fake->calls.clear();
  // A nonce of 0 is a given value, not an unset one, so no PendingNonceAt shows up below.
  auto transfer = handle->Transfer(TransactOpts{.nonce = 0, .signer = TestSigner(), .value = eth::U256(5),
                                                .gasFeeCap = eth::U256(5), .gasTipCap = eth::U256(1), .gasLimit = 21000});
  ASSERT_TRUE(transfer);
  EXPECT_TRUE(transfer->tx.data.empty());
  EXPECT_EQ(transfer->tx.value, eth::U256(5));
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SendTransaction"});
}

TEST_F(Frame, HalvesWithoutARoleRefuse) {
  // Binding with null roles succeeds; the refusal comes as an error from the first operation that
  // needs the absent role.
  auto callerOnly = *Bind(kMeta, kContract, fake, nullptr, nullptr);
  EXPECT_TRUE(rt::Is(callerOnly->Transfer(TransactOpts{.signer = TestSigner()}).error(), ErrNoRole));
  EXPECT_TRUE(rt::Is(callerOnly->FilterLogs(FilterOpts{}, "Moved", {}).error(), ErrNoRole));
}

TEST_F(Frame, IteratorDeliversInOrderThenEnds) {
  fake->logs = {MovedLog(1, 10), MovedLog(2, 11), MovedLog(3, 12)};
  eth::Hash id;
  id.bytes.fill(2);
  std::vector<std::vector<abi::Value>> rules{{abi::Value::Hash(id)}};
  auto it = FilterEvent<Moved>(handle, FilterOpts{.start = 5, .end = 9}, "Moved", rules);
  ASSERT_TRUE(it);
  EXPECT_EQ(fake->lastQuery.fromBlock, std::optional<uint64_t>(5));
  EXPECT_EQ(fake->lastQuery.toBlock, std::optional<uint64_t>(9));
  // Position 0 belongs to the event signature, so the rule for the first indexed input lands at
  // position 1.
  ASSERT_EQ(fake->lastQuery.topics.size(), 2u);
  EXPECT_EQ(fake->lastQuery.topics[1], std::vector<eth::Hash>{id});
  EXPECT_EQ(fake->lastQuery.addresses, std::vector<eth::Address>{kContract});
  EXPECT_EQ((*it)->Event, nullptr);
  std::vector<uint64_t> seen;
  std::shared_ptr<const Moved> first;
  while ((*it)->Next()) {
    // Holding on to the first record while the iterator moves on shows that Next makes a new
    // record rather than overwriting the old one.
    if (!first) first = (*it)->Event;
    seen.push_back(static_cast<uint64_t>((*it)->Event->N));
    EXPECT_EQ((*it)->Event->Raw.blockNumber, seen.back());
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(first->N, 10);  // a record handed out earlier is not changed later
  EXPECT_FALSE((*it)->Error());
  // An exhausted iterator stays exhausted, and closing it twice reports no error.
  EXPECT_FALSE((*it)->Next());
  EXPECT_FALSE((*it)->Close());
  EXPECT_FALSE((*it)->Close());

  fake->logs.clear();
  auto empty = FilterEvent<Moved>(handle, FilterOpts{}, "Moved", {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->Next());
  EXPECT_FALSE((*empty)->Error());
}

TEST_F(Frame, IteratorStopsAtADecodeFailure) {
  // A valid log follows the bad one, so the last Next below shows that the iterator does not skip
  // past a failure and resume.
  fake->logs = {MovedLog(1, 10), OtherLog(), MovedLog(3, 12)};
  auto it = FilterEvent<Moved>(handle, FilterOpts{}, "Moved", {});
  ASSERT_TRUE(it);
  EXPECT_TRUE((*it)->Next());
  EXPECT_FALSE((*it)->Next());
  EXPECT_EQ((*it)->Error().Message(), "event signature mismatch");
  EXPECT_FALSE((*it)->Next());
  (*it)->Close();
}

TEST_F(Frame, ParseChecksTheSignature) {
  auto ok = ParseLog<Moved>(*handle, "Moved", MovedLog(4, 9));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->N, 9);
  EXPECT_EQ(ok->Raw, MovedLog(4, 9));
  EXPECT_EQ(ParseLog<Moved>(*handle, "Moved", OtherLog()).error().Message(), "event signature mismatch");
  // A log without topics has no signature to compare, so it gets its own message instead of a
  // mismatch.
  EXPECT_EQ(ParseLog<Moved>(*handle, "Moved", RawLog{}).error().Message(), "no event signature");
}

TEST_F(Frame, WatchForwardsUntilUnsubscribed) {
  // With a single slot, one unread record is enough to make the next delivery wait.
  rt::Chan<Moved> sink(1);
  auto sub = WatchEvent<Moved>(handle, WatchOpts{}, sink, "Moved", {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(fake->lastQuery.fromBlock, std::nullopt);
  rt::Context ctx;
  ASSERT_FALSE(fake->liveSink.Send(ctx, MovedLog(1, 1)));
  auto got = sink.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->N, 1);
  // Fill the sink, then leave the task waiting to hand over a second record.
  ASSERT_FALSE(fake->liveSink.Send(ctx, MovedLog(1, 2)));
  // Record 2 takes the only slot, so the task is left holding record 3 when Unsubscribe comes;
  // that call has to end the wait, not hang on it.
  ASSERT_FALSE(fake->liveSink.Send(ctx, MovedLog(1, 3)));
  while (sink.Len() == 0) std::this_thread::yield();
  (*sub)->Unsubscribe();
  EXPECT_EQ(fake->liveSub->unsubscribes.load(), 1);
  // The error queue closes without an error; nothing more reaches the sink.
  EXPECT_EQ(NextError((*sub)->Err()), std::nullopt);
  // The record already queued survives the unsubscribe, while the pending one is dropped.
  EXPECT_EQ(sink.TryRecv()->N, 2);
  EXPECT_FALSE(sink.TryRecv());
  (*sub)->Unsubscribe();
}

TEST_F(Frame, WatchReportsTheChainFailureOnce) {
  rt::Chan<Moved> sink(4);
  auto sub = WatchEvent<Moved>(handle, WatchOpts{.start = 3}, sink, "Moved", {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(fake->lastQuery.fromBlock, std::optional<uint64_t>(3));
  fake->liveSub->err.TrySend(rt::New("connection lost"));
  auto err = NextError((*sub)->Err());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "connection lost");
  EXPECT_EQ(NextError((*sub)->Err()), std::nullopt);  // then closed
  (*sub)->Unsubscribe();
}

TEST_F(Frame, WatchEndsOnADecodeFailure) {
  rt::Chan<Moved> sink(4);
  auto sub = WatchEvent<Moved>(handle, WatchOpts{}, sink, "Moved", {});
  ASSERT_TRUE(sub);
  rt::Context ctx;
  ASSERT_FALSE(fake->liveSink.Send(ctx, OtherLog()));
  // Waiting for the error also synchronizes the test with the watch task. The count is read
  // without a further wait, so the release must happen before the error is handed over.
  auto err = NextError((*sub)->Err());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "event signature mismatch");
  EXPECT_EQ(fake->liveSub->unsubscribes.load(), 1);  // the chain subscription is released
  EXPECT_FALSE(sink.TryRecv());
}

}  // namespace
}  // namespace tw::bind
