// The generated bindings over a scripted chain backend: overloads reach the right entries,
// output shapes, event parsing across all events of a contract, and typed records.

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/bindings/addressmanager/addressmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"
#include "internal/node/infrastructure/consensus/bindings/queues/queues.hpp"
#include "internal/node/infrastructure/consensus/bindings/tribunalappeal/tribunalappeal.hpp"
#include "internal/platform/eth/abi/value_int.hpp"
#include "internal/platform/eth/keccak.hpp"

namespace tw {
namespace {

namespace abi = eth::abi;

// Answers every call with the encoding of its method's outputs (zero values unless a reply is
// scripted) and keeps what it was sent.
struct Chain : bind::ChainBackend {
  // Borrowed from a binding's metadata, not owned. It must point at the ABI of the contract being
  // called before any call without a scripted reply; a scripted reply never reads it.
  const abi::Abi* abi = nullptr;
  // Once set, this answers each later call until it is reset or replaced, whichever method is
  // called. It can hold a failure as well as bytes.
  std::optional<rt::Result<eth::Bytes>> reply;
  std::vector<eth::Bytes> calls;
  std::vector<bind::SignedTx> sent;

  rt::Result<eth::Bytes> CallContract(const rt::Context&, const bind::CallMsg& msg, std::optional<uint64_t>) override {
    // Recorded before any reply is chosen, so the calldata is kept even when the selector turns
    // out to be unknown.
    calls.push_back(msg.data);
    if (reply) return *reply;
    // The method is found from the selector in the calldata, so a binding that calls an entry the
    // current ABI lacks gets an error instead of a plausible answer.
    const abi::Method* m = abi->MethodBySelector(msg.data);
    if (!m) return rt::New("unknown selector");
    std::vector<abi::Value> zeros;
    // One zero value per output gives a reply that decodes cleanly: the three static outputs of
    // canFinalize, for instance, become three zero words, 96 bytes.
    for (const auto& t : m->outputTypes) zeros.push_back(abi::ZeroValue(t));
    return *abi::Encode(m->outputTypes, zeros);
  }
  rt::Result<eth::Bytes> CodeAt(const rt::Context&, const eth::Address&, std::optional<uint64_t>) override {
    // No code anywhere, so an empty call reply turns into the missing contract error.
    return eth::Bytes{};
  }
  rt::Result<bind::Header> HeaderByNumber(const rt::Context&, std::optional<uint64_t>) override {
    // This and the other lookups needed to fill in a transaction fail on purpose: a binding that
    // ignored a given option and asked the chain would make its test fail.
    return rt::New("unexpected header lookup");
  }
  rt::Result<eth::Bytes> PendingCodeAt(const rt::Context&, const eth::Address&) override {
    return rt::New("unexpected code lookup");
  }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address&) override {
    return rt::New("unexpected nonce lookup");
  }
  rt::Result<eth::U256> SuggestGasPrice(const rt::Context&) override { return rt::New("unexpected"); }
  rt::Result<eth::U256> SuggestGasTipCap(const rt::Context&) override { return rt::New("unexpected tip lookup"); }
  rt::Result<uint64_t> EstimateGas(const rt::Context&, const bind::CallMsg&) override {
    return rt::New("unexpected estimate");
  }
  rt::Error SendTransaction(const rt::Context&, const bind::SignedTx& tx) override {
    sent.push_back(tx);
    return {};
  }
  rt::Result<std::vector<bind::RawLog>> FilterLogs(const rt::Context&, const bind::FilterQuery&) override {
    return std::vector<bind::RawLog>{};
  }
  rt::Result<std::shared_ptr<bind::Subscription>> SubscribeFilterLogs(const rt::Context&, const bind::FilterQuery&,
                                                                      rt::Chan<bind::RawLog>) override {
    return rt::New("no subscriptions here");
  }
};

const eth::Address kAt = *eth::Address::Parse("0x00000000000000000000000000000000000000a1");

// Sets nonce, fees and gas limit so that no lookup is needed, as the backend above refuses them.
// The signer passes the transaction through unchanged, which leaves the calldata readable in the
// sent list.
bind::TransactOpts Filled() {
  return bind::TransactOpts{
      .nonce = 1,
      .signer = [](const eth::Address& from, const bind::DynamicFeeTx& tx) -> rt::Result<bind::SignedTx> {
        return bind::SignedTx{.tx = tx, .from = from, .raw = {}, .hash = {}};
      },
      .gasFeeCap = eth::U256(10),
      .gasTipCap = eth::U256(1),
      .gasLimit = 100000,
  };
}

// Takes the first 4 bytes of the Keccak-256 hash of the signature text, independently of the ABI
// parser under test. The text must be in canonical form: full type names, no spaces, no parameter
// names.
std::string SelectorOf(std::string_view signature) {
  const eth::Hash32 h = eth::Keccak256(signature);
  return eth::HexEncode(std::span(h).subspan(0, 4));
}
// Needs at least 4 bytes of data, so it must not be given the empty calldata of a plain transfer.
std::string SelectorIn(const eth::Bytes& data) { return eth::HexEncode(std::span(data).subspan(0, 4)); }

TEST(Bindings, OverloadsCallTheirOwnEntries) {
  auto chain = std::make_shared<Chain>();
  auto tribunal = *tribunalappeal::NewTribunalAppealCaller(kAt, chain);
  auto staking = *itarnwellstaking::NewITarnwellStaking(kAt, chain);
  const abi::Abi& tribunalAbi = **tribunalappeal::TribunalAppealMetaData.GetAbi();
  const abi::Abi& stakingAbi = **itarnwellstaking::ITarnwellStakingMetaData.GetAbi();
  // The lambdas in the table capture this and the bindings by reference, so they have to outlive
  // the loop that runs them.
  eth::U256 one(1);
  // The transaction flag says where the calldata should turn up: in the sent list when true, among
  // the view calls when false. Overloads that share a Solidity name differ in their selector,
  // which is what the signature pins.
  struct Case {
    std::string member;
    const abi::Abi* abi;
    std::function<rt::Error()> call;
    std::string signature;
    bool transaction;
  } cases[] = {
      {"GetPendingTribunals", &tribunalAbi, [&] { return tribunal.GetPendingTribunals({}, one, one, one).Err(); },
       "getPendingTribunals(uint256,uint256,uint256)", false},
      {"GetPendingTribunals0", &tribunalAbi, [&] { return tribunal.GetPendingTribunals0({}, one).Err(); },
       "getPendingTribunals(uint256)", false},
      {"ValidatorSelection", &stakingAbi,
       [&] { return staking.ValidatorSelection({}, eth::Hash{}, one, one, one, one, true, {}).Err(); },
       "validatorSelection(bytes32,uint256,uint256,uint256,uint256,bool,address[])", false},
      {"ValidatorSelection0", &stakingAbi,
       [&] { return staking.ValidatorSelection0({}, eth::Hash{}, one, one, one, false, {kAt}).Err(); },
       "validatorSelection(bytes32,uint256,uint256,uint256,bool,address[])", false},
      {"ValidatorDeposit", &stakingAbi, [&] { return staking.ValidatorDeposit({}, kAt, one).Err(); },
       "validatorDeposit(address,uint256)", false},
      {"ValidatorDeposit0", &stakingAbi, [&] { return staking.ValidatorDeposit0(Filled()).Err(); },
       "validatorDeposit()", true},
      {"ValidatorJoin", &stakingAbi, [&] { return staking.ValidatorJoin(Filled(), kAt).Err(); },
       "validatorJoin(address)", true},
      {"ValidatorJoin0", &stakingAbi, [&] { return staking.ValidatorJoin0(Filled()).Err(); }, "validatorJoin()", true},
  };
  for (const auto& c : cases) {
    // The rows mix two contracts, and the zero reply can be built only from the ABI that knows the
    // row's selector.
    chain->abi = c.abi;
    // Emptying both lists makes entry 0 the one produced by this row.
    chain->calls.clear();
    chain->sent.clear();
    ASSERT_FALSE(c.call()) << c.member;
    // Using at() makes a row that reached the wrong side fail with an exception instead of reading
    // past the end of an empty list.
    const eth::Bytes& data = c.transaction ? chain->sent.at(0).tx.data : chain->calls.at(0);
    EXPECT_EQ(SelectorIn(data), SelectorOf(c.signature)) << c.member;
    // For a view the call list has an entry and the flag is false; for a transaction the list is
    // empty and the flag is true. Either way the two sides agree.
    EXPECT_EQ(c.transaction, chain->calls.empty()) << c.member;
  }
  // The view of the same name never sends.
  EXPECT_TRUE(chain->sent.size() == 1);
}

TEST(Bindings, OutputShapes) {
  auto chain = std::make_shared<Chain>();
  chain->abi = &**consensusdata::ConsensusDataMetaData.GetAbi();
  auto data = *consensusdata::NewConsensusData(kAt, chain);

  // Three unnamed outputs come back as three values in ABI order.
  const abi::Method& canFinalize = *chain->abi->FindMethod("canFinalize");
  // Different values, 7 and 9, in the two integer outputs make a swap visible.
  chain->reply = *abi::Encode(canFinalize.outputTypes,
                              std::vector<abi::Value>{abi::Value(true), abi::Value::Uint(7), abi::Value::Uint(9)});
  auto can = data.CanFinalize({}, eth::Hash{}, eth::U256(1));
  ASSERT_TRUE(can);
  EXPECT_EQ(*can, std::make_tuple(true, eth::U256(7), eth::U256(9)));

  // Two named outputs come back as one record; an empty rounds list stays empty.
  chain->reply.reset();
  // With the script cleared, the reply is built from zero values, whose lists have length zero.
  auto all = data.GetTransactionAllData({}, eth::Hash{});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(all->RoundsData.empty());
  EXPECT_TRUE(all->Transaction.ReadStateBlockRanges.empty());

  // A status byte above 255 is refused with the decoder's text, unchanged.
  chain->reply = *eth::HexDecode(std::string(61, '0').append("100"));
  // The word holds 256: 61 zeros and "100" fill its 64 hex digits.
  auto status = data.GetTransactionStatus({}, eth::Hash{}, eth::U256(0));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "abi: improperly encoded uint8 value");

