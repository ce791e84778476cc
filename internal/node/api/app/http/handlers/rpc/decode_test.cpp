#include "internal/node/api/app/http/handlers/rpc/decode.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::rpc {
namespace {

struct RequestCase {
  std::string name;
  std::string text;
  bool ok;
  std::string jsonrpc{};
  std::string method{};
  std::vector<std::string> params{};
  std::optional<std::string> id{};  // as sent; none: a notification
};

TEST(DecodeRequest, Table) {
  const std::vector<RequestCase> cases = {
      {"full", R"({"jsonrpc":"2.0","method":"m","params":[1,"a"],"id":7})", true, "2.0", "m", {"1", R"("a")"}, "7"},
      {"params keep their text", R"({"method":"eth_x","params":[ 9007199254740993 , {"a" : [1, 2]},"x\"]y" ]})", true,
       "", "eth_x", {"9007199254740993", R"({"a" : [1, 2]})", R"("x\"]y")"}},
      {"huge integer kept", R"({"params":[12345678901234567890123]})", true, "", "", {"12345678901234567890123"}},
      {"id absent", R"({"jsonrpc":"2.0","method":"m"})", true, "2.0", "m"},
      {"id null and params null", R"({"method":"m","id":null,"params":null})", true, "", "m", {}, "null"},
      {"negative id", R"({"id":-9223372036854775808})", true, "", "", {}, "-9223372036854775808"},
      {"escaped method", R"({"method":"a\u0062c"})", true, "", "abc"},
      {"escaped keys", R"({"meth\u006fd":"m","\u0069d":3,"x\"":1})", true, "", "m", {}, "3"},
      {"last duplicate wins", R"({"method":"a","method":"b"})", true, "", "b"},
      {"unknown keys ignored", R"({"x":{"y":[1,{"z":"]"}]},"method":"m"})", true, "", "m"},
      {"null is an empty request", "null", true},
      // Ids come back as they were sent, whatever their form.
      {"string id", R"({"method":"m","id":"1"})", true, "", "m", {}, R"("1")"},
      {"text id with escapes", R"({"method":"m","id":"a\u0062c"})", true, "", "m", {}, R"("a\u0062c")"},
      {"id zero", R"({"method":"m","id":0})", true, "", "m", {}, "0"},
      {"fraction id", R"({"method":"m","id":1.5})", true, "", "m", {}, "1.5"},
      {"exponent id", R"({"method":"m","id":1e3})", true, "", "m", {}, "1e3"},
      {"id beyond 64 bits", R"({"method":"m","id":9223372036854775808})", true, "", "m", {}, "9223372036854775808"},
      {"object id", R"({"method":"m","id":{}})", false},
      {"array id", R"({"method":"m","id":[1]})", false},
      {"boolean id", R"({"method":"m","id":true})", false},
      {"params object", R"({"method":"m","params":{}})", false},
      {"params string", R"({"method":"m","params":"x"})", false},
      {"method number", R"({"method":5})", false},
      {"array", R"([{"method":"m"}])", false},
      {"number", "1", false},
      {"syntax", R"({"method":)", false},
      {"trailing garbage", R"({"method":"m"} x)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRequest(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(r->JSONRPC, c.jsonrpc);
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Params, c.params);
    EXPECT_EQ(r->ID, c.id);
  }
}

TEST(DecodeRequest, DeepNestingFails) {
  std::string deep = R"({"method":"m","params":[)" + std::string(200, '[') + std::string(200, ']') + "]}";
  EXPECT_FALSE(DecodeRequest(deep).has_value());
}

TEST(DecodeBody, SingleBatchOrNeither) {
  auto single = DecodeBody(R"( {"method":"m"} )");
  EXPECT_EQ(single.kind, DecodedBody::Kind::kSingle);
  EXPECT_EQ(single.single.Method, "m");

  auto batch = DecodeBody(R"([1, {"method":"m"} ,null,"s"])");
  ASSERT_EQ(batch.kind, DecodedBody::Kind::kBatch);
  EXPECT_EQ(batch.elements, (std::vector<std::string_view>{"1", R"({"method":"m"})", "null", R"("s")"}));
  EXPECT_FALSE(DecodeElement(batch.elements[0]).has_value());
  EXPECT_EQ(DecodeElement(batch.elements[1])->Method, "m");
  EXPECT_TRUE(DecodeElement(batch.elements[2]).has_value());

  EXPECT_TRUE(DecodeBody("[]").elements.empty());
  EXPECT_EQ(DecodeBody("[]").kind, DecodedBody::Kind::kBatch);

  auto neither = DecodeBody(R"({"id":{}})");
  EXPECT_EQ(neither.kind, DecodedBody::Kind::kInvalid);
  EXPECT_FALSE(neither.singleError.empty());
  EXPECT_FALSE(neither.batchError.empty());
}

TEST(Records, ResponseEncoding) {
  Response ok;
  ok.Result = R"({"a":12345678901234567890123})";
  ok.ID = "3";
  EXPECT_EQ(EncodeResponse(ok), R"({"jsonrpc":"2.0","result":{"a":12345678901234567890123},"id":3})");

  Response err = ErrorResponse(std::nullopt, kParseError, "Parse error: \"x\"\n");
  EXPECT_EQ(EncodeResponse(err), R"({"jsonrpc":"2.0","result":null,"error":{"code":-32700,"message":"Parse error: \"x\"\n"},"id":null})");

  Response withData;
  withData.Error.emplace(3, "execution reverted", R"("0x08c379a0")");
  withData.ID = R"("abc")";
  EXPECT_EQ(EncodeResponse(withData),
            R"({"jsonrpc":"2.0","result":null,"error":{"code":3,"message":"execution reverted","data":"0x08c379a0"},"id":"abc"})");
  EXPECT_EQ(EncodeResponses({}), "null");
  EXPECT_EQ(NodeError(-32000, "x").Message(), "code: -32000, message: x, data: <nil>");
}

TEST(Records, CutEchoedText) {
  const std::string longText(300, 'a');
  // "é" is two bytes: a cut through it would leave half a character.
  const std::string accented = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'b');
  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", "abc", 256, "abc"},
      {"at the cap", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"over the cap", longText, 256, std::string(256, 'a') + "...[300 bytes]"},
      {"not inside a character", accented, 256, std::string(255, 'a') + "...[267 bytes]"},
      {"own cap", "abcdef", 3, "abc...[6 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.text, c.max), c.want) << c.name;
  EXPECT_EQ(Cut(std::string(5 << 20, 'x')).size(), 256u + std::string("...[5242880 bytes]").size());
  EXPECT_EQ(MethodNotFoundError(longText).Message(), "method not found: " + std::string(256, 'a') + "...[300 bytes]");
}

TEST(Records, ClientIPAndErrorsInChains) {
  rt::Context ctx;
  EXPECT_FALSE(ClientIPFromContext(ctx).has_value());
  EXPECT_EQ(ClientIPFromContext(WithClientIP(ctx, "10.0.0.1")), "10.0.0.1");

  rt::Error wrapped = rt::Wrap("handler", NewNodeError(-32001, "not found", R"({"k":1})"));
  const NodeError* ne = rt::As<NodeError>(wrapped);
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Code(), -32001);
  EXPECT_EQ(ne->Data(), R"({"k":1})");
  EXPECT_EQ(MethodNotFoundError("x").Message(), "method not found: x");
}

}  // namespace
}  // namespace tw::rpc
