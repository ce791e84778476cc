/*
 * Tests the ABI model against one small JSON ABI, from parsing to logs and reverts. Each test
 * parses its own copy and looks entries up in it, so the pointers it holds stay valid until it
 * ends. Expected values come from hand-written signatures, known hashes, or encoding a value and
 * decoding it again. Refusals are checked beside the successes, with exact texts where callers
 * compare them.
 */
#include "internal/platform/eth/abi/abi.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/abi/value_int.hpp"
#include "internal/platform/eth/keccak.hpp"

namespace tw::eth::abi {
namespace {

// Holds the cases the tests rely on: three overloads of join, a function returning a tuple with a
// list inside, an event mixing indexed and data arguments, an indexed string, an error without
// arguments, and a receive entry but no fallback.
constexpr std::string_view kAbi = R"([
  {"type":"constructor","inputs":[{"name":"_owner","type":"address"}],"stateMutability":"nonpayable"},
  {"type":"function","name":"join","inputs":[{"name":"op","type":"address"}],"outputs":[],"stateMutability":"payable"},
  {"type":"function","name":"join","inputs":[],"outputs":[],"stateMutability":"nonpayable"},
  {"type":"function","name":"join","inputs":[{"name":"n","type":"uint256"}],"outputs":[],"stateMutability":"nonpayable"},
  {"type":"function","name":"get","inputs":[{"name":"id","type":"bytes32"}],"outputs":[
    {"name":"","type":"tuple","internalType":"struct S.Rec","components":[
      {"name":"a","type":"uint8"},{"name":"list","type":"bytes32[]"}]}],"stateMutability":"view"},
  {"type":"event","name":"Moved","anonymous":false,"inputs":[
    {"name":"id","type":"bytes32","indexed":true},{"name":"who","type":"address","indexed":true},
    {"name":"n","type":"uint256","indexed":false},{"name":"tag","type":"string","indexed":false}]},
  {"type":"event","name":"Tagged","anonymous":false,"inputs":[{"name":"tag","type":"string","indexed":true}]},
  {"type":"error","name":"Denied","inputs":[{"name":"account","type":"address"},{"name":"role","type":"bytes32"}]},
  {"type":"error","name":"Empty","inputs":[]},
  {"type":"receive","stateMutability":"payable"}
])";

// Returns by value, which rules out the ASSERT macros; a failed parse is recorded with its message
// through EXPECT.
Abi Parsed() {
  auto abi = ParseJson(kAbi);
  EXPECT_TRUE(abi) << abi.error().Message();
  return *abi;
}

TEST(AbiModel, OverloadsTakeSuffixesInAbiOrder) {
  Abi abi = Parsed();
  ASSERT_NE(abi.FindMethod("join"), nullptr);
  EXPECT_EQ(abi.FindMethod("join")->Sig(), "join(address)");
  EXPECT_EQ(abi.FindMethod("join0")->Sig(), "join()");
  EXPECT_EQ(abi.FindMethod("join1")->Sig(), "join(uint256)");
  // The suffix belongs to the lookup name only; rawName stays as declared.
  EXPECT_EQ(abi.FindMethod("join0")->rawName, "join");
  EXPECT_TRUE(abi.HasReceive());
  EXPECT_FALSE(abi.HasFallback());
  EXPECT_EQ(abi.ConstructorInputs().size(), 1u);
  EXPECT_EQ(abi.FindMethod("get")->outputs[0].type.internalType, "struct S.Rec");
  EXPECT_EQ(abi.FindMethod("get")->outputs[0].type.names[1], "list");
}

