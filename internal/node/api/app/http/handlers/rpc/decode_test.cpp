/*
 * Pins down how JSON-RPC text is decoded and how answers are encoded. A table runs single texts
 * through DecodeRequest and sorts them into requests, JSON that is no request, and text that is no
 * JSON; further tests cover depth, bodies and batches. The Records tests check the other half: raw
 * results and ids written back unchanged, long echoed text cut, and node errors found inside
 * wrapped ones.
 */
#include "internal/node/api/app/http/handlers/rpc/decode.hpp"

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::rpc {
namespace {

// What a text decodes to: a request, JSON that is no valid request (InvalidRequestError, with
// the id when it could be read), or no JSON at all.
enum Outcome { kRequest, kInvalid, kNoJSON };

// Fields left out stand for an empty request. For kInvalid just the id is compared, and for
// kNoJSON nothing beyond the kind of failure.
struct RequestCase {
  std::string name;
  std::string text;
  Outcome outcome;
  std::string jsonrpc{};
  std::string method{};
  std::vector<std::string> params{};
  std::optional<std::string> id{};  // as sent; none: a notification
  bool named = false;
};

TEST(DecodeRequest, Table) {
  // The large numbers would show a detour through a numeric type: 9007199254740993 is 2^53 + 1,
  // which a double rounds to ...992, and 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds.
  const std::vector<RequestCase> cases = {
      {"full", R"({"jsonrpc":"2.0","method":"m","params":[1,"a"],"id":7})", kRequest, "2.0", "m", {"1", R"("a")"}, "7"},
      {"params keep their text", R"({"method":"eth_x","params":[ 9007199254740993 , {"a" : [1, 2]},"x\"]y" ]})", kRequest,
       "", "eth_x", {"9007199254740993", R"({"a" : [1, 2]})", R"("x\"]y")"}},
      {"huge integer kept", R"({"params":[12345678901234567890123]})", kRequest, "", "", {"12345678901234567890123"}},
      {"id absent", R"({"jsonrpc":"2.0","method":"m"})", kRequest, "2.0", "m"},
      {"id null and params null", R"({"method":"m","id":null,"params":null})", kRequest, "", "m", {}, "null"},
      {"negative id", R"({"id":-9223372036854775808})", kRequest, "", "", {}, "-9223372036854775808"},
      {"escaped method", R"({"method":"a\u0062c"})", kRequest, "", "abc"},
      {"escaped keys", R"({"meth\u006fd":"m","\u0069d":3,"x\"":1})", kRequest, "", "m", {}, "3"},
      {"last duplicate wins", R"({"method":"a","method":"b"})", kRequest, "", "b"},
      {"unknown keys ignored", R"({"x":{"y":[1,{"z":"]"}]},"method":"m"})", kRequest, "", "m"},
      {"null is an empty request", "null", kRequest},
      // Ids come back as they were sent, whatever their form.
      {"string id", R"({"method":"m","id":"1"})", kRequest, "", "m", {}, R"("1")"},
      {"text id with escapes", R"({"method":"m","id":"a\u0062c"})", kRequest, "", "m", {}, R"("a\u0062c")"},
      {"id zero", R"({"method":"m","id":0})", kRequest, "", "m", {}, "0"},
      {"fraction id", R"({"method":"m","id":1.5})", kRequest, "", "m", {}, "1.5"},
      {"exponent id", R"({"method":"m","id":1e3})", kRequest, "", "m", {}, "1e3"},
      {"id beyond 64 bits", R"({"method":"m","id":9223372036854775808})", kRequest, "", "m", {}, "9223372036854775808"},
      // Parameters by name decode; no method takes them (the front ends answer -32602).
      {"params object", R"({"method":"m","params":{"a":1},"id":2})", kRequest, "", "m", {}, "2", true},
      {"params array after an object", R"({"method":"m","params":{},"params":[1]})", kRequest, "", "m", {"1"}},
      // JSON that is no valid request: its id comes back when it could be read, wherever it stands.
      {"object id", R"({"method":"m","id":{}})", kInvalid},
      {"array id", R"({"method":"m","id":[1]})", kInvalid},
      {"boolean id", R"({"method":"m","id":true})", kInvalid},
      {"params string", R"({"method":"m","params":"x","id":"a"})", kInvalid, "", "", {}, R"("a")"},
      {"method number", R"({"id":4,"method":5})", kInvalid, "", "", {}, "4"},
      {"jsonrpc number before the id", R"({"jsonrpc":2,"id":5})", kInvalid, "", "", {}, "5"},
      {"array", R"([{"method":"m"}])", kInvalid},
      {"number", "1", kInvalid},
      {"syntax", R"({"method":)", kNoJSON},
      {"trailing garbage", R"({"method":"m"} x)", kNoJSON},
      {"empty", "", kNoJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRequest(c.text);
    // The message is read just when decoding failed, since a success has no error to print.
    ASSERT_EQ(r.has_value(), c.outcome == kRequest) << (r ? "" : r.error().Message());
    if (!r) {
      const auto* invalid = rt::As<InvalidRequestError>(r.error());
      // A text that is no JSON must not yield an InvalidRequestError, or it would be answered
      // -32600 instead of -32700.
      ASSERT_EQ(invalid != nullptr, c.outcome == kInvalid) << r.error().Message();
      if (invalid) {
        // Compared even when no id is expected, so a bad id such as {} must come back as none.
        EXPECT_EQ(invalid->ID(), c.id);
      }
      continue;
    }
    EXPECT_EQ(r->JSONRPC, c.jsonrpc);
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Params, c.params);
    EXPECT_EQ(r->ID, c.id);
    EXPECT_EQ(r->NamedParams, c.named);
  }
}