  // No code behind the address.
  chain->reply = eth::Bytes{};
  // An empty reply makes the binding look for code, and this backend has none at any address.
  auto none = data.GetValidatorsForLastRound({}, eth::Hash{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no contract code at given address");

  // The registry's zero address is an answer, not an error.
  chain->reply.reset();
  // The same backend now plays another contract, so the ABI has to be switched before the call or
  // the selector would not be found.
  chain->abi = &**addressmanager::AddressManagerMetaData.GetAbi();
  auto registry = *addressmanager::NewAddressManagerCaller(kAt, chain);
  auto addr = registry.GetAddress({}, "ConsensusMain");
  ASSERT_TRUE(addr);
  EXPECT_TRUE(addr->IsZero());

  // Eight named outputs: one record, every field zero.
  chain->abi = &**queues::QueuesMetaData.GetAbi();
  auto q = *queues::NewQueuesCaller(kAt, chain);
  auto info = q.AdminGetTransactionQueueInfo({}, kAt, eth::Hash{});
  ASSERT_TRUE(info);
  // The reply was all zeros, so it must equal a default-constructed record in each compared field.
  EXPECT_EQ(*info, queues::AdminGetTransactionQueueInfoOutput{});
}

TEST(Bindings, TransactionsSendTheirArgumentsInAbiOrder) {
  auto chain = std::make_shared<Chain>();
  auto main = *consensusmain::NewConsensusMainTransactor(kAt, chain);
  const abi::Abi& a = **consensusmain::ConsensusMainMetaData.GetAbi();

  eth::Hash id;
  id.bytes.fill(0x42);
  // The literal 3 is the third argument after the options, so it should land at index 2 of the
  // decoded inputs.
  ASSERT_TRUE(main.RevealVote(Filled(), id, eth::Hash{}, 3, eth::Hash{}, eth::U256(5), eth::U256(6)));
  // The first 4 bytes are the selector and not part of the encoded arguments, so the decoder
  // starts after them.
  auto args = abi::Decode(a.FindMethod("revealVote")->inputTypes, std::span(chain->sent.back().tx.data).subspan(4));
  ASSERT_TRUE(args);
  EXPECT_EQ(abi::AsUint64((*args)[2]), 3u);

  consensusmain::IConsensusMainLeaderRevealVoteParams params;
  params.TxId = id;
  ASSERT_TRUE(main.LeaderRevealVote(Filled(), params));
  // A struct enters the signature as its field types in parentheses, and the nested list of
  // structs as a tuple followed by []. Changing the type or order of a field changes the selector.
  EXPECT_EQ(SelectorIn(chain->sent.back().tx.data),
            SelectorOf("leaderRevealVote((bytes32,uint256,bytes32,bytes32,bytes32,uint8,(uint8,address,uint256,bytes,bool,uint256)[]))"));

  ASSERT_TRUE(main.FinalizeIdlenessTxs(Filled(), {}));
  // An empty dynamic list still takes two words, which makes 4 + 32 + 32 = 68 bytes.
  EXPECT_EQ(chain->sent.back().tx.data.size(), 4u + 64u);  // offset and zero length

  auto receive = main.Receive(Filled());
  ASSERT_TRUE(receive);
  // Empty calldata is what reaches a contract's receive function, so not even a selector may be
  // sent.
  EXPECT_TRUE(receive->tx.data.empty());
}

// A well-formed log of the event, with nonzero values where the type allows.
bind::RawLog LogOf(const abi::Event& e) {
  bind::RawLog log;
  log.topics.push_back(e.id);
  std::vector<abi::Value> data;
  // Walking the inputs in declaration order keeps topics and data in the order that a parser reads
  // them back: indexed inputs go to the topics after the signature, the rest to the data.
  for (const auto& in : e.inputs) {
    abi::Value v = abi::ZeroValue(in.type);
    // Only unsigned integers get a 1; inputs of other kinds keep their zero value, which is well
    // formed for any type.
    if (in.type.kind == abi::Kind::kUint) v = abi::Value::Uint(1);
    if (in.indexed) {
      log.topics.push_back(*abi::Topic(in.type, v));
    } else {
      data.push_back(v);
    }
  }
  // The values collected above must match the data types one to one, which holds because both
  // leave out the indexed inputs.
  log.data = *abi::Encode(e.dataTypes, data);
  log.blockNumber = 77;
  return log;
}

template <class Filterer>
using Parser = std::function<rt::Error(const Filterer&, const bind::RawLog&)>;

template <class Filterer>
void ParseMatrix(const abi::Abi& a, const Filterer& f, const std::vector<std::pair<std::string, Parser<Filterer>>>& parsers) {
  // Guards the list itself: an event added to the ABI without a parser here changes the count and
  // stops the check.
  ASSERT_EQ(parsers.size(), a.Events().size());
  for (const auto& e : a.Events()) {
    bind::RawLog log = LogOf(e);
    for (const auto& [name, parse] : parsers) {
      rt::Error err = parse(f, log);
      // The parser's name decides which outcome is expected, so it must be spelled as the event is
      // in the ABI.
      if (name == e.name) {
        EXPECT_FALSE(err) << name << " on its own log: " << err.Message();
      } else {
        EXPECT_EQ(err.Message(), "event signature mismatch") << name << " on a " << e.name << " log";
      }
    }
  }
  for (const auto& [name, parse] : parsers) {
    // A log without topics is refused by each parser before any signature can be compared.
    EXPECT_EQ(parse(f, bind::RawLog{}).Message(), "no event signature") << name;
  }
}

// Builds one table entry from an event name: the name as text, and a lambda calling the Parse
// method of that name. Err() drops the parsed record and keeps just the outcome, so parsers with
// different record types fit one function type.
#define P(E) {#E, [](const auto& filterer, const bind::RawLog& l) { return filterer.Parse##E(l).Err(); }}

TEST(Bindings, EveryConsensusMainParserTakesOnlyItsOwnEvent) {
  auto chain = std::make_shared<Chain>();
  auto f = *consensusmain::NewConsensusMainFilterer(kAt, chain);
  using F = consensusmain::ConsensusMainFilterer;
  // 30 parsers against 30 events makes 900 pairs, of which 30 must succeed and 870 must report a
  // mismatch.
  std::vector<std::pair<std::string, Parser<F>>> parsers = {
      P(ActivatorReplaced), P(AddressManagerSet), P(AllVotesCommitted), P(AppealStarted), P(BatchFinalizationCompleted),
      P(CreatedTransaction), P(Initialized), P(InternalMessageProcessed), P(LeaderIdlenessProcessed), P(NewTransaction),
      P(NewTransactionAlreadyAnnounced), P(OwnershipTransferStarted), P(OwnershipTransferred), P(ProcessIdlenessAccepted),
      P(TransactionAccepted), P(TransactionActivated), P(TransactionCancelled), P(TransactionFinalizationFailed),
      P(TransactionFinalized), P(TransactionLeaderRevealed), P(TransactionLeaderRotated), P(TransactionLeaderTimeout),
      P(TransactionNeedsRecomputation), P(TransactionReceiptProposed), P(TransactionUndetermined),
      P(UnissuedMessagesAtFinalization), P(ValidatorReplaced), P(ValueWithdrawalFailed), P(VoteCommitted), P(VoteRevealed)};
  ParseMatrix(**consensusmain::ConsensusMainMetaData.GetAbi(), f, parsers);
}

TEST(Bindings, EveryStakingParserTakesOnlyItsOwnEvent) {
  auto chain = std::make_shared<Chain>();
  // Uses the full staking binding, not a filter-only one, so this also covers parsers that sit
  // beside methods with related names, such as ParseValidatorJoin and ValidatorJoin.
  auto f = *itarnwellstaking::NewITarnwellStaking(kAt, chain);
  using F = itarnwellstaking::ITarnwellStaking;
  std::vector<std::pair<std::string, Parser<F>>> parsers = {
      P(AdminStakeCorrected), P(AllValidatorBansRemoved), P(BurnFailed), P(BurnToL1), P(CorruptedEpochWeight),
      P(DelegatorClaim), P(DelegatorExit), P(DelegatorJoin), P(EpochAdvance), P(EpochFinalize),
      P(EpochHasPendingTribunals), P(EpochZeroEnded), P(FeesReceived), P(InflationInitiated), P(InflationReceived),
      P(InflationRequestedFromL2), P(InflationThresholdsSet), P(L1InflationGasParamsSet), P(QuarantinesCleanedUp),
      P(SetVelmorant), P(SetDelegatorMinimumStake), P(SetEpochExtraMinDuration), P(SetEpochMinDuration),
      P(SetEpochMinDurationThreshold), P(SetEpochZeroMinDuration), P(SetTarn), P(SetMaxValidators),
      P(SetReductionFactor), P(SetStakingInvariant), P(SetTransactionFeesManager), P(SetUnbondingPeriods),
      P(SetValidatorMinimumStake), P(SetValidatorWeightParams), P(ValidatorBanRemoved), P(ValidatorBannedDeterministic),
      P(ValidatorBannedIdleness), P(ValidatorClaim), P(ValidatorDeposit), P(ValidatorExit), P(ValidatorIsAlreadyInTree),
      P(ValidatorIsNotActive), P(ValidatorIsNotInTree), P(ValidatorJoin), P(ValidatorPrime),
      P(ValidatorQuarantineRemoved), P(ValidatorQuarantineRepealed), P(ValidatorQuarantined), P(ValidatorSlash),
      P(ValidatorsRegistered), P(WeightWithdrawalOverflow)};
  ParseMatrix(**itarnwellstaking::ITarnwellStakingMetaData.GetAbi(), f, parsers);
}

#undef P

TEST(Bindings, ParsedRecordsCarryTheirFields) {
  auto chain = std::make_shared<Chain>();
  auto f = *consensusmain::NewConsensusMainFilterer(kAt, chain);
  const abi::Abi& a = **consensusmain::ConsensusMainMetaData.GetAbi();
  const abi::Event& e = *a.FindEvent("VoteRevealed");
  eth::Hash id;
  id.bytes.fill(9);
  bind::RawLog log;
  // The signature comes first, then the indexed inputs in order. The 20 address bytes are widened
  // to a 32-byte topic and must come back as the same address.
  log.topics = {e.id, id, eth::Hash::FromBytes(kAt.bytes)};
  // The three fields that are not indexed, in ABI order: VoteType 2, IsLastVote false, Result 4.
  // The two numbers differ so that a mix-up shows.
  log.data = *abi::Encode(e.dataTypes, std::vector<abi::Value>{abi::Value::Uint(2), abi::Value(false), abi::Value::Uint(4)});
  // A nondefault flag makes the Raw comparison below prove that the log was carried over whole; a
  // removed log still parses.
  log.removed = true;
  auto rec = f.ParseVoteRevealed(log);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->TxId, id);
  EXPECT_EQ(rec->Validator, kAt);
  EXPECT_EQ(rec->VoteType, 2);
  EXPECT_FALSE(rec->IsLastVote);
  EXPECT_EQ(rec->Result, 4);
  EXPECT_EQ(rec->Raw, log);

  // Another contract's address does not matter; a missing topic does.
  log.address = *eth::Address::Parse("0x00000000000000000000000000000000000000ff");
  EXPECT_TRUE(f.ParseVoteRevealed(log));
  // Leaves two topics where the event needs three. The signature still matches, so the failure
  // comes from the count of indexed fields.
  log.topics.pop_back();
  EXPECT_EQ(f.ParseVoteRevealed(log).error().Message(), "topic/field count mismatch");

  // A list in the data; an empty one stays empty.
  const abi::Event& recompute = *a.FindEvent("TransactionNeedsRecomputation");
  // No input of this event is indexed here, so the signature is the sole topic and the list is the
  // only data value.
  bind::RawLog list{.topics = {recompute.id}, .data = *abi::Encode(recompute.dataTypes, std::vector<abi::Value>{abi::Value(abi::List{})})};
  auto empty = f.ParseTransactionNeedsRecomputation(list);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->TxIds.empty());
}

