/*
 * Feeds hand-built JSON-RPC error replies through the contract error decoder and checks the text,
 * fields and sentinels that come out. Small helpers build the revert data and fetch the RPCError
 * back out of the resulting error tree, so a case is mostly a data string and its expected
 * message. The error table and a set of sample reverts are compared with contract_errors.json,
 * while truncated, malformed and unusual replies are spelled out by hand. The remaining tests
 * cover wrapping, the retry predicates and the text of a failed transaction.
 */
#include "internal/node/infrastructure/consensus/contracts/errors.hpp"

#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::contracts {
namespace {

namespace json = boost::json;

// Left-pads hex digits to one 32-byte ABI word: Word("11") is 62 zeros followed by 11. The digits
// carry no 0x prefix and must number at most 64, since the subtraction is unsigned and would wrap.
std::string Word(std::string_view hexValue) {
  return std::string(64 - hexValue.size(), '0') + std::string(hexValue);
}

// A JSON-RPC error reply as the chain client returns it (data as raw JSON).
rt::Error Reply(int64_t code, std::string message, std::optional<std::string> rawData) {
  // Because the data is raw JSON, a text value must bring its own quotes, while nullopt stands for
  // a reply without a data field.
  return ethrpc::NewJsonRpcError(code, std::move(message), std::move(rawData));
}
// Adds the JSON quotes around the hex text, so the argument must hold nothing that needs escaping.
rt::Error Revert(const std::string& hexData) { return Reply(3, "execution reverted", "\"" + hexData + "\""); }

// The returned reference points into the error held by err, so callers keep that error in a named
// variable for as long as they use the result. A missing RPCError throws, which ends the test with
// the offending message.
const RPCError& Decoded(const rt::Error& err) {
  const auto* e = rt::As<RPCError>(err);
  if (!e) throw std::runtime_error("no RPCError in " + err.Message());
  return *e;
}

TEST(KnownErrorsTest, TableMatchesTheReferenceSelectors) {
  const auto& table = KnownConsensusContractErrors();
  const auto& vectors = testing::LoadVectors("contract_errors.json").at("errors").as_array();
  // Both size checks are fatal because the loop below indexes the vectors by table position.
  ASSERT_EQ(table.size(), 207u);
  ASSERT_EQ(vectors.size(), table.size());
  std::set<std::string> names;
  size_t withArgs = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    // Entries are paired by index, so the build order of the table is checked along with its
    // contents.
    const auto& [selector, info] = table[i];
    const auto& v = vectors[i].as_object();
    SCOPED_TRACE(info.Name);
    EXPECT_EQ(info.Name, std::string(v.at("name").as_string()));
    EXPECT_EQ(selector, std::string(v.at("selector").as_string()));
    const auto& types = v.at("types").as_array();
    ASSERT_EQ(info.Arguments.size(), types.size());
    for (size_t j = 0; j < types.size(); ++j) {
      EXPECT_EQ(info.Arguments[j].type.Canonical(), std::string(types[j].as_string()));
    }
    // Compares addresses: the lookup must hand out the table's own entry, not a copy, and two
    // entries sharing a selector would fail here for at least one of them.
    EXPECT_EQ(GetKnownConsensusContractError(selector), &info);
    names.insert(info.Name);
    if (!info.Arguments.empty()) ++withArgs;
  }
  // A set as large as the table proves that no name occurs twice.
  EXPECT_EQ(names.size(), 207u);
  EXPECT_EQ(withArgs, 11u);
  const auto& never = UnrecoverableConsensusRevertErrors();
  EXPECT_EQ(never.size(), 20u);
  EXPECT_EQ(std::set<std::string>(never.begin(), never.end()).size(), 20u);
  // A name missing from the table could never match a decoded revert, so a misspelt entry in the
  // never-retried set would have no effect.
  for (const auto& n : never) EXPECT_TRUE(names.contains(n)) << n;
  // The initialisation, ownership and access errors stay out; so do the two standard selectors.
  for (const auto* n : {"OwnableUnauthorizedAccount", "InvalidInitialization", "ECDSAInvalidSignature"}) {
    EXPECT_FALSE(names.contains(n)) << n;
  }
  // These are the selectors of Solidity's built-in Panic(uint256) and Error(string), which the
  // decoder reports as a panic or a reason and not as a consensus error.
  EXPECT_EQ(GetKnownConsensusContractError("4e487b71"), nullptr);
  EXPECT_EQ(GetKnownConsensusContractError("08c379a0"), nullptr);
}

