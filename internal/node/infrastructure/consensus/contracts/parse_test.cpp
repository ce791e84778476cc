// Every parse operation on the reference log of its own event, on another event's log and on a
// log without topics.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"
#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::contracts {
namespace {

namespace json = boost::json;

// The reference log of the event, emitted by `from`.
bind::RawLog RefLog(std::string_view contract, std::string_view event, const eth::Address& from) {
  // Scans the contract's reference logs in file order and returns the first one with the event's
  // name.
  for (const auto& l : testing::LoadVectors("abi.json").at("contracts").at(contract).at("logs").as_array()) {
    if (l.at("name").as_string() != event) continue;
    bind::RawLog log;
    log.address = from;
    // Topics keep their order from the vectors: the decoder expects the event signature first and
    // the indexed fields after it.
    for (const auto& t : l.at("topics").as_array()) log.topics.push_back(*eth::Hash::Parse(std::string(t.as_string())));
    log.data = testing::HexBytes(l, "data");
    // Block number and index are set to non-default values so that comparing the record's Raw with
    // this log would show a decoder that drops them.
    log.blockNumber = 77;
    log.index = 3;
    return log;
  }
  // A missing vector throws, which GoogleTest reports as a failure, instead of handing an empty
  // log to the parser.
  throw std::runtime_error("no reference log " + std::string(event));
}

// One row of the table that both table-driven tests walk: which reference log to load, which error
// prefix to expect and how to call the parse method.
struct ParseCase {
  std::string contract;
  std::string event;
  std::string wrap;  // the phrase the operation puts before the binding's error
  // The parse; on success the record's Raw.
  std::function<rt::Result<bind::RawLog>(const Contracts&, const bind::RawLog&)> parse;
};

// Each parse method returns a different record type, so the lambda reduces the result to the error
// or the record's Raw. That gives all rows one signature and lets them share a table. #EVENT also
// makes the event name in the row match the method being called.
#define TW_CASE(CONTRACT, EVENT, WRAP)                                                                      \
  ParseCase {                                                                                              \
    CONTRACT, #EVENT, WRAP, [](const Contracts& c, const bind::RawLog& l) -> rt::Result<bind::RawLog> {    \
      auto r = c.Parse##EVENT(l);                                                                          \
      if (!r) return r.error();                                                                            \
      return r->Raw;                                                                                       \
    }                                                                                                      \
  }

// Built once, on first use. A parse method is covered by the table-driven tests just when it has a
// row here, and its phrase must match the one given to rt::Wrap, followed by a colon and a space.
const std::vector<ParseCase>& Cases() {
  static const std::vector<ParseCase> cases = {
      TW_CASE("ConsensusMain", NewTransaction, ""),
      TW_CASE("ConsensusMain", CreatedTransaction, ""),
      TW_CASE("ConsensusMain", InternalMessageProcessed, ""),
      TW_CASE("ConsensusMain", TransactionActivated, ""),
      TW_CASE("ConsensusMain", TransactionReceiptProposed, ""),
      TW_CASE("ConsensusMain", VoteCommitted, ""),
      TW_CASE("ConsensusMain", VoteRevealed, ""),
      TW_CASE("ConsensusMain", TransactionAccepted, ""),
      TW_CASE("ConsensusMain", TransactionFinalized, ""),
      TW_CASE("ConsensusMain", TransactionUndetermined, ""),
      TW_CASE("ConsensusMain", TransactionLeaderRotated, ""),
      TW_CASE("ConsensusMain", TransactionLeaderTimeout, ""),
      TW_CASE("ConsensusMain", AppealStarted, ""),
      TW_CASE("ConsensusMain", TransactionLeaderRevealed, ""),
      TW_CASE("ConsensusMain", LeaderIdlenessProcessed, ""),
      TW_CASE("ConsensusMain", ProcessIdlenessAccepted, ""),
      TW_CASE("Idleness", TransactionLeaderChanged, ""),
      TW_CASE("Idleness", TimeoutsSet, ""),
      TW_CASE("ITarnwellStaking", SetEpochMinDuration, ""),
      TW_CASE("ITarnwellStaking", EpochAdvance, "parse epoch advance: "),
      TW_CASE("ITarnwellStaking", EpochFinalize, "parse epoch finalize: "),
  };
  return cases;
}
#undef TW_CASE

