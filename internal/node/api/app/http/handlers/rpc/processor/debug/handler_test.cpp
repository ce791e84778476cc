/*
 * Runs the debug handler against in-memory fakes and checks the JSON text, the error code and the
 * message a client would get. The trie path goes through the real debug service, with only its two
 * repositories faked, while the trace path replaces the whole service. Each test builds its own
 * DebugFixture, and Of flattens a result so that success and failure compare the same way. Tests
 * steer the fakes by setting err between calls and read back what the fakes recorded.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/services/debug/service.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "test/support/support.hpp"

namespace tw::debugrpc {
namespace {

// 64 hex digits without a prefix, that is 32 bytes. The tests add a prefix, drop a digit or append
// some to reach the edges of the ID parsers.
const std::string k64 = std::string(62, 'a') + "01";

// Answers for one fixed account unless err is set. The fields are public so that a test can change
// the outcome between calls, and last is mutable because GetTxData is const.
class FakeAccounts final : public services::debug::AccountRepo {
 public:
  rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const override {
    // Recorded before err is looked at, so a failing call leaves its argument behind too.
    last = uid;
    if (err) return err;
    dbkeys::TxDataVal v;
    v.Address.bytes.fill(0x42);
    // This sequence number should come out again as the version FakeTrie is asked for, which shows
    // that the service passes it on.
    v.SeqID = dbcommon::SeqID(3);
    return v;
  }
  rt::Error err;
  mutable dbcommon::TxUID last;
};

// Keeps the version it was asked for and returns a text with a line break, so the test also covers
// JSON escaping of the result.
class FakeTrie final : public services::debug::StorageRepo {
 public:
  rt::Result<std::string> DumpDebugTrie(const rt::Context&, const eth::Address&, dbcommon::SeqID v, size_t) const override {
    version = v;
    return std::string("graph TD\n  a --> b");
  }
  mutable dbcommon::SeqID version;
};

// Implements the interface itself, so no adapter is needed. The decoded ID and round are kept to
// show what the handler passed on.
class FakeTrace final : public TarnwellService {
 public:
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context&, const dbcommon::TxID& id,
                                                                           uint8_t round) override {
    lastID = id;
    lastRound = round;
    if (err) return err;
    records::DebugTraceTransactionResponse r;
    r.TransactionID = id;
    // 2500 ms, a value with a fraction of a second, appears as "2.5s" in the JSON answer.
    r.Result.RunTime = std::chrono::milliseconds(2500);
    return r;
  }
  rt::Error err;
  dbcommon::TxID lastID;
  uint8_t lastRound = 0;
};

// A flattened outcome: code 0 means success and result holds the JSON text, otherwise result is
// empty and message holds the error's text.
struct Answer {
  std::string result;
  rpc::ErrorCode code = 0;
  std::string message;
};

Answer Of(const rt::Result<rpc::RawMessage>& r) {
  if (r) return {*r, 0, ""};
  auto ne = rt::As<rpc::NodeError>(r.error());
  // Code 1 marks an error that carries no NodeError. A test expecting one of the rpc codes then
  // fails instead of mistaking it for a chosen answer.
  if (!ne) return {"", 1, r.error().Message()};
  return {"", ne->Code(), ne->Text()};
}

// The order of the members matters: handler is built from log, accounts, trie and trace, and
// members are initialized in the order they are declared.
struct DebugFixture {
  testsupport::CaptureLogger log;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeTrie> trie = std::make_shared<FakeTrie>();
  std::shared_ptr<FakeTrace> trace = std::make_shared<FakeTrace>();
  RequestHandler handler{log.CtxLogger(),
                         std::make_shared<ServiceOf<services::debug::ServiceProvider>>(
                             std::make_shared<services::debug::ServiceProvider>(log.CtxLogger(), trie, accounts)),
                         trace};
  rt::Context ctx = rt::Context::Background();
};

TEST(DebugHandler, PingAndLoadTest) {
  DebugFixture f;
  EXPECT_EQ(Of(f.handler.HandleTarnDbgPing(f.ctx, {})).result, "\"pong\"");
  // Neither method looks at its parameters: surplus ones, even text that is not JSON such as x
  // below, change nothing.
  EXPECT_EQ(Of(f.handler.HandleTarnDbgPing(f.ctx, {"1", "{}"})).result, "\"pong\"");
  EXPECT_EQ(Of(f.handler.HandleTarnDbgLoadTest(f.ctx, {"x"})).result, "null");
}

TEST(DebugHandler, Trie) {
  DebugFixture f;
  struct Case {
    std::vector<std::string> params;
    rpc::ErrorCode code;
    std::string message;
  };
  // The ID "x" is shorter than the two characters dropped as a prefix, so 0 bytes remain. Without
  // a prefix, k64 loses its first two digits, and the 62 left make 31 bytes. With "zz" at the end
  // the length is wrong too, but the digits are checked first, so the message is about hex.
  const std::vector<Case> cases = {
      {{}, rpc::kInvalidParams, "invalid number of parameters, expected 1, got 0"},
      {{"{}", "{}"}, rpc::kInvalidParams, "invalid number of parameters, expected 1, got 2"},
      {{R"("x")"}, rpc::kInvalidParams, "invalid parameter: expected object"},
      {{R"({"txID":"x"})"}, rpc::kInvalidParams, "invalid transaction hash: expected 32-byte hex string, got 0 bytes"},
      {{R"({"txID":")" + k64 + R"("})"}, rpc::kInvalidParams,
       "invalid transaction hash: expected 32-byte hex string, got 31 bytes"},
      {{R"({"txID":"0x)" + k64 + R"(zz"})"}, rpc::kInvalidParams, "invalid transaction hash: not a hex string"},
      {{R"({"txID":"0x)" + k64 + R"(","round":2})"}, 0, ""},
      {{R"({"txID":"0x)" + k64 + R"(a"})"}, 0, ""},  // the lone last digit is ignored
  };
  for (const auto& c : cases) {
    auto a = Of(f.handler.HandleTarnDbgTrie(f.ctx, c.params));
    EXPECT_EQ(a.code, c.code) << (c.params.empty() ? "" : c.params[0]);
    EXPECT_EQ(a.message, c.message) << (c.params.empty() ? "" : c.params[0]);
    if (c.code == 0) {
      // The raw string holds a backslash and an n, not a line break: the answer is a JSON string
      // with its quotes and escapes.
      EXPECT_EQ(a.result, R"("graph TD\n  a --> b")");
    }
  }
  // The 3 set in FakeAccounts has travelled through the service to the trie repository.
  EXPECT_EQ(f.trie->version, dbcommon::SeqID(3));

  f.accounts->err = rt::Wrap("no tx data, uid: x", dbcommon::ErrNotFound);
  // The capital X shows that the prefix may be in either case and that the message repeats the ID
  // as it was sent, not a normalized form.
  const std::string sent = "0X" + k64;
  auto nf = Of(f.handler.HandleTarnDbgTrie(f.ctx, {R"({"txID":")" + sent + R"("})"}));
  EXPECT_EQ(nf.code, rpc::kNotFound);
  EXPECT_EQ(nf.message, "transaction not found: " + sent);
  EXPECT_EQ(f.log.Count("transaction not found"), 1u);
  // An error that is not ErrNotFound becomes an internal error, its text kept behind the name of
  // the failed action.
  f.accounts->err = rt::New("store closed");
  auto other = Of(f.handler.HandleTarnDbgTrie(f.ctx, {R"({"txID":")" + sent + R"("})"}));
  EXPECT_EQ(other.code, rpc::kInternalError);
  EXPECT_EQ(other.message, "failed to dump debug trie: store closed");
}

TEST(DebugHandler, TraceTransaction) {
  DebugFixture f;
  // 63 digits and no prefix: the trace method pads at the front, so the first byte is 0x0a and the
  // ID still has 32 bytes.
  auto ok = Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":")" + k64.substr(1) + R"(","round":1})"}));
  ASSERT_EQ(ok.code, 0) << ok.message;
  EXPECT_EQ(eth::HexEncode(f.trace->lastID.Span()), "0" + k64.substr(1));
  EXPECT_EQ(f.trace->lastRound, 1);
  EXPECT_NE(ok.result.find(R"("run_time":"2.5s")"), std::string::npos);

  // 65 digits are padded to 33 bytes here, whereas the trie method ignores the last digit and
  // accepts the same text.
  EXPECT_EQ(Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":"0x)" + k64 + R"(a"})"})).message,
            "invalid transaction hash: expected 32-byte hex string, got 33 bytes");
  // 300 does not fit the round, and the object is decoded before the ID is parsed, so the short ID
  // "0x1" is not what gets reported.
  EXPECT_EQ(Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":"0x1","round":300})"})).message,
            "invalid parameter: expected object");

  // A missing round is answered with the error's own text, a missing transaction with a text built
  // around the ID as sent.
  f.trace->err = records::Annotate("round not found (2 <= 5)", {records::ErrRoundNotFound});
  auto round = Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":")" + k64 + R"(","round":5})"}));
  EXPECT_EQ(round.code, rpc::kNotFound);
  EXPECT_EQ(round.message, "round not found (2 <= 5)");
  f.trace->err = records::ErrTransactionNotFound;
  auto nf = Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":")" + k64 + R"("})"}));
  EXPECT_EQ(nf.code, rpc::kNotFound);
  EXPECT_EQ(nf.message, "transaction not found: " + k64);
  f.trace->err = rt::Wrap("failed to replay transaction", records::ErrZelkorBusy);
  auto busy = Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":")" + k64 + R"("})"}));
  EXPECT_EQ(busy.code, rpc::kInternalError);
  EXPECT_EQ(busy.message,
            "failed to get transaction trace: failed to replay transaction: zelkor busy: too many concurrent calls");
  // A replay that could not reach the chain: its endpoint is for the log only.
  f.trace->err = rt::Wrap("failed to get ZelkorTxData",
                          rt::MakeError<ethrpc::PostError>("http://127.0.0.1:8545", rt::New("connection refused")));
  // The same code as the busy case above, but the cause is replaced by a fixed text because the
  // post error's message carries the endpoint.
  auto chain = Of(f.handler.HandleTarnDbgTraceTransaction(f.ctx, {R"({"txID":")" + k64 + R"("})"}));
  EXPECT_EQ(chain.code, rpc::kInternalError);
  EXPECT_EQ(chain.message, "failed to get transaction trace: settlement chain unavailable");
  auto logged = f.log.Find("failed to get transaction trace");
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().Get("error").value_or("").find("127.0.0.1:8545"), std::string::npos);
}

}  // namespace
}  // namespace tw::debugrpc