TEST(DecodeRequest, DeepNestingFails) {
  // The brackets balance, so depth is the one reason to fail: 200 arrays inside the params array
  // and the request object make 202 levels, against a limit of 64.
  std::string deep = R"({"method":"m","params":[)" + std::string(200, '[') + std::string(200, ']') + "]}";
  EXPECT_FALSE(DecodeRequest(deep).has_value());
}

TEST(DecodeBody, SingleBatchOrNeither) {
  // The spaces around the object must not hide its first character, which decides between single
  // and batch.
  auto single = DecodeBody(R"( {"method":"m"} )");
  EXPECT_EQ(single.kind, DecodedBody::Kind::kSingle);
  EXPECT_EQ(single.single.Method, "m");

  auto batch = DecodeBody(R"([1, {"method":"m"} ,null,"s"])");
  ASSERT_EQ(batch.kind, DecodedBody::Kind::kBatch);
  // Spaces around an element are not part of it. The views point into the string literal, which
  // outlives the call.
  EXPECT_EQ(batch.elements, (std::vector<std::string_view>{"1", R"({"method":"m"})", "null", R"("s")"}));
  // Splitting accepts elements that are no requests; they fail one at a time when decoded. The
  // null element counts as an empty request.
  EXPECT_NE(rt::As<InvalidRequestError>(DecodeElement(batch.elements[0]).error()), nullptr);
  EXPECT_EQ(DecodeElement(batch.elements[1])->Method, "m");
  EXPECT_TRUE(DecodeElement(batch.elements[2]).has_value());

  // An empty array is still a batch, so the caller can tell it from a body that is no JSON.
  EXPECT_TRUE(DecodeBody("[]").elements.empty());
  EXPECT_EQ(DecodeBody("[]").kind, DecodedBody::Kind::kBatch);

  // Well-formed JSON with a bad id stays kSingle and carries its error, while the cut-off text
  // below is kInvalid with both messages set.
  auto invalid = DecodeBody(R"({"id":{}})");
  EXPECT_EQ(invalid.kind, DecodedBody::Kind::kSingle);
  EXPECT_NE(rt::As<InvalidRequestError>(invalid.singleInvalid), nullptr);

  auto neither = DecodeBody(R"({"id":)");
  EXPECT_EQ(neither.kind, DecodedBody::Kind::kInvalid);
  EXPECT_FALSE(neither.singleError.empty());
  EXPECT_FALSE(neither.batchError.empty());
}

TEST(Records, ResponseEncoding) {
  Response ok;
  // Result is raw JSON that goes into the answer as it stands, so the 23-digit number keeps its
  // digits.
  ok.Result = R"({"a":12345678901234567890123})";
  ok.ID = "3";
  EXPECT_EQ(EncodeResponse(ok), R"({"jsonrpc":"2.0","result":{"a":12345678901234567890123},"id":3})");

  // No id is written as null, and the quotes and the newline of the message are escaped.
  Response err = ErrorResponse(std::nullopt, kParseError, "Parse error: \"x\"\n");
  EXPECT_EQ(EncodeResponse(err), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: \"x\"\n"},"id":null})");

  Response withData;
  // Data and ID are raw JSON too, so a text value brings its own quotes: the ID "abc" includes
  // them, while 3 above has none.
  withData.Error.emplace(3, "execution reverted", R"("0x08c379a0")");
  withData.ID = R"("abc")";
  EXPECT_EQ(EncodeResponse(withData),
            R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted","data":"0x08c379a0"},"id":"abc"})");
  // An empty list is encoded as null, not as [].
  EXPECT_EQ(EncodeResponses({}), "null");
  // Missing data is printed as <nil>.
  EXPECT_EQ(NodeError(-32000, "x").Message(), "code: -32000, message: x, data: <nil>");
}

TEST(Records, CutEchoedText) {
  const std::string longText(300, 'a');
  // "é" is two bytes: a cut through it would leave half a character.
  const std::string accented = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // The suffix gives the length before the cut, in bytes. The accented text has 255 + 2 + 10 =
  // 267; a cap of 256 falls between the two bytes of the accented letter, so the cut moves back to
  // 255.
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
  // Without a second argument the cap is 256. 5 << 20 is 5242880, the number in the suffix.
  EXPECT_EQ(Cut(std::string(5 << 20, 'x')).size(), 256u + std::string("...[5242880 bytes]").size());
  // The method name comes from the client, so the error cuts it in the same way.
  EXPECT_EQ(MethodNotFoundError(longText).Message(), "method not found: " + std::string(256, 'a') + "...[300 bytes]");
}

TEST(Records, ClientIPAndErrorsInChains) {
  rt::Context ctx;
  // A context without an address gives no value rather than an empty text.
  EXPECT_FALSE(ClientIPFromContext(ctx).has_value());
  EXPECT_EQ(ClientIPFromContext(WithClientIP(ctx, "10.0.0.1")), "10.0.0.1");

  // Wrapping must not hide the node error: its code and data are still found through the chain.
  rt::Error wrapped = rt::Wrap("handler", NewNodeError(-32001, "not found", R"({"k":1})"));
  const NodeError* ne = rt::As<NodeError>(wrapped);
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->Code(), -32001);
  EXPECT_EQ(ne->Data(), R"({"k":1})");
  EXPECT_EQ(MethodNotFoundError("x").Message(), "method not found: x");
}

}  // namespace
}  // namespace tw::rpc
