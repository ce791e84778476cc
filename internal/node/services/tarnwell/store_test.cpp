// The code, state and trie methods over a real store: a contract version written through the
// storage trie and the account records as the sync writes them, read back through the handlers.

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"
#include "internal/node/infrastructure/db/account/account.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/node/services/tarnwell/service.hpp"
#include "internal/platform/kv/kv.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/support/support.hpp"

namespace tw::services::tarnwell {
namespace {

// One adapter stands in for the account repository of both services: a single GetTxData overrides
// the method in both base interfaces, so the tarnwell and debug services can be given the same
// object.
struct Accounts final : AccountRepo, debug::AccountRepo {
  explicit Accounts(std::shared_ptr<account::Repository> r) : repo(std::move(r)) {}
  rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const override { return repo->GetTxData(uid); }
  std::shared_ptr<account::Repository> repo;
};
// Storage plays the same double part for the trie. GetStorage, ReadSlot and DumpDebugTrie all
// reach one repository, so what the test commits is what both handlers read.
struct Storage final : StorageRepo, debug::StorageRepo {
  explicit Storage(std::shared_ptr<storage::Repository> r) : repo(std::move(r)) {}
  rt::Result<std::vector<dbcommon::StorageStateItem>> GetStorage(const rt::Context& ctx, const eth::Address& a,
                                                                 dbcommon::SeqID v, size_t maxBytes) const override {
    return repo->GetStorage(ctx, a, v, maxBytes);
  }
  rt::Error ReadSlot(const rt::Context&, const eth::Address& a, dbcommon::SeqID v, const eth::Hash& slot,
                     const std::function<rt::Error(const SlotReader&)>& reads) const override {
    // Slot reads go through a free helper that takes the repository by reference. The context
    // stops here, since the helper has no parameter for it.
    return ReadRepositorySlot(*repo, a, v, slot, reads);
  }
  rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& a, dbcommon::SeqID v,
                                        size_t maxBytes) const override {
    return repo->DumpDebugTrie(ctx, a, v, maxBytes);
  }
  std::shared_ptr<storage::Repository> repo;
};
// A canned transaction source. It ignores the address and block it is asked about, so the test
// controls which contract version is found purely through the ID stored in latest.
struct Provider final : TransactionProvider {
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestAcceptedTransactionWithEffect(
      const rt::Context&, const eth::Address&, const eth::BigInt&) override {
    return latest;
  }
  rt::Result<consensusdata::ConsensusDataTransactionData> GetLatestFinalizedTransactionWithEffect(
      const rt::Context&, const eth::Address&, const eth::BigInt&) override {
    // The finalized lookup answers with a default-constructed record and no error, so only the
    // accepted lookup leads to the saved transaction.
    return consensusdata::ConsensusDataTransactionData{};
  }
  // Filled in before the service is built; the lookup returns a copy.
  consensusdata::ConsensusDataTransactionData latest;
};
// Running a contract is not part of this test. A null manager and a fixed error make any path that
// tries to run one fail instead of quietly passing.
struct NoZelkor final : Zelkor {
  std::shared_ptr<zelkor::Manager> GetManager() override { return nullptr; }
  zelkor::RunOutcome RunContract(const rt::Context&, dbcommon::Writer&, const zelkorglue::Transaction&) override {
    return {{}, rt::New("no runs here")};
  }
};

TEST(TarnwellStore, CodeStateAndTrieFromARealStore) {
  testing::TempDir dir;
  auto opened = kv::Store::Open(dir.Sub("db"), {});
  ASSERT_TRUE(opened);
  auto store = *opened;
  auto storageRepo = storage::NewRepository(store, nullptr);
  auto accountRepo = account::NewRepository(logging::NewNoLogger(), store);

  eth::Address contract;
  // Repeated filler bytes keep the address, the two slots and the transaction ID distinct and easy
  // to recognise in a failure message.
  contract.bytes.fill(0x5a);
  storage::SlotID codeSlot{};
  codeSlot.fill(0xcc);
  storage::SlotID other{};
  other.fill(0x01);
  // 40 bytes of code: a length and the code run over two pages of the code slot.
  std::vector<uint8_t> slot(64, 0);
  // The length sits in the first byte of a four-byte header whose other bytes stay zero. Code
  // fills bytes 4 to 43, so page 0 carries 28 code bytes, and page 1 carries the last 12 followed
  // by 20 zero bytes.
  slot[0] = 40;
  for (int i = 0; i < 40; ++i) slot[4 + i] = static_cast<uint8_t>(i + 1);
  // Builds a trie key from the slot ID followed by the page number. Only byte 35 is set for the
  // page, which is enough for pages below 256; the bytes between stay zero.
  auto key = [](const storage::SlotID& s, uint32_t page) {
    storage::StorageKey k{};
    std::copy(s.begin(), s.end(), k.begin());
    k[35] = static_cast<uint8_t>(page);
    return k;
  };
  // The entries are not in key order: the 0xcc slot comes before the 0x01 slot.
  std::vector<storage::TrieInsertEntry> changes(3);
  changes[0].Key = key(codeSlot, 0);
  std::copy(slot.begin(), slot.begin() + 32, changes[0].Val.begin());
  changes[1].Key = key(codeSlot, 1);
  std::copy(slot.begin() + 32, slot.end(), changes[1].Val.begin());
  changes[2].Key = key(other, 0);
  // A second slot outside the code, so the state dump has something to show besides the code
  // pages.
  changes[2].Val.fill(0x77);

  // This ID ties the pieces together: the account record is saved under it, the provider reports
  // it as latest, and the debug request asks for it.
  dbcommon::TxID id;
  id.bytes.fill(0x99);
  {
    // The trie changes and the account record share one batch, so they reach the store together at
    // Commit.
    auto batch = store->NewBatch();
    dbcommon::BatchWriter w(*batch);
    auto acc = storageRepo->OpenRO();
    // Version 0 is the base and version 1 the result. The account record below and the direct
    // GetStorage call must both name version 1 to find these entries.
    ASSERT_TRUE(storageRepo->WriteChanges(w, *acc, contract, dbcommon::SeqID(0), dbcommon::SeqID(1), changes));
    dbkeys::TxDataVal data;
    data.Address = contract;
    data.SeqID = dbcommon::SeqID(1);
    // An rt::Error is true when it holds a failure, hence ASSERT_FALSE here and on Commit. The 0
    // in the UID is the part that the later request with round 1 does not match.
    ASSERT_FALSE(accountRepo->SaveTxData(w, dbcommon::NewTxUID(id, 0), data));
    // The read accessor is released before the commit, so it is not held across the write.
    acc.reset();
    ASSERT_FALSE(store->Commit(*batch));
  }

  auto broker = pubsub::NewBroker(rt::Context::Background(), logging::NewNoLogger());
  auto provider = std::make_shared<Provider>();
  // Without this ID the service could not get from the contract address to the record saved above.
  provider->latest.TxId = eth::Hash::FromBytes(id.Span());
  auto accounts = std::make_shared<Accounts>(accountRepo);
  auto storageAdapter = std::make_shared<Storage>(storageRepo);
  // The code slot must be the same bytes used for the page keys, or the code lookup would read an
  // empty slot. With maxStateBytes at zero, the state request is still expected to return every
  // item.
  Dependencies deps{.contracts = nullptr,
                    .transactionProvider = provider,
                    .accountRepo = accounts,
                    .storageRepo = storageAdapter,
                    .pubsub = broker,
                    .db = nullptr,
                    .engine = nullptr,
                    .roundFromBigint = [](const eth::U256& r) -> rt::Result<uint8_t> { return static_cast<uint8_t>(r); },
                    .schemaRun = nullptr,
                    .codeSlot = eth::Hash::FromBytes(codeSlot),
                    .netListener = nullptr,
                    .gateSize = 1,
                    .clientShare = 0,
                    .clientOf = nullptr,
                    .chainReadTimeout = {},
                    .maxStateBytes = 0,
                    .clock = nullptr};
  auto service = std::make_shared<ServiceProvider>(rt::Context::Background(), logging::NewLoggerToCtxLogger(logging::NewNoLogger()),
                                                   std::make_shared<NoZelkor>(), nullptr, std::chrono::seconds(5), deps);
  // Sent once the service exists and before any request, because the requests below ask for block
  // 10.
  broker->Publish(pubsub::kTopicZelkorSyncedBlock, pubsub::Message(uint64_t{10}));
  auto log = logging::NewLoggerToCtxLogger(logging::NewNoLogger());
  tarnwellrpc::HandlerProvider handler(log, std::make_shared<tarnwellrpc::ServiceOf<ServiceProvider>>(service), {});
  auto ctx = rt::Context::Background();
  // The block number travels as a decimal string, matching the synced block just published.
  const std::string param = R"({"address":")" + contract.Hex() + R"(","blockNumber":"10"})";

  std::vector<uint8_t> code(slot.begin() + 4, slot.begin() + 44);
  auto codeJSON = handler.HandleTarnGetContractCode(ctx, {param});
  ASSERT_TRUE(codeJSON) << codeJSON.error().Message();
  // The code comes back as quoted base64 without its length header or trailing zeros. Forty bytes
  // make 13 groups of three with one byte over, so the text has 56 characters and ends in two
  // padding signs.
  EXPECT_EQ(*codeJSON, "\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKA==\"");

  auto stateJSON = handler.HandleTarnGetContractState(ctx, {param});
  ASSERT_TRUE(stateJSON) << stateJSON.error().Message();
  // The expected state is built from a direct repository read, so this compares the handler's path
  // with the stored version itself.
  auto items = storageRepo->GetStorage(ctx, contract, dbcommon::SeqID(1));
  ASSERT_TRUE(items);
  std::string state = EncodeStateToJSON(*items);
  EXPECT_EQ(*stateJSON, "\"" + eth::HexEncode0x({reinterpret_cast<const uint8_t*>(state.data()), state.size()}) + "\"");
  EXPECT_EQ(state.front(), '{');
  // Entries are separated by single commas, so n items give n - 1 of them; three entries would
  // give two.
  EXPECT_EQ(std::count(state.begin(), state.end(), ','), static_cast<long>(items->size()) - 1);

  // The debug handler works over the same adapters and the same running service, not over copies
  // of its own.
  debugrpc::RequestHandler dbg(log,
                               std::make_shared<debugrpc::ServiceOf<debug::ServiceProvider>>(
                                   std::make_shared<debug::ServiceProvider>(log, storageAdapter, accounts)),
                               std::make_shared<debugrpc::TarnwellServiceOf<ServiceProvider>>(service));
  auto trie = dbg.HandleTarnDbgTrie(ctx, {R"({"txID":")" + id.String() + R"("})"});
  ASSERT_TRUE(trie) << trie.error().Message();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The first
  // character is the JSON quote.
  EXPECT_EQ(trie->rfind("\"graph TD", 0), 0u) << *trie;
  // Only round 0 was saved, so the same ID with round 1 has to fail, and the message names the ID
  // alone.
  auto missing = dbg.HandleTarnDbgTrie(ctx, {R"({"txID":")" + id.String() + R"(","round":1})"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(rt::As<rpc::NodeError>(missing.error())->Text(), "transaction not found: " + id.String());

  // Shut down in reverse order of construction: the service stops before the broker it was given
  // and before the store its repositories read.
  service->Close();
  broker->Shutdown();
  store->Close();
}

}  // namespace
}  // namespace tw::services::tarnwell