// Builds a Contracts object through NewContracts on fake chain parts, so the tests use parsers
// bound the way construction binds them.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the eight contract keys the addresses of keys 1 to 8, before the factory is handed to
    // NewContracts.
    for (int i = 0; i < 8; ++i) factory->manager->book[fakes::kKeys[i]] = fakes::KeyAddress(i + 1);
    auto made = NewContracts(rt::Context::Background(), log.CtxLogger(), std::make_shared<fakes::FakeChain>(), cfg, {}, {},
                             nullptr, nullptr, ContractsSettings{.factory = factory, .clock = nullptr, .heads = nullptr,
                                                                 .transactPath = nullptr});
    // A fatal failure here keeps GoogleTest from running the test body, so the tests can use c
    // without checking it.
    ASSERT_TRUE(made) << made.error().Message();
    c = *made;
  }
  std::shared_ptr<fakes::FakeFactory> factory = std::make_shared<fakes::FakeFactory>();
  testsupport::CaptureLogger log;
  config::ConsensusConfig cfg{.AddressManager = "0x00000000000000000000000000000000000000aa", .Genesis = {}, .ChainSubmitBuffer = {}};
  // Declared last and therefore released first, while the logger and the factory still exist.
  std::shared_ptr<Contracts> c;
};

TEST_F(ParseTest, EachOperationDecodesItsOwnEventFromAnyAddress) {
  // Key 99 lies outside the 1 to 8 used for the contract addresses, so decoding succeeds only if
  // the parser does not compare the log's address with its own.
  const eth::Address anywhere = fakes::KeyAddress(99);
  for (const auto& k : Cases()) {
    SCOPED_TRACE(k.event);
    const bind::RawLog given = RefLog(k.contract, k.event, anywhere);
    auto raw = k.parse(*c, given);
    ASSERT_TRUE(raw) << raw.error().Message();
    // Compares the whole log, so address, topics, data, block number and index must all come
    // through unchanged.
    EXPECT_EQ(*raw, given);
  }
}

TEST_F(ParseTest, OtherEventsAndTopicLessLogsAreRefused) {
  for (const auto& k : Cases()) {
    SCOPED_TRACE(k.event);
    // A log of another event of the same contract.
    const std::string other = k.contract == "ConsensusMain" ? (k.event == "Initialized" ? "OwnershipTransferred" : "Initialized")
                              : k.contract == "Idleness"    ? "Initialized"
                                                            : "BurnFailed";
    // The other log is well formed and has topics, so the refusal comes from its signature and not
    // from missing parts.
    auto mismatch = k.parse(*c, RefLog(k.contract, other, fakes::KeyAddress(1)));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().Message(), k.wrap + "event signature mismatch");
    // Starts from the event's own valid log and removes just the topics, which separates "no event
    // signature" from the mismatch case above.
    bind::RawLog bare = RefLog(k.contract, k.event, fakes::KeyAddress(1));
    bare.topics.clear();
    auto none = k.parse(*c, bare);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), k.wrap + "no event signature");
  }
}

TEST_F(ParseTest, TheRecordsFieldsComeFromTopicsAndData) {
  // The lambda returns the array by value, so the reference extends the life of that copy and does
  // not point into the loaded vectors.
  const auto& ref = [] {
    for (const auto& l : testing::LoadVectors("abi.json").at("contracts").at("ConsensusMain").at("logs").as_array()) {
      if (l.at("name").as_string() == "NewTransaction") return l.at("values").as_array();
    }
    throw std::runtime_error("no NewTransaction log");
  }();
  auto r = c->ParseNewTransaction(RefLog("ConsensusMain", "NewTransaction", fakes::KeyAddress(1)));
  ASSERT_TRUE(r);
  // The reference values are listed in the event's argument order: 0 is TxId, 1 is Recipient and 2
  // is Activator. They are compared as text, so the letter case of the hex digits counts too.
  EXPECT_EQ(eth::HexEncode0x(r->TxId.bytes), std::string(ref[0].as_string()));
  EXPECT_EQ(r->Recipient.Hex(), std::string(ref[1].as_string()));
  EXPECT_EQ(r->Activator.Hex(), std::string(ref[2].as_string()));
}

}  // namespace
}  // namespace tw::contracts
