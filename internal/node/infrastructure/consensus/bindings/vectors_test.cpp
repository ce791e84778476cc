// Every contract ABI of the node against reference encodings made by an independent
// implementation (tools/vectors/abi.js): selectors, event identifiers, call data, logs, revert
// data and the heavy records.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/node/infrastructure/consensus/bindings/addressmanager/addressmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/consensusmanager/consensusmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/idleness/idleness.hpp"
#include "internal/node/infrastructure/consensus/bindings/itarnwellstaking/itarnwellstaking.hpp"
#include "internal/node/infrastructure/consensus/bindings/queues/queues.hpp"
#include "internal/node/infrastructure/consensus/bindings/transactionmanager/transactionmanager.hpp"
#include "internal/node/infrastructure/consensus/bindings/tribunalappeal/tribunalappeal.hpp"
#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/platform/eth/abi/value_int.hpp"

namespace tw {
namespace {

namespace abi = eth::abi;
namespace json = boost::json;

// The vectors are parsed once, on first use, and later calls get the same object. If the file
// cannot be opened the stream yields an empty text, json::parse throws, and the static stays
// uninitialised, so the next call tries again.
const json::value& VectorFile() {
  static const json::value v = [] {
    std::ifstream in(TW_ABI_VECTORS);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return v;
}

// The keys are the contract names used in the vector file and in the suite's parameters, so the
// three spellings have to agree. The map is built anew on each call, but its pointers refer to the
// bindings' own metadata objects and stay valid after the map is gone.
std::map<std::string, bind::AbiMetadata*> Metadata() {
  return {
      {"ConsensusMain", &consensusmain::ConsensusMainMetaData},
      {"ConsensusData", &consensusdata::ConsensusDataMetaData},
      {"TransactionManager", &transactionmanager::TransactionManagerMetaData},
      {"Queues", &queues::QueuesMetaData},
      {"TribunalAppeal", &tribunalappeal::TribunalAppealMetaData},
      {"ConsensusManager", &consensusmanager::ConsensusManagerMetaData},
      {"AddressManager", &addressmanager::AddressManagerMetaData},
      {"ITarnwellStaking", &itarnwellstaking::ITarnwellStakingMetaData},
      {"ValidatorWallet", &validatorwallet::ValidatorWalletMetaData},
      {"Idleness", &idleness::IdlenessMetaData},
  };
}

std::string Str(const json::value& v) { return std::string(v.as_string()); }
// The result is dereferenced straight away, so the text in the vector file has to be well-formed
// hex.
eth::Bytes Hex(const json::value& v) { return *eth::HexDecode(Str(v)); }

// A JSON vector value as a codec value of the given type.
abi::Value FromJson(const abi::Type& t, const json::value& v) {
  // The case follows the ABI type and not the JSON kind, because the JSON alone is ambiguous: a
  // string may stand for a number, an address, bytes or plain text. Integers are written as
  // strings since a JSON number in Boost cannot hold 256 bits.
  switch (t.kind) {
    case abi::Kind::kUint: return abi::FromU256(eth::U256(Str(v)));
    case abi::Kind::kInt: return abi::FromI256(eth::I256(Str(v)));
    case abi::Kind::kAddress: return abi::Value(*eth::Address::Parse(Str(v)));
    case abi::Kind::kBool: return abi::Value(v.as_bool());
    case abi::Kind::kFixedBytes: {
      abi::Fixed f;
      auto b = Hex(v);
      // The bytes go to the front of the word, as the ABI left-aligns fixed bytes: a bytes4 fills
      // positions 0 to 3.
      std::copy(b.begin(), b.end(), f.word.begin());
      return abi::Value(f);
    }
    case abi::Kind::kBytes: return abi::Value(Hex(v));
    case abi::Kind::kString: return abi::Value(Str(v));
    case abi::Kind::kSlice:
    // Both list kinds take their element count from the JSON array, and each element is converted
    // with the same element type, so nested lists and lists of tuples recurse.
    case abi::Kind::kArray: {
      abi::List l;
      for (const auto& e : v.as_array()) l.push_back(FromJson(*t.elem, e));
      return abi::Value(std::move(l));
    }
    // Tuple fields are matched by position, not by name, so the JSON array must list a value for
    // each component in declaration order.
    case abi::Kind::kTuple: {
      abi::List l;
      const auto& a = v.as_array();
      for (size_t i = 0; i < t.components.size(); ++i) l.push_back(FromJson(t.components[i], a[i]));
      return abi::Value(std::move(l));
    }
  }
  return {};
}

// A differing count is recorded as a failure, and the loop then stops at the shorter side: three
// types with two values give one failure and two converted values. EXPECT is used because the
// ASSERT macros need a function that returns void.
std::vector<abi::Value> FromJson(const std::vector<abi::Type>& types, const json::value& v) {
  std::vector<abi::Value> out;
  const auto& a = v.as_array();
  EXPECT_EQ(a.size(), types.size());
  for (size_t i = 0; i < types.size() && i < a.size(); ++i) out.push_back(FromJson(types[i], a[i]));
  return out;
}

// Indexed and plain arguments are both kept, in declaration order, so the types line up with the
// "values" array of a log vector.
std::vector<abi::Type> TypesOf(const std::vector<abi::Argument>& args) {
  std::vector<abi::Type> out;
  for (const auto& a : args) out.push_back(a.type);
  return out;
}

// Each test runs once per contract name. The name selects both sides of the comparison: the ABI
// from the bindings and the reference entry from the vector file. An unknown name makes at()
// throw, which fails the test.
class AbiVectors : public ::testing::TestWithParam<std::string> {
 protected:
  const abi::Abi& Abi() { return **Metadata().at(GetParam())->GetAbi(); }
  const json::object& Entry() { return VectorFile().at("contracts").at(GetParam()).as_object(); }
};

TEST_P(AbiVectors, SelectorsAndIdentifiers) {
  const abi::Abi& a = Abi();
  const auto& fns = Entry().at("functions").as_array();
  // Equal counts together with the lookup of each name below catch differences in both directions:
  // a function missing from the binding fails the lookup, and an extra one upsets the count.
  // Events and errors are checked the same way.
  ASSERT_EQ(fns.size(), a.Methods().size());
  for (const auto& f : fns) {
    const abi::Method* m = a.FindMethod(Str(f.at("name")));
    ASSERT_NE(m, nullptr) << f.at("name");
    EXPECT_EQ(m->Sig(), Str(f.at("signature")));
    // The selector is the first four bytes of the signature's Keccak hash. Comparing the signature
    // as well shows whether a mismatch comes from a wrong parameter type or from the hashing.
    EXPECT_EQ(eth::HexEncode0x(m->selector), Str(f.at("selector"))) << m->name;
  }
  const auto& evs = Entry().at("events").as_array();
  ASSERT_EQ(evs.size(), a.Events().size());
  for (const auto& e : evs) {
    const abi::Event* ev = a.FindEvent(Str(e.at("name")));
    ASSERT_NE(ev, nullptr) << e.at("name");
    EXPECT_EQ(ev->Sig(), Str(e.at("signature")));
    EXPECT_EQ(ev->id.Hex(), Str(e.at("topic"))) << ev->name;
  }
  const auto& errs = Entry().at("errors").as_array();
  ASSERT_EQ(errs.size(), a.Errors().size());
  for (const auto& e : errs) {
    const abi::ErrorEntry* er = a.FindError(Str(e.at("name")));
    ASSERT_NE(er, nullptr) << e.at("name");
    EXPECT_EQ(er->Sig(), Str(e.at("signature")));
    EXPECT_EQ(eth::HexEncode0x(er->selector), Str(e.at("selector"))) << er->name;
  }
}

// Each call is checked in both directions: the arguments must pack to the reference bytes, and the
// reference bytes must decode to the arguments. Decoding starts from the reference and not from
// our own output, so two mistakes that cancel out cannot pass.
TEST_P(AbiVectors, CallData) {
  const abi::Abi& a = Abi();
  for (const auto& c : Entry().at("calls").as_array()) {
    const abi::Method& m = *a.FindMethod(Str(c.at("name")));
    auto args = FromJson(m.inputTypes, c.at("args"));
    auto data = a.Pack(m.name, args);
    ASSERT_TRUE(data) << m.name << ": " << data.error().Message();
    EXPECT_EQ(eth::HexEncode0x(*data), Str(c.at("data"))) << m.name;
    auto want = Hex(c.at("data"));
    // The first four bytes are the selector, which the decoder does not expect. The span does not
    // own its bytes, so they are kept in a named variable.
    auto back = abi::Decode(m.inputTypes, std::span(want).subspan(4));
    ASSERT_TRUE(back) << m.name << ": " << back.error().Message();
    EXPECT_EQ(*back, abi::List(args.begin(), args.end())) << m.name;
  }
}

// A log splits its arguments between topics and data. The test makes that split by hand, encodes
// each half against the reference, then unpacks the reference log and compares it argument by
// argument.
TEST_P(AbiVectors, Logs) {
  const abi::Abi& a = Abi();
  for (const auto& l : Entry().at("logs").as_array()) {
    const abi::Event& e = *a.FindEvent(Str(l.at("name")));
    auto values = FromJson(TypesOf(e.inputs), l.at("values"));
    std::vector<std::vector<abi::Value>> rules;
    std::vector<abi::Value> data;
    std::vector<abi::Type> dataTypes;
    for (size_t i = 0; i < e.inputs.size(); ++i) {
      if (e.inputs[i].indexed) {
        // Each topic position takes a list of accepted values. With one value per list, the result
        // has one hash per position, which is what the comparison below expects.
        rules.push_back({values[i]});
      } else {
        data.push_back(values[i]);
      }
    }
    auto topics = abi::EventTopics(e, rules);
    ASSERT_TRUE(topics) << e.name << ": " << topics.error().Message();
    std::vector<eth::Hash> logTopics;
    for (const auto& t : l.at("topics").as_array()) logTopics.push_back(*eth::Hash::Parse(Str(t)));
    // The event identifier takes the first topic, so an event with two indexed arguments has
    // three. This must stop the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(topics->size(), logTopics.size()) << e.name;
    for (size_t i = 0; i < logTopics.size(); ++i) EXPECT_EQ((*topics)[i], std::vector<eth::Hash>{logTopics[i]}) << e.name;
    auto enc = abi::Encode(e.dataTypes, data);
    ASSERT_TRUE(enc);
    EXPECT_EQ(eth::HexEncode0x(*enc), Str(l.at("data"))) << e.name;

    auto logData = Hex(l.at("data"));
    auto back = abi::UnpackLog(e, logTopics, logData);
    ASSERT_TRUE(back) << e.name << ": " << back.error().Message();
    // Topic 0 is the event identifier, so arguments start at 1. For the inputs indexed, plain,
    // indexed, ti is 1, 2 and 2: the plain argument does not use up a topic.
    size_t ti = 1;
    for (size_t i = 0; i < e.inputs.size(); ++i) {
      // An indexed string, bytes or other dynamic value is stored in the log as its hash alone.
      // The original cannot be recovered, so the unpacked value is compared with the topic itself.
      if (e.inputs[i].indexed && e.inputs[i].type.IsDynamic()) {
        EXPECT_EQ(abi::AsHash((*back)[i]), logTopics[ti]) << e.name;
      } else {
        EXPECT_EQ((*back)[i], values[i]) << e.name << " argument " << i;
      }
      ti += e.inputs[i].indexed ? 1 : 0;
    }
  }
}

TEST_P(AbiVectors, RevertData) {
  const abi::Abi& a = Abi();
  for (const auto& r : Entry().at("reverts").as_array()) {
    const abi::ErrorEntry& e = *a.FindError(Str(r.at("name")));
    auto args = FromJson(e.inputTypes, r.at("args"));
    auto data = Hex(r.at("data"));
    // The ABI is passed in so that the selector at the start of the data can be matched to one of
    // the contract's own errors.
    auto got = abi::DecodeRevert(&a, data);
    ASSERT_TRUE(got) << e.name << ": " << got.error().Message();
    EXPECT_EQ(got->name, e.name);
    EXPECT_EQ(got->args, abi::List(args.begin(), args.end())) << e.name;
    // The buffer already holds the selector when the arguments are appended. Offsets of dynamic
    // arguments must still count from the first argument: a lone string has offset 32, not 36, and
    // the byte comparison shows it.
    eth::Bytes mine(e.selector.begin(), e.selector.end());
    // EncodeInto returns an error, so false means success.
    ASSERT_FALSE(abi::EncodeInto(e.inputTypes, args, mine));
    EXPECT_EQ(mine, data) << e.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Contracts, AbiVectors,
                         ::testing::Values("ConsensusMain", "ConsensusData", "TransactionManager", "Queues",
                                           "TribunalAppeal", "ConsensusManager", "AddressManager", "ITarnwellStaking",
                                           "ValidatorWallet", "Idleness"));

// The heavy records, through the codec and through the typed records of the bindings.
TEST(VectorRecords, HeavyRecordsRoundTrip) {
  for (const auto& r : VectorFile().at("records").as_array()) {
    const std::string contract = Str(r.at("contract"));
    const abi::Abi& a = **Metadata().at(contract)->GetAbi();
    const abi::Method& m = *a.FindMethod(Str(r.at("function")));
    // Return data has no selector while call data starts with one. This flag therefore picks the
    // types, the bytes to skip and the encoder together.
    const bool outputs = Str(r.at("kind")) == "outputs";
    const auto& types = outputs ? m.outputTypes : m.inputTypes;
    auto values = FromJson(types, r.at("values"));
    auto data = Hex(r.at("data"));
    auto body = outputs ? std::span<const uint8_t>(data) : std::span<const uint8_t>(data).subspan(4);
    auto back = abi::Decode(types, body);
    ASSERT_TRUE(back) << m.name << ": " << back.error().Message();
    EXPECT_EQ(*back, abi::List(values.begin(), values.end())) << contract << "." << m.name;
    // Pack puts the selector in front and Encode does not, so in both cases the result is
    // comparable with the whole reference.
    auto enc = outputs ? abi::Encode(types, values) : a.Pack(m.name, values);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, data) << contract << "." << m.name;
  }
}

// Decodes the first matching vector into the binding's struct and encodes it again, so a field
// that the struct conversion drops or swaps changes the bytes. A failed ASSERT leaves this helper
// only, and the caller goes on with its next record.
template <class Record>
void TypedRoundTrip(const std::string& contract, const std::string& function) {
  for (const auto& r : VectorFile().at("records").as_array()) {
    if (Str(r.at("contract")) != contract || Str(r.at("function")) != function) continue;
    const abi::Abi& a = **Metadata().at(contract)->GetAbi();
    const abi::Method& m = *a.FindMethod(function);
    const bool outputs = Str(r.at("kind")) == "outputs";
    const auto& types = outputs ? m.outputTypes : m.inputTypes;
    auto data = Hex(r.at("data"));
    auto decoded = abi::Decode(types, outputs ? std::span<const uint8_t>(data) : std::span<const uint8_t>(data).subspan(4));
    ASSERT_TRUE(decoded);
    Record rec{};
    FromAbi((*decoded)[0], rec);
    // Back from the typed record: the same bytes.
    std::vector<abi::Value> again{ToAbi(rec)};
    // The record is the first value alone, so the output types are cut down to one to match it.
    auto enc = outputs ? abi::Encode(std::span(types).subspan(0, 1), again) : a.Pack(function, again);
    ASSERT_TRUE(enc);
    // With further outputs the reference holds more than this record, so the bytes can be compared
    // only when it is the sole value.
    if (types.size() == 1) {
      EXPECT_EQ(*enc, data) << contract << "." << function;
    }
    return;
  }
  // Reached when no vector matched. Without it, a renamed function would pass with nothing
  // checked.
  ADD_FAILURE() << "no vector for " << contract << "." << function;
}

// Some records appear under two contracts because each binding has its own struct and conversions,
// and one being right says nothing about the other.
TEST(VectorRecords, TypedRecordsKeepEveryField) {
  TypedRoundTrip<consensusdata::ConsensusDataTransactionData>("ConsensusData", "getTransactionData");
  TypedRoundTrip<consensusdata::ITransactionsTransaction>("ConsensusData", "getTransactionAllData");
  TypedRoundTrip<transactionmanager::ITransactionsTransaction>("TransactionManager", "getTransaction");
  TypedRoundTrip<validatorwallet::IConsensusMainLeaderRevealVoteParams>("ValidatorWallet", "leaderRevealVote");
  TypedRoundTrip<consensusmain::IConsensusMainLeaderRevealVoteParams>("ConsensusMain", "leaderRevealVote");
  TypedRoundTrip<itarnwellstaking::ITarnwellStakingValidatorView>("ITarnwellStaking", "validatorView");
}

}  // namespace
}  // namespace tw