TEST(AbiModel, SelectorsAndIdentifiers) {
  Abi abi = Parsed();
  // Keccak-256 of "join()" begins with 0xb688a363.
  EXPECT_EQ(HexEncode(abi.FindMethod("join0")->selector), "b688a363");
  // The four selector bytes alone are enough for the lookup, and pointer equality shows that it
  // reaches the very same entry.
  EXPECT_EQ(abi.MethodBySelector(abi.FindMethod("join1")->selector), abi.FindMethod("join1"));
  EXPECT_EQ(abi.FindEvent("Moved")->Sig(), "Moved(bytes32,address,uint256,string)");
  EXPECT_EQ(abi.EventById(abi.FindEvent("Tagged")->id), abi.FindEvent("Tagged"));
  EXPECT_EQ(abi.FindError("Denied")->Sig(), "Denied(address,bytes32)");
}

TEST(AbiModel, RefusesMalformedJson) {
  // In order: broken JSON, a root that is not a list, an entry that is not an object, an integer
  // width that does not exist, an unknown entry type, and inputs given as an object instead of a
  // list.
  for (auto bad : {"{", "{}", "[1]", R"([{"type":"function","name":"f","inputs":[{"type":"uint7"}]}])",
                   R"([{"type":"nonsense"}])", R"([{"type":"function","name":"f","inputs":{}}])"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
}

TEST(AbiModel, PacksAndUnpacks) {
  Abi abi = Parsed();
  auto data = abi.Pack("join1", std::vector<Value>{Value::Uint(5)});
  ASSERT_TRUE(data);
  // Four selector bytes plus one 32-byte word for the uint256.
  EXPECT_EQ(data->size(), 36u);
  EXPECT_TRUE(std::equal(data->begin(), data->begin() + 4, abi.FindMethod("join1")->selector.begin()));
  // join1 takes one argument, so an empty list is a count mismatch and not a call with defaults.
  EXPECT_FALSE(abi.Pack("join1", std::vector<Value>{}));
  EXPECT_FALSE(abi.Pack("missing", std::vector<Value>{}));

  const auto& out = abi.FindMethod("get")->outputTypes;
  // The nested bytes32[] makes the whole tuple dynamic, so the round trip goes through an offset
  // to the tuple and a second one inside it.
  Value rec(List{Value::Uint(3), Value(List{Value::Hash(eth::Hash{})})});
  auto enc = Encode(out, std::vector<Value>{rec});
  ASSERT_TRUE(enc);
  auto back = abi.Unpack("get", *enc);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], rec);
}