TEST(RevertDecodingTest, ReferenceSamples) {
  for (const auto& s : testing::LoadVectors("contract_errors.json").at("samples").as_array()) {
    const auto& o = s.as_object();
    const std::string data(o.at("data").as_string());
    const rt::Error err = NewRPCError(Revert(data));
    const RPCError& e = Decoded(err);
    const std::string name(o.at("name").as_string());
    SCOPED_TRACE(data);
    EXPECT_EQ(e.ErrorName, name);
    EXPECT_EQ(e.Data, data);
    // A sample with a "decoded" text pins the whole message; the others list their arguments,
    // which are checked one by one below.
    if (const auto* decoded = o.if_contains("decoded")) {
      EXPECT_EQ(e.DecodedMessage, std::string(decoded->as_string()));
      continue;
    }
    ASSERT_TRUE(e.ErrorArgs);
    std::string argsText = " (args: map[";
    bool first = true;
    // Sorting the expected arguments by name matches the order of ErrorArgs, itself a std::map,
    // whatever order the JSON object has. Arguments a=1 and b=2 give the suffix " (args: map[a:1
    // b:2])".
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : o.at("args").as_object()) want.emplace(std::string(k), std::string(v.as_string()));
    for (const auto& [k, v] : want) {
      EXPECT_EQ(e.ErrorArgs->at(k).String(), v) << k;
      argsText += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
    argsText += "])";
    // Comparing the entire suffix also catches an extra argument, which the lookups by expected
    // name would miss.
    EXPECT_TRUE(e.Message().ends_with(argsText)) << e.Message();
    EXPECT_TRUE(e.DecodedMessage.starts_with("Error: " + name + "(")) << e.DecodedMessage;
  }
}

