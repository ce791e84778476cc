/*
 * Checks DecodeBatch, EncodeRequest and EncodeBatch on fixed JSON text, with no connection
 * involved. Calls builds a batch, DecodeBatch writes a result or an error into each element, and
 * the tests then read the elements. An element's id is the first id plus its index, which ties the
 * decoding tests to the encoding ones. A fault in one answer stays in its element, while an answer
 * that is no batch comes back as the returned error.
 */
#include "internal/platform/eth/rpc/client.hpp"

#include <gtest/gtest.h>

namespace tw::ethrpc {
namespace {

std::vector<BatchElem> Calls(size_t n) {
  std::vector<BatchElem> batch(n);
  for (auto& b : batch) b.method = "eth_blockNumber";
  return batch;
}

TEST(DecodeBatchTest, AnswersAreMatchedByIdAndKeptAsWritten) {
  auto batch = Calls(4);
  // Out of order, an unknown id, a repeated one (the first counts), white space and a big integer.
  constexpr std::string_view answer = R"( [
    {"jsonrpc":"2.0","id":12,"result":{"n":12345678901234567890123,"s":"a\"b"}},
    {"jsonrpc":"2.0","id":99,"result":"0x1"},
    {"jsonrpc":"2.0","id":10,"result":null},
    {"jsonrpc":"2.0","id":10,"result":"0x2"},
    {"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"exec\nreverted","data":{"x":9007199254740993}}},
    7
  ] )";
  // Ids 10 to 13 belong to batch[0] to batch[3]. The answer with id 12 therefore lands in
  // batch[2], and nothing answers 13. The bare 7 is skipped without failing the rest.
  ASSERT_FALSE(DecodeBatch(answer, 10, batch));
  EXPECT_FALSE(batch[0].error);
  EXPECT_EQ(batch[0].result, "null");
  const auto* e = AsJsonRpcError(batch[1].error);
  ASSERT_NE(e, nullptr) << batch[1].error.Message();
  EXPECT_EQ(e->Code(), -32000);
  EXPECT_EQ(e->ErrorMessage(), "exec\nreverted");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this passes only if the data is
  // kept as text.
  EXPECT_EQ(e->Data(), std::optional<std::string>(R"({"x":9007199254740993})"));
  EXPECT_EQ(batch[2].result, R"({"n":12345678901234567890123,"s":"a\"b"})");
  EXPECT_TRUE(rt::Is(batch[3].error, ErrMissingBatchResponse));
}

TEST(DecodeBatchTest, ResponseMembersAndIds) {
  struct Case {
    std::string_view element;  // the one answer to the call with id 1
    std::string result;        // empty: an error is expected
    std::string error;         // its message (the missing-response text for an unmatched id)
    int64_t code = 0;
  };
  const std::string missing(ErrMissingBatchResponse.AsError().Message());
  // The id must be the integer 1: 1.0, "1" and -1 leave the call unanswered. 18446744073709551617
  // is 2^64 + 1 and would match if it wrapped to 1. Of two id members in one object the last
  // counts. A code of -3.0e1 reads as -30, but 1.5 is no integer and gives 0.
  const Case cases[] = {
      {R"({"id":1,"result":"0x10"})", "\"0x10\"", ""},
      {R"({"id":1,"error":null,"result":5})", "5", ""},
      {R"({"id":1,"error":{"code":3,"message":"m","data":null}})", "", "m", 3},
      {R"({"id":1,"error":{"code":-3.0e1,"message":7}})", "", "", -30},
      {R"({"id":1,"error":{"code":1.5,"message":"half"}})", "", "half", 0},
      {R"({"id":1,"error":"text"})", "", "invalid error object in response"},
      {R"({"id":1})", "", "response has neither result nor error"},
      {R"({"id":1.0,"result":1})", "", missing},
      {R"({"id":"1","result":1})", "", missing},
      {R"({"id":-1,"result":1})", "", missing},
      {R"({"id":18446744073709551617,"result":1})", "", missing},
      {R"({"result":1})", "", missing},
      {R"({"id":2,"id":1,"result":1})", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto batch = Calls(1);
    ASSERT_FALSE(DecodeBatch("[" + std::string(c.element) + "]", 1, batch));
    if (!c.result.empty()) {
      EXPECT_FALSE(batch[0].error) << batch[0].error.Message();
      EXPECT_EQ(batch[0].result, c.result);
      continue;
    }
    ASSERT_TRUE(batch[0].error);
    EXPECT_EQ(batch[0].error.Message(), c.error);
    // Only an error that came as a JSON-RPC error object has a code to compare.
    if (const auto* e = AsJsonRpcError(batch[0].error)) {
      EXPECT_EQ(e->Code(), c.code);
    }
  }
}

TEST(DecodeBatchTest, AnswersThatAreNoBatchFailTheWholeBatch) {
  struct Case {
    std::string_view answer;
    std::string error;
  };
  // A lone object fails the batch too, but if it holds an error, that error's message is passed
  // on, as with "rate limited".
  const Case cases[] = {
      {"", "invalid JSON-RPC batch response"},
      {"[{\"id\":1,", "invalid JSON-RPC batch response"},
      {"[] []", "invalid JSON-RPC batch response"},
      {"\"busy\"", "invalid JSON-RPC batch response"},
      {R"({"id":null,"result":[]})", "invalid JSON-RPC batch response"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"rate limited"}})", "rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto batch = Calls(2);
    rt::Error err = DecodeBatch(c.answer, 1, batch);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(EncodeRequestTest, MethodIsQuotedAndEscapedWhereNeeded) {
  // Params are JSON text already and go in verbatim, so a string argument brings its own quotes;
  // the method is plain text and is quoted here.
  EXPECT_EQ(EncodeRequest(7, "eth_call", {R"({"to":"0x1"})", "\"latest\""}),
            R"({"jsonrpc":"2.0","id":7,"method":"eth_call","params":[{"to":"0x1"},"latest"]})");
  EXPECT_EQ(EncodeRequest(1, "a\"b\\c\n", {}), R"({"jsonrpc":"2.0","id":1,"method":"a\"b\\c\n","params":[]})");
}

TEST(EncodeBatchTest, ElementsCountTheirIdsFromTheFirst) {
  std::vector<BatchElem> batch(2);
  batch[0].method = "eth_blockNumber";
  batch[1].method = "eth_getBalance";
  batch[1].params = {"\"0x1\"", "\"latest\""};
  // The first id is 2^64 - 2, so the second is the largest 64-bit value and must be printed
  // unsigned.
  EXPECT_EQ(EncodeBatch(18446744073709551614u, batch),
            R"([{"jsonrpc":"2.0","id":18446744073709551614,"method":"eth_blockNumber","params":[]},)"
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"eth_getBalance","params":["0x1","latest"]}])");
  EXPECT_EQ(EncodeBatch(1, {}), "[]");
}

}  // namespace
}  // namespace tw::ethrpc
