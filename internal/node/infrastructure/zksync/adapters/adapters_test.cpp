// The record conversions between the chain client and its two consumers, and the JSON-RPC
// error codes the transaction manager's classifiers read.

#include <gtest/gtest.h>

#include <limits>

#include "internal/node/infrastructure/transact/classifiers.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/node/infrastructure/zksync/adapters/transact_client.hpp"
#include "internal/platform/eth/rpc/client.hpp"

namespace tw::zksync {
namespace {

eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}
eth::Hash H(uint8_t b) {
  eth::Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(RpcCodes, JsonRpcAnswersCarryTheirCodeAndData) {
  struct Case {
    const char* name;
    rt::Error err;
    std::optional<int> code;
    std::string data;
  };
  // The data argument is raw JSON text. A JSON string is expected without its quotes, while an
  // object is expected as the same text. The last row did not come from a JSON-RPC answer and so
  // must yield no code.
  const Case cases[] = {
      {"plain answer", ethrpc::NewJsonRpcError(-32000, "nonce too low"), -32000, ""},
      {"revert with string data", ethrpc::NewJsonRpcError(3, "execution reverted", "\"0x08c379a0\""), 3, "0x08c379a0"},
      {"structured data stays JSON", ethrpc::NewJsonRpcError(-32603, "internal", "{\"a\":1}"), -32603, "{\"a\":1}"},
      {"wrapped answer", rt::Wrap("send", ethrpc::NewJsonRpcError(-32602, "invalid argument")), -32602, ""},
      {"transport failure", rt::New("connection refused"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Error coded = WithRpcCode(c.err);
    EXPECT_EQ(coded.Message(), c.err.Message());
    EXPECT_EQ(transact::ErrorCodeOf(coded), c.code);
    // Data is compared only where an ErrorCoder can be found in the chain; a row without one is
    // judged by its message and code alone.
    if (const auto* coder = rt::As<transact::ErrorCoder>(coded)) {
      EXPECT_EQ(coder->ErrorData(), c.data);
    }
    // The chain client's own error stays reachable.
    EXPECT_EQ(ethrpc::AsJsonRpcError(coded) != nullptr, c.code.has_value());
  }
  // An empty error means success, so converting it must not produce a failure. The next check
  // shows that a sentinel wrapped under another message can still be found after the conversion.
  EXPECT_FALSE(WithRpcCode(rt::Error{}));
  EXPECT_TRUE(rt::Is(WithRpcCode(rt::Wrap("lookup", ethrpc::ErrNotFound)), ethrpc::ErrNotFound));
}

// The same revert is classified twice, with and without WithRpcCode. Only the converted one is
// recognised, so errors from the chain client have to pass through WithRpcCode before a classifier
// sees them.
TEST(RpcCodes, ClassifiersReadTheChainsRevert) {
  EXPECT_TRUE(transact::IsExecutionRevert(WithRpcCode(ethrpc::NewJsonRpcError(3, "execution reverted", "\"0x\""))));
  EXPECT_FALSE(transact::IsExecutionRevert(ethrpc::NewJsonRpcError(3, "execution reverted", "\"0x\"")));
}

TEST(TransactionView, FeeFieldsByType) {
  // A mined dynamic fee transaction carries three prices. The different values 9, 30 and 2 show
  // which source field each result came from: the cap and the tip must be 30 and 2, not the
  // effective price.
  ethrpc::Transaction dynamic;
  dynamic.type = 2;
  dynamic.nonce = 7;
  dynamic.gasPrice = eth::U256(9);  // the effective price a mined one reports
  dynamic.gasFeeCap = eth::U256(30);
  dynamic.gasTipCap = eth::U256(2);
  dynamic.to = Addr(1);
  dynamic.input = {0xaa};
  dynamic.accessList = {{Addr(2), {H(3)}}};
  auto d = ToTransaction(dynamic);
  EXPECT_EQ(d.type, eth::TxType::kDynamicFee);
  EXPECT_EQ(d.nonce, 7u);
  EXPECT_EQ(d.gasFeeCap, 30);
  EXPECT_EQ(d.gasTipCap, 2);
  EXPECT_EQ(d.data, eth::Bytes{0xaa});
  ASSERT_EQ(d.accessList.size(), 1u);
  EXPECT_EQ(d.accessList[0].storageKeys, std::vector<eth::Hash>{H(3)});

  // A legacy transaction has a single price, so 11 is expected in the fee cap and the tip cap as
  // well. Code that compares only the caps can then treat both types alike.
  ethrpc::Transaction legacy;
  legacy.type = 0;
  legacy.gasPrice = eth::U256(11);
  auto l = ToTransaction(legacy);
  EXPECT_EQ(l.type, eth::TxType::kLegacy);
  EXPECT_EQ(l.gasPrice, 11);
  EXPECT_EQ(l.gasFeeCap, 11);
  EXPECT_EQ(l.gasTipCap, 11);
}

TEST(BindRecords, CallAndFilterArguments) {
  // The gas price is left unset beside the two dynamic fee fields. It has to stay absent after the
  // conversion, because a present zero would be a different request.
  bind::CallMsg msg{.from = Addr(1), .to = Addr(2), .gas = 21000, .gasPrice = {}, .gasFeeCap = eth::U256(5),
                    .gasTipCap = eth::U256(1), .value = eth::U256(3), .data = {0x01, 0x02}};
  auto call = ToRpcCall(msg);
  EXPECT_EQ(call.from, Addr(1));
  EXPECT_EQ(call.to, Addr(2));
  EXPECT_EQ(call.gas, 21000u);
  EXPECT_FALSE(call.gasPrice);
  EXPECT_EQ(call.gasFeeCap, eth::U256(5));
  EXPECT_EQ(call.data, msg.data);

  // An empty topic position matches anything and several hashes in one position are alternatives,
  // so this asks for any first topic and H(1) or H(2) as the second. The nesting must therefore
  // survive unchanged.
  bind::FilterQuery q{.blockHash = {}, .fromBlock = 5, .toBlock = {}, .addresses = {Addr(4)}, .topics = {{}, {H(1), H(2)}}};
  auto f = ToRpcFilter(q);
  EXPECT_EQ(f.fromBlock, ethrpc::BigInt(5));
  EXPECT_FALSE(f.toBlock);  // latest
  EXPECT_EQ(f.addresses, q.addresses);
  EXPECT_EQ(f.topics, q.topics);
}

TEST(BindRecords, RepliesOutsideTheBindingsRangeAreErrors) {
  ethrpc::Log log;
  log.address = Addr(9);
  log.topics = {H(1)};
  log.blockNumber = 12;
  log.txIndex = 3;
  log.index = 4;
  auto raw = ToRawLog(log);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->txIndex, 3u);
  EXPECT_EQ(raw->index, 4u);

  // This is 2^32, the first index that no longer fits 32 bits; a plain narrowing would turn it
  // into 0. The maximum is widened before adding 1, since the sum would otherwise wrap in 32 bits.
  log.index = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
  auto wide = ToRawLog(log);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(rt::Is(wide.error(), ethrpc::ErrInvalidReply)) << wide.error().Message();

  // The number is left unset at first, as in a pending block, and the conversion must refuse it.
  // Setting only the number on the same header then makes it pass, so the missing number was the
  // sole cause.
  ethrpc::Header header;
  header.gasLimit = 30'000'000;
  header.baseFee = eth::U256(7);
  auto pending = ToBindHeader(header);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(rt::Is(pending.error(), ethrpc::ErrInvalidReply));
  header.number = 42;
  auto h = ToBindHeader(header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->number, 42u);
  EXPECT_EQ(h->baseFee, eth::U256(7));
}

}  // namespace
}  // namespace tw::zksync