TEST(Bindings, HeavyRecordsRoundTripThroughTheCodec) {
  consensusdata::ConsensusDataTransactionData td;
  // Sets the top bit of the 256-bit word, which would be lost if the value passed through a
  // narrower integer.
  td.CurrentTimestamp = eth::U256(1) << 255;
  td.Sender = kAt;
  td.Result = 5;
  // 100 is not a multiple of 32, so the encoder has to pad to 128 bytes and the decoder must
  // return only the 100.
  td.TxCalldata = eth::Bytes(100, 0xab);
  for (int i = 0; i < 3; ++i) {
    consensusdata::IMessagesSubmittedMessage m;
    m.MessageType = static_cast<uint8_t>(i);
    m.Value = eth::U256(i * 1000);
    // The lengths are 0, 33 and 66: an empty byte string, one that spills a single byte into a
    // second word, and one that needs a third.
    m.Data = eth::Bytes(static_cast<size_t>(i * 33), static_cast<uint8_t>(i));
    m.OnAcceptance = i == 1;
    td.Messages.push_back(m);
  }
  // Lists inside a nested record exercise offsets that count from the inner tuple, not from the
  // start of the reply.
  td.LastRound.RoundValidators = {kAt, kAt};
  td.LastRound.ValidatorVotes = {1, 2};
  td.LastRound.ValidatorVotesHash = {eth::Hash{}, eth::Hash{}};
  td.ConsumedValidators = {kAt};
  td.Status = 14;

  const abi::Abi& a = **consensusdata::ConsensusDataMetaData.GetAbi();
  const auto& types = a.FindMethod("getTransactionData")->outputTypes;
  // The method returns one tuple, so the whole record is a single value in the list. ToAbi is
  // found through the record's own namespace, as this test lies outside tw::bind.
  auto enc = abi::Encode(types, std::vector<abi::Value>{ToAbi(td)});
  ASSERT_TRUE(enc) << enc.error().Message();

  auto chain = std::make_shared<Chain>();
  // A scripted reply is returned before the ABI pointer is looked at, so that pointer can stay
  // null in this test.
  chain->reply = *enc;
  auto data = *consensusdata::NewConsensusData(kAt, chain);
  auto back = data.GetTransactionData({}, eth::Hash{}, eth::U256(0));
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing whole records covers the fields left at their defaults as well as those set above.
  EXPECT_EQ(*back, td);

  itarnwellstaking::ITarnwellStakingValidatorView view;
  view.Left = kAt;
  view.VStake = eth::U256(123456789);
  view.Live = true;
  const abi::Abi& s = **itarnwellstaking::ITarnwellStakingMetaData.GetAbi();
  // Replaces the earlier script on the same backend; the staking binding created next reads this
  // reply.
  chain->reply = *abi::Encode(s.FindMethod("validatorView")->outputTypes, std::vector<abi::Value>{ToAbi(view)});
  auto staking = *itarnwellstaking::NewITarnwellStaking(kAt, chain);
  auto got = staking.ValidatorView({}, kAt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, view);
}

}  // namespace
}  // namespace tw