TEST(RevertDecodingTest, Replies) {
  const std::string panic = "0x4e487b71";
  const std::string reason = "0x08c379a0";
  const std::string notConsensus = "0x70f64de5";
  const std::string callerNotLeader = "0x3558c9da";
  // The defaults describe a reply that is neither a panic nor a consensus error, so plain cases
  // give only a name, a reply and a text.
  struct Case {
    std::string name;
    rt::Error reply;
    std::string text;  // Message() of NewRPCError's result
    bool isPanic = false;
    bool isConsensus = false;
    std::string errorName = {};
  };
  // In the "nope" case the selector is followed by offset 0x20, length 4 and the four text bytes
  // padded with 28 zero bytes. Claiming length 5 over the same four unpadded bytes, or 2^256-1
  // over none, must leave the reply undecoded with its data quoted, so the length has to be
  // checked without overflow. A known selector with truncated arguments still yields its name, but
  // no argument list.
  const std::vector<Case> cases = {
      {"panic 0x11", Revert(panic + Word("11")),
       "json-rpc error code 3: Solidity Panic: Arithmetic overflow/underflow (code: 0x11)", true},
      {"unknown panic code", Revert(panic + Word("99")),
       "json-rpc error code 3: Solidity Panic: Unknown panic code: 0x99 (code: 0x99)", true},
      {"panic word cut short", Revert(panic + std::string(62, '0')),
       "json-rpc error code 3, data \"" + panic + std::string(62, '0') + "\""},
      {"revert reason", Revert(reason + Word("20") + Word("4") + "6e6f7065" + std::string(56, '0')),
       "json-rpc error code 3: Revert: nope"},
      {"empty revert reason", Revert(reason + Word("20") + Word("0")), "json-rpc error code 3: Revert: "},
      {"reason longer than the data", Revert(reason + Word("20") + Word("5") + "6e6f7065"),
       "json-rpc error code 3, data \"" + reason + Word("20") + Word("5") + "6e6f7065\""},
      {"reason length 2^256-1", Revert(reason + Word("20") + std::string(64, 'f')),
       "json-rpc error code 3, data \"" + reason + Word("20") + std::string(64, 'f') + "\""},
      {"error without arguments", Revert(notConsensus), "json-rpc error code 3: Error: NotConsensus", false, true,
       "NotConsensus"},
      {"arguments cut short", Revert(callerNotLeader + Word("1")), "json-rpc error code 3: Error: CallerNotLeader",
       false, true, "CallerNotLeader"},
      {"unknown selector", Revert("0xdeadbeef00"), "json-rpc error code 3, data \"0xdeadbeef00\""},
      {"odd digits", Revert("0x70f64de"), "json-rpc error code 3, data \"0x70f64de\""},
      {"fewer than 4 bytes", Revert("0x70f6"), "json-rpc error code 3, data \"0x70f6\""},
      {"no 0x prefix", Revert("70f64de5"), "json-rpc error code 3, data \"70f64de5\""},
      {"a second prefix", Revert("0x0x70f64de5"), "json-rpc error code 3, data \"0x0x70f64de5\""},
      {"JSON object data", Reply(-32000, "boom", R"({"a":1})"), "json-rpc error code -32000: boom"},
      {"no data, no message", Reply(-32000, "", std::nullopt), "json-rpc error code -32000, data \"<nil>\""},
      {"quotes in data", Reply(3, "", R"("say \"hi\"\n")"), "json-rpc error code 3, data \"say \\\"hi\\\"\\n\""},
      {"coded error without a reply beneath", transact::NewRevertDataError("execution reverted", notConsensus),
       "json-rpc error code 3: Error: NotConsensus", false, true, "NotConsensus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Error err = NewRPCError(c.reply);
    const RPCError& e = Decoded(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(e.IsPanic, c.isPanic);
    EXPECT_EQ(e.IsConsensus, c.isConsensus);
    EXPECT_EQ(e.ErrorName, c.errorName);
    EXPECT_EQ(rt::Is(err, ErrSolidityPanic), c.isPanic);
    EXPECT_EQ(rt::Is(err, ErrConsensusContract), c.isConsensus);
    // Decoding must keep the original reply reachable as the cause, so callers can still match it
    // by identity.
    EXPECT_TRUE(rt::Is(err, c.reply));
    EXPECT_TRUE(e.Phrase.empty());
  }
}

TEST(RevertDecodingTest, FieldsOfAPanicAndOfObjectData) {
  // Kept in a variable because p refers into it; a temporary would be destroyed before the checks
  // below.
  const rt::Error panicErr = NewRPCError(Revert("0x4e487b71" + Word("11")));
  const RPCError& p = Decoded(panicErr);
  EXPECT_EQ(p.Code, 3);
  EXPECT_EQ(p.Reason, "Arithmetic overflow/underflow");
  ASSERT_TRUE(p.PanicCode);
  EXPECT_EQ(*p.PanicCode, eth::U256(0x11));
  EXPECT_FALSE(p.ErrorArgs);

  const rt::Error objectErr = NewRPCError(Reply(-32000, "boom", R"({"a": 1})"));
  const RPCError& o = Decoded(objectErr);
  // Object data is stored reprinted without the space, and with no revert bytes to decode the
  // reply's own message becomes DecodedMessage.
  EXPECT_EQ(o.Data, R"({"a":1})");
  EXPECT_EQ(o.DecodedMessage, "boom");
  EXPECT_FALSE(o.IsPanic);
  EXPECT_FALSE(o.PanicCode);
}

TEST(RevertDecodingTest, WrapAndIdentity) {
  const rt::Error reply = Revert("0xdeadbeef");
  // The inner "eth_call" wrapping does not show in the text, because the message is built from the
  // phrase and the decoded reply alone.
  rt::Error wrapped = WrapRPCError(rt::Wrap("eth_call", reply), "get transaction data");
  EXPECT_EQ(wrapped.Message(), "get transaction data: json-rpc error code 3, data \"0xdeadbeef\"");
  EXPECT_EQ(Decoded(wrapped).Phrase, "get transaction data");

  // Without a reply: the phrase only, the cause still reachable.
  const rt::Error plain = rt::New("connection refused");
  rt::Error w = WrapRPCError(plain, "get transaction data");
  EXPECT_EQ(w.Message(), "get transaction data: connection refused");
  EXPECT_TRUE(rt::Is(w, plain));
  EXPECT_EQ(rt::As<RPCError>(w), nullptr);
  EXPECT_TRUE(rt::Is(NewRPCError(plain), plain));
  // An empty error stays empty through both functions, so a successful result is not turned into a
  // failure.
  EXPECT_FALSE(NewRPCError(rt::Error{}));
  EXPECT_FALSE(WrapRPCError(rt::Error{}, "x"));

  // A name of its own, or the cause's sentinels.
  const auto& table = KnownConsensusContractErrors();
  // Finds the selector by name and adds the 0x prefix the decoder requires; an unknown name gives
  // an empty string.
  auto selectorOf = [&](std::string_view name) {
    for (const auto& [sel, info] : table) {
      if (info.Name == name) return "0x" + sel;
    }
    return std::string();
  };
  rt::Error vsf = NewRPCError(Revert(selectorOf("ValidatorSelectionFailed")));
  EXPECT_TRUE(rt::Is(vsf, ErrValidatorSelectionFailed));
  EXPECT_TRUE(rt::Is(rt::Join(ErrCaller, vsf), ErrValidatorSelectionFailed));
  EXPECT_FALSE(rt::Is(NewRPCError(Revert(selectorOf("NoValidatorsFound"))), ErrValidatorSelectionFailed));
  // The reply sits beside a sentinel in a joined error. Since the whole joined error becomes the
  // cause, the sentinel still matches after decoding, and a later search through another wrapping
  // finds the same reply.
  rt::Error reverted = NewRPCError(rt::Join(transact::ErrTransactionReverted, Revert(selectorOf("NotConsensus"))));
  EXPECT_TRUE(rt::Is(reverted, transact::ErrTransactionReverted));
  EXPECT_EQ(DecodeSubmitError(rt::Wrap("submit", reverted)).ErrorName, "NotConsensus");
  EXPECT_TRUE(DecodeSubmitError(plain).ErrorName.empty());
  EXPECT_TRUE(DecodeSubmitError(plain).DecodedMessage.empty());
}

TEST(ErrorPredicatesTest, StaleStateNeverRetriedAndNoCode) {
  // Staleness is recognised through wrapping and joining. Not being at the queue head, or not yet
  // being finalizable, does not count as stale.
  EXPECT_TRUE(IsStaleStateError(rt::Wrap("finalize", ErrNotReadyToFinalize)));
  EXPECT_TRUE(IsStaleStateError(rt::Join(ErrTransact, ErrAlreadyFinalized)));
  EXPECT_FALSE(IsStaleStateError(ErrNotAtPendingQueueHead));
  EXPECT_FALSE(IsStaleStateError(ErrCannotFinalize));

  EXPECT_TRUE(IsUnrecoverableConsensusRevertError("NoRotationsLeft"));
  EXPECT_FALSE(IsUnrecoverableConsensusRevertError("NotConsensus"));
  EXPECT_FALSE(IsUnrecoverableConsensusRevertError(""));

  // This check compares the whole text, so an unrelated error with the same words also stops the
  // retries, while the prefix added by Wrap makes the error retryable again. The unrecoverable
  // mark, in contrast, is found beneath a wrapping.
  EXPECT_FALSE(NotErrNoContractAtGivenAddress(rt::New("no contract code at given address")));
  EXPECT_FALSE(NotErrNoContractAtGivenAddress(ErrNoContractAtGivenAddress));
  EXPECT_TRUE(NotErrNoContractAtGivenAddress(rt::Wrap("call", ErrNoContractAtGivenAddress)));
  EXPECT_FALSE(NotErrNoContractAtGivenAddress(retry::Unrecoverable(rt::New("boom"))));
  EXPECT_FALSE(NotErrNoContractAtGivenAddress(rt::Wrap("x", retry::Unrecoverable(rt::New("boom")))));
  EXPECT_TRUE(NotErrNoContractAtGivenAddress(rt::New("boom")));
}

TEST(TransactionFailedErrorTest, Text) {
  eth::Hash h;
  h.bytes[31] = 0x0f;
  const std::string hash = "0x" + std::string(62, '0') + "0f";
  // With no cause the text ends at "failed", without a trailing colon. The next case shows that a
  // receipt adds nothing to the text.
  rt::Error bare = rt::MakeError<TransactionFailedError>(h, std::nullopt, rt::Error{});
  EXPECT_EQ(bare.Message(), "transaction " + hash + " failed");
  rt::Error withCause = rt::MakeError<TransactionFailedError>(h, transact::Receipt{}, transact::ErrTransactionReverted);
  EXPECT_EQ(withCause.Message(), "transaction " + hash + " failed: transaction reverted");
  EXPECT_TRUE(rt::Is(withCause, transact::ErrTransactionReverted));
  EXPECT_EQ(hash.size(), 66u);
}

}  // namespace
}  // namespace tw::contracts