TEST(AbiLogs, TopicsAndUnpacking) {
  Abi abi = Parsed();
  const Event& moved = *abi.FindEvent("Moved");
  Address who = *Address::Parse("0x1111111111111111111111111111111111111111");
  eth::Hash id;
  // A non-zero fill also makes this hash unusable as an address, which a failure case below
  // depends on.
  id.bytes.fill(7);
  // The first indexed argument is left open and the second is fixed. The open one must survive as
  // an empty position, since dropping it would shift the address to the wrong topic.
  std::vector<std::vector<Value>> rules{{}, {Value(who)}};
  auto topics = EventTopics(moved, rules);
  ASSERT_TRUE(topics);
  ASSERT_EQ(topics->size(), 3u);
  EXPECT_EQ((*topics)[0], std::vector<eth::Hash>{moved.id});
  EXPECT_TRUE((*topics)[1].empty());
  EXPECT_EQ((*topics)[2][0], eth::Hash::FromBytes(who.bytes));
  // Trailing open positions are dropped.
  auto open = EventTopics(moved, std::vector<std::vector<Value>>{{Value::Hash(id)}, {}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 2u);
  // Three lists for two indexed arguments are refused, although all of them are empty.
  EXPECT_FALSE(EventTopics(moved, std::vector<std::vector<Value>>{{}, {}, {}}));
  // An integer is not accepted where the argument is a bytes32.
  EXPECT_FALSE(EventTopics(moved, std::vector<std::vector<Value>>{{Value::Uint(1)}}));

  auto tagged = Topic(abi.FindEvent("Tagged")->inputs[0].type, Value(std::string("hi")));
  ASSERT_TRUE(tagged);
  // The topic is the hash of the two bytes of "hi" alone, with no length or padding.
  EXPECT_EQ(tagged->bytes, Keccak256(std::string_view("hi")));

  // Comes to 128 bytes: the word 42, the offset 64, the length 3 and the padded text.
  auto data = Encode(moved.dataTypes, std::vector<Value>{Value::Uint(42), Value(std::string("tag"))});
  ASSERT_TRUE(data);
  std::vector<eth::Hash> logTopics{moved.id, id, eth::Hash::FromBytes(who.bytes)};
  auto vals = UnpackLog(moved, logTopics, *data);
  ASSERT_TRUE(vals) << vals.error().Message();
  EXPECT_EQ(AsHash((*vals)[0]), id);
  EXPECT_EQ(AsAddress((*vals)[1]), who);
  EXPECT_EQ(AsUint64((*vals)[2]), 42u);
  EXPECT_EQ(AsString((*vals)[3]), "tag");

  // Empty data leaves the data fields at zero.
  auto zero = UnpackLog(moved, logTopics, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(AsUint64((*zero)[2]), 0u);

  // An empty want means that any error will do; the other texts must match exactly.
  struct Case {
    std::vector<eth::Hash> topics;
    Bytes data;
    std::string want;
  } bad[] = {
      {{}, *data, "no event signature"},
      {{abi.FindEvent("Tagged")->id, id, id}, *data, "event signature mismatch"},
      {{moved.id, id}, *data, "topic/field count mismatch"},
      {{moved.id, id, id}, *data, "abi: improperly encoded address value"},
      {logTopics, Bytes(data->begin(), data->begin() + 40), ""},
  };
  for (const auto& c : bad) {
    auto r = UnpackLog(moved, c.topics, c.data);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(AbiRevert, DecodesKnownForms) {
  Abi abi = Parsed();
  // Takes the body by value so that the selector can be put in front of it in place.
  auto withSelector = [](const Selector& sel, Bytes body) {
    body.insert(body.begin(), sel.begin(), sel.end());
    return body;
  };
  static const std::vector<Type> kString{*ParseType("string")};
  // A null Abi shows that the built-in forms need no ABI.
  auto reason = DecodeRevert(nullptr, withSelector(kErrorStringSelector,
                                                    *Encode(kString, std::vector<Value>{Value(std::string("nope"))})));
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->name, "Error");
  EXPECT_EQ(reason->reason, "nope");

  static const std::vector<Type> kUint{*ParseType("uint256")};
  auto panic = DecodeRevert(nullptr, withSelector(kPanicSelector, *Encode(kUint, std::vector<Value>{Value::Uint(0x11)})));
  ASSERT_TRUE(panic);
  EXPECT_EQ(panic->name, "Panic");
  EXPECT_EQ(panic->panicCode, 0x11u);

  const ErrorEntry& denied = *abi.FindError("Denied");
  Address who = *Address::Parse("0x2222222222222222222222222222222222222222");
  auto custom = DecodeRevert(&abi, withSelector(denied.selector,
                                                *Encode(denied.inputTypes, std::vector<Value>{Value(who), Value::Hash({})})));
  ASSERT_TRUE(custom) << custom.error().Message();
  EXPECT_EQ(custom->name, "Denied");
  // The result points at the entry in the caller's Abi, not at a copy of it.
  EXPECT_EQ(custom->error, &denied);
  EXPECT_EQ(AsAddress(custom->args[0]), who);

  // An error without arguments is complete with its selector alone, so an empty body decodes to no
  // values.
  auto empty = DecodeRevert(&abi, withSelector(abi.FindError("Empty")->selector, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->args.empty());

  // In order: too short for a selector, a selector nobody declares, a custom error without an ABI
  // to look it up in, and a body of ten bytes where the first argument needs 32.
  EXPECT_FALSE(DecodeRevert(&abi, Bytes{1, 2}));
  EXPECT_FALSE(DecodeRevert(&abi, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(DecodeRevert(nullptr, withSelector(denied.selector, {})));
  EXPECT_FALSE(DecodeRevert(&abi, withSelector(denied.selector, Bytes(10))));
}

}  // namespace
}  // namespace tw::eth::abi
