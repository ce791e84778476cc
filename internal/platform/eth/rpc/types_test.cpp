/*
 * Feeds literal JSON replies to the header, receipt, log and block decoders, then checks the text
 * produced for block-number and filter arguments. Each decoder returns a result that is either a
 * value or an error, so the tests assert success before they read a member and assert failure for
 * malformed input. The zkSync replies carry additional members, which must not stop the decoding
 * of the usual ones.
 */
#include "internal/platform/eth/rpc/types.hpp"

#include <gtest/gtest.h>

namespace tw::ethrpc {
namespace {

// A zkSync header: the usual members plus l1BatchNumber, l1BatchTimestamp and sealFields.
constexpr std::string_view kZkSyncHeader = R"({
  "hash":"0x1b3fd2fb8a2c1d2e6e16bbd5c0b0d1a1f6bc7f43b5be4a7b5c85cfd3a8e5f401",
  "parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001",
  "sha3Uncles":"0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347",
  "miner":"0x0000000000000000000000000000000000000000",
  "stateRoot":"0x0000000000000000000000000000000000000000000000000000000000000000",
  "transactionsRoot":"0x0000000000000000000000000000000000000000000000000000000000000000",
  "receiptsRoot":"0x0000000000000000000000000000000000000000000000000000000000000000",
  "number":"0x3e8","l1BatchNumber":"0x12","l1BatchTimestamp":"0x65f0a1b2",
  "gasUsed":"0x0","gasLimit":"0x4000000000000","baseFeePerGas":"0x17d7840",
  "extraData":"0x","logsBloom":"0x00","timestamp":"0x65f0a1b3","difficulty":"0x0",
  "mixHash":"0x0000000000000000000000000000000000000000000000000000000000000000",
  "nonce":"0x0000000000000000","sealFields":[],"uncles":[],"size":"0x0","totalDifficulty":"0x0"})";

TEST(ChainReplies, ZkSyncHeaderWithExtraMembers) {
  auto h = DecodeHeader(kZkSyncHeader);
  ASSERT_TRUE(h) << h.error().Message();
  // 0x3e8 is 3 * 256 + 14 * 16 + 8 = 1000.
  EXPECT_EQ(h->number, 1000u);
  // This is 2^50, so a limit cut to 32 bits on the way would show up here as 0.
  EXPECT_EQ(h->gasLimit, 0x4000000000000u);
  EXPECT_EQ(h->baseFee, U256(0x17d7840));
  // The header's l1BatchTimestamp is one second lower (0x65f0a1b2), so this also proves that the
  // block's own timestamp was read.
  EXPECT_EQ(h->time, 0x65f0a1b3u);
}

TEST(ChainReplies, MalformedRepliesAreErrors) {
  // The first four are no JSON object at all. The objects then break one member each: a numeric
  // parent hash, a one-byte one, no timestamp, a gas limit with non-hex digits, and a gas limit of
  // 2^64, one more than 64 bits can hold.
  const std::string_view cases[] = {
      "", "not json", "[]", "42", R"({"parentHash":7,"gasLimit":"0x1","timestamp":"0x1"})",
      R"({"parentHash":"0x01","gasLimit":"0x1","timestamp":"0x1"})",
      R"({"parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001","gasLimit":"0x1"})",
      R"({"parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001","gasLimit":"0x1zz","timestamp":"0x1"})",
      R"({"parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001","gasLimit":"0x10000000000000000","timestamp":"0x1"})",
  };
  for (auto c : cases) {
    auto h = DecodeHeader(c);
    EXPECT_FALSE(h) << c;

  }
  EXPECT_FALSE(DecodeReceipt(R"({"transactionHash":"0x00"})"));
  EXPECT_FALSE(DecodeLogs(R"([{"address":"0x1","topics":[],"data":"0x"}])"));
  // The header members broken in the cases above are well formed here; the transactions list holds
  // a bare hash in place of a transaction object.
  EXPECT_FALSE(DecodeBlock(R"({"parentHash":"0x0000000000000000000000000000000000000000000000000000000000000001",
      "gasLimit":"0x1","timestamp":"0x1","transactions":["0x0000000000000000000000000000000000000000000000000000000000000001"]})"));
}

TEST(ChainReplies, ReceiptWithZkSyncMembers) {
  auto r = DecodeReceipt(R"({"transactionHash":"0x0000000000000000000000000000000000000000000000000000000000000009",
    "blockHash":"0x0000000000000000000000000000000000000000000000000000000000000008","blockNumber":"0x5",
    "l1BatchNumber":null,"l1BatchTxIndex":null,"l2ToL1Logs":[],"status":"0x1","cumulativeGasUsed":"0x0",
    "gasUsed":"0x5208","contractAddress":null,"type":"0x71","root":"0x",
    "logs":[{"address":"0x000000000000000000000000000000000000800a","topics":[
      "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"],"data":"0x01","logIndex":"0x2",
      "l1BatchNumber":null,"transactionLogIndex":"0x0","logType":null,"removed":false}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 1u);
  // 0x71 lies outside the TxType values 0 to 3, so the receipt has to keep the type as a plain
  // number.
  EXPECT_EQ(r->type, 0x71u);
  // Must be an assertion that stops the test, because the next check indexes the list.
  ASSERT_EQ(r->logs.size(), 1u);
  EXPECT_EQ(r->logs[0].index, 2u);
  EXPECT_FALSE(r->contractAddress);
}

TEST(ChainArgs, BlockNumbersAndFilters) {
  EXPECT_EQ(ToBlockNumArg(std::nullopt), "latest");
  EXPECT_EQ(ToBlockNumArg(BigInt(0)), "0x0");
  EXPECT_EQ(ToBlockNumArg(BigInt(255)), "0xff");
  EXPECT_EQ(ToBlockNumArg(kLatestBlock), "latest");
  EXPECT_EQ(ToBlockNumArg(kPendingBlock), "pending");
  // A negative number without a name of its own becomes "invalid", but one below the 64-bit range,
  // such as -2^70 in the next check, becomes "latest".
  EXPECT_EQ(ToBlockNumArg(BigInt(-9)), "invalid");
  EXPECT_EQ(ToBlockNumArg(BigInt(-1) << 70), "latest");

  FilterQuery q;
  EXPECT_EQ(*EncodeFilterArg(q), R"({"address":null,"topics":null,"fromBlock":"0x0","toBlock":"latest"})");
  q.blockHash = Hash{};
  q.fromBlock = BigInt(1);
  // One bound is enough for the refusal: toBlock is still unset here.
  auto refused = EncodeFilterArg(q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot specify both BlockHash and FromBlock/ToBlock");
}

}  // namespace
}  // namespace tw::ethrpc
