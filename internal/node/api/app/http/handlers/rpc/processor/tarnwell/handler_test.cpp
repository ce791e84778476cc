/*
 * Tests the tarn_ handler against a fake service, checking the exact codes, messages and JSON a
 * client would see. A test sets the fake's canned answer or error, calls a handler method with raw
 * JSON text, and flattens the result with Of for comparison. The fake also keeps the arguments it
 * was given, which shows how the handler converted them. Its answers and errors stay set until a
 * test changes them, so the order of steps within a test matters. The last test uses a real chain
 * client and a fake chain server, to get an error text as the node would produce it.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"

#include <gtest/gtest.h>

#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::tarnwellrpc {
namespace {

// Answers what the test sets and keeps the arguments of the last call.
class FakeService final : public Service {
 public:
  // Needed to make the class concrete. The handler does not call it, so it gives a fixed error.
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context&, const dbcommon::TxID&,
                                                                           uint8_t) override {
    return rt::New("unused");
  }
  // Arguments are kept before err is looked at, so a test can read them after a failed call too.
  // When the handler refuses a request itself, lastCall still holds the previous call's arguments.
  rt::Result<records::TarnCallResponse> TarnCall(const rt::Context&, const records::TarnCallArgs& args) override {
    ++calls;
    lastCall = args;
    if (err) return err;
    return call;
  }
  rt::Result<records::GetContractCodeResponse> GetContractCode(const rt::Context&, const eth::Address& a,
                                                               const std::optional<eth::BigInt>& b,
                                                               const std::string& s) override {
    lastAddress = a, lastBlock = b, lastStatus = s;
    if (err) return err;
    return code;
  }
  rt::Result<records::GetContractSchemaResponse> GetContractSchema(const rt::Context&, const eth::Bytes& c) override {
    lastCode = c;
    if (err) return err;
    return schema;
  }
  rt::Result<records::GetContractStateResponse> GetContractState(const rt::Context&, const eth::Address& a,
                                                                 const std::optional<eth::BigInt>& b,
                                                                 const std::string& s) override {
    lastAddress = a, lastBlock = b, lastStatus = s;
    if (err) return err;
    return state;
  }
  rt::Result<records::ZelkorSyncStatusResult> GetZelkorSyncStatus(const rt::Context&) override {
    if (err) return err;
    return sync;
  }
  rt::Result<records::GetTransactionReceiptResponse> GetTransactionReceipt(const rt::Context&, const eth::Hash&) override {
    if (err) return err;
    return receipt;
  }
  rt::Result<records::GetTransactionStatusResponse> GetTransactionStatus(const rt::Context&, const std::string& id,
                                                                         std::optional<int64_t> ts) override {
    lastID = id, lastTimestamp = ts;
    if (err) return err;
    return status;
  }

  // Shared by the operations and stronger than their canned answers: while it is set, a UserErr in
  // a response is not reached. Clear it before expecting a response again.
  rt::Error err;
  // Returned by copy, so a test may change one between two calls. A UserErr left in one carries
  // over to the next call.
  records::TarnCallResponse call;
  records::GetContractCodeResponse code;
  records::GetContractStateResponse state;
  records::GetContractSchemaResponse schema;
  records::ZelkorSyncStatusResult sync;
  records::GetTransactionReceiptResponse receipt;
  records::GetTransactionStatusResponse status;

  int calls = 0;
  records::TarnCallArgs lastCall;
  eth::Address lastAddress;
  std::optional<eth::BigInt> lastBlock;
  std::string lastStatus;
  eth::Bytes lastCode;
  std::string lastID;
  std::optional<int64_t> lastTimestamp;
};

// A success has code 0 and an empty message, so a test can check for it by the code alone.
struct Answer {
  std::string result;
  rpc::ErrorCode code = 0;
  std::string message;
  std::optional<std::string> data;
};

// An error that is not a node error gets the internal error code. That is how tests tell an error
// the handler passed on untouched from one it gave a code and text of its own.
Answer Of(const rt::Result<rpc::RawMessage>& r) {
  if (r) return {*r, 0, "", std::nullopt};
  auto ne = rt::As<rpc::NodeError>(r.error());
  if (!ne) return {"", rpc::kInternalError, r.error().Message(), std::nullopt};
  return {"", ne->Code(), ne->Text(), ne->Data()};
}

// The limits are small so that short literals can cross them: 10 characters of calldata and 8 of
// contract code, with no cap on gas.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() { Make({.maxCalldataBytes = 10, .maxContractCodeBytes = 8, .maxCallGas = 0}); }
  // Replaces the handler but keeps the service and the log, so canned answers and kept arguments
  // survive a change of settings.
  void Make(HandlerSettings s) {
    handler = std::make_shared<HandlerProvider>(log.CtxLogger(), service, s);
  }
  Answer Call(const std::string& param) { return Of(handler->HandleTarnCall(ctx, {param})); }

  testsupport::CaptureLogger log;
  rt::Context ctx = rt::Context::Background();
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<HandlerProvider> handler;
};

TEST_F(HandlerTest, TarnCallChecksInOrder) {
  struct Case {
    std::string param;
    std::string message;  // "" passes to the service
  };
  // The first two rows sit on both sides of the limit of 10, counting the prefix: "0x0123456789"
  // has 12 characters and "0x01234567" exactly 10. The block rows do the same around 2^64:
  // 18446744073709551615 passes and the next number fails, in decimal and in hex. Long values are
  // echoed as their first 256 bytes and their full length. A null parameter decodes to empty
  // fields, so it passes the earlier checks and fails on its empty type.
  const std::vector<Case> cases = {
      {R"({"type":"write","data":"0x0123456789"})", "calldata length 12 exceeds maximum allowed 10"},
      {R"({"type":"write","data":"0x01234567"})", ""},
      {R"({"type":"write","to":"0xnothex"})", "invalid hex format for to: 0xnothex"},
      {R"({"type":"write","from":"zz"})", "invalid hex format for from: zz"},
      {R"({"type":"write","status":"Accepted"})", "invalid status: must be 'accepted' or 'finalized'"},
      {R"({"type":"write","blockNumber":"0X10"})", "invalid block number format: invalid decimal block number"},
      {R"({"type":"write","blockNumber":"0xzz"})", "invalid block number format: invalid hexadecimal block number"},
      {R"({"type":"write","blockNumber":"-1"})",
       "invalid block number format: block number must not be negative"},
      // Refused by its length before it is read, without echoing it.
      {R"({"type":"write","blockNumber":")" + std::string(1 << 20, '9') + R"("})",
       "invalid block number format: block number too long"},
      {R"({"type":"write","blockNumber":"0x)" + std::string(65, 'f') + R"("})",
       "invalid block number format: block number too long"},
      // The chain's blocks are numbered in 64 bits.
      {R"({"type":"write","blockNumber":"18446744073709551616"})", "invalid block number format: block number exceeds 64 bits"},
      {R"({"type":"write","blockNumber":"0x10000000000000000"})", "invalid block number format: block number exceeds 64 bits"},
      {R"({"type":"write","blockNumber":"18446744073709551615"})", ""},
      {R"({"type":"write","to":")" + std::string(1000, 'z') + R"("})",
       "invalid hex format for to: " + std::string(256, 'z') + "...[1000 bytes]"},
      {R"({"type":")" + std::string(1000, 'T') + R"("})",
       "invalid transaction type '" + std::string(256, 'T') + "...[1000 bytes]': must be 'read', 'write', or 'deploy'"},
      {R"({"type":"write","leader_results":["0x0g"]})", "invalid hex format for leader_results: 0x0g"},
      {R"({"type":"READ"})", "invalid transaction type 'READ': must be 'read', 'write', or 'deploy'"},
      {R"(null)", "invalid transaction type '': must be 'read', 'write', or 'deploy'"},
      {R"({"type":"read","value":"0x1"})", "read calls cannot include a value (must be 0 or null)"},
      {R"({"type":"write","value":"0x1"})", ""},
      {R"({"type":"write","data":"0xqq"})", "invalid hex format for data: 0xqq"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.param);
    // Some parameters are over a mebibyte long, so failure output shows just their start.
    const std::string shown = c.param.substr(0, 100);
    // An empty message marks a row that must reach the service; there the message is printed to
    // explain a refusal.
    if (c.message.empty()) {
      EXPECT_EQ(a.code, 0) << shown << ": " << a.message;
    } else {
      EXPECT_EQ(a.code, rpc::kInvalidParams) << shown;
      EXPECT_EQ(a.message, c.message) << shown;
    }
  }
}

TEST_F(HandlerTest, TarnCallGasAndArguments) {
  struct Case {
    std::string gas;  // JSON member text, empty for none
    int64_t cap;
    int64_t want;
  };
  const std::string big = "\"0x" + std::string(20, 'f') + "\"";  // 2^80 - 1
  // The rows cover the three steps on gas: a missing or zero gas becomes 300000, a number too
  // large for int64 becomes INT64_MAX, and then the cap applies. Around a cap of 300000, 0x493e1
  // is 300001 and comes down to it, while 0x493df is 299999 and is kept.
  const std::vector<Case> cases = {
      {"", 0, 300000},
      {R"("0x0")", 0, 300000},
      {R"("0x10")", 0, 16},
      {big, 0, INT64_MAX},
      {R"("0x7fffffffffffffff")", 0, INT64_MAX},
      {big, 300000, 300000},
      {R"("0x493e1")", 300000, 300000},  // 300001: above the cap
      {R"("0x493df")", 300000, 299999},
      {"", 1000, 1000},  // the default is capped too
  };
  for (const auto& c : cases) {
    // The cap is a setting of the handler, so each row needs a new one. The size limits are 0
    // here, which turns them off.
    Make({.maxCalldataBytes = 0, .maxContractCodeBytes = 0, .maxCallGas = c.cap});
    std::string param = R"({"type":"write")" + (c.gas.empty() ? std::string() : ",\"gas\":" + c.gas) + "}";
    ASSERT_EQ(Call(param).code, 0) << param;
    EXPECT_EQ(service->lastCall.Gas, c.want) << param << " cap " << c.cap;
  }

  // One request that fills each field, to check the conversions together. The short "from" is
  // padded on the left, the empty "to" becomes the zero address, and upper-case hex digits are
  // accepted.
  ASSERT_EQ(Call(R"({"type":"deploy","from":"0x0a","to":"","data":"0xC0","blockNumber":"0x10","status":"finalized",
      "value":"0xff","leader_results":["0x01","0X0203",""]})").code, 0);
  const auto& a = service->lastCall;
  EXPECT_EQ(a.Type, 1);
  EXPECT_EQ(a.From.Hex(), "0x000000000000000000000000000000000000000A");
  EXPECT_TRUE(a.To.IsZero());
  EXPECT_EQ(a.Data, (eth::Bytes{0xc0}));
  ASSERT_TRUE(a.Block);
  EXPECT_EQ(*a.Block, 16);
  EXPECT_EQ(a.Status, "finalized");
  EXPECT_EQ(a.Value, 255);
  ASSERT_TRUE(a.LeaderData);
  // The empty third item stays as an empty output and is not dropped, so positions in the list are
  // kept. The second item shows that an upper-case 0X prefix is accepted.
  EXPECT_EQ(a.LeaderData->EqOutputs, (std::vector<eth::Bytes>{{0x01}, {0x02, 0x03}, {}}));

  // The least a read can give: "latest" leaves the block empty, no leader list leaves LeaderData
  // unset, and a missing status becomes "accepted".
  ASSERT_EQ(Call(R"({"type":"read","blockNumber":"latest"})").code, 0);
  EXPECT_EQ(service->lastCall.Type, 2);
  EXPECT_FALSE(service->lastCall.Block);
  EXPECT_FALSE(service->lastCall.LeaderData);
  EXPECT_EQ(service->lastCall.Status, "accepted");
  // A list that is present but empty must still set LeaderData, unlike the missing list just
  // above.
  ASSERT_EQ(Call(R"({"type":"write","leader_results":[]})").code, 0);
  ASSERT_TRUE(service->lastCall.LeaderData);
  EXPECT_TRUE(service->lastCall.LeaderData->EqOutputs.empty());
}

TEST_F(HandlerTest, TarnCallOutcomes) {
  // Output and UserErr are set together, because a failed call can still have output that the
  // client should get.
  service->call.Data = {0xde, 0xad};
  service->call.UserErr = rt::Wrap("requested block 105 is ahead of Zelkor synced block 100 (5 blocks behind)",
                                   records::ErrZelkorNotSynced);
  Answer notSynced = Call(R"({"type":"write","to":"0xAB"})");
  EXPECT_EQ(notSynced.code, rpc::kServerError);
  EXPECT_EQ(notSynced.message, "requested block 105 is ahead of Zelkor synced block 100 (5 blocks behind): zelkor not synced");
  // The data is JSON text, so the expected value has its own quotes around the hex digits and no
  // 0x prefix.
  EXPECT_EQ(notSynced.data, "\"dead\"");

  // With no output the data is a quoted empty string and not absent, which the check below tells
  // apart.
  service->call.Data.clear();
  service->call.UserErr = rt::Wrap("address 0x00000000000000000000000000000000000000aB", records::ErrContractNotFound);
  Answer notFound = Call(R"({"type":"write","to":"0xAB"})");
  EXPECT_EQ(notFound.code, rpc::kNotFound);
  // The message shows the address as the client wrote it, not the padded one in the service's
  // error.
  EXPECT_EQ(notFound.message, "contract not found at address 0xAB");
  EXPECT_EQ(notFound.data, "\"\"");
  // The total length is 2 + 1000 bytes, and the 256 bytes that are kept include the 0x prefix.
  const std::string longTo = "0x" + std::string(1000, 'a');
  EXPECT_EQ(Call(R"({"type":"write","to":")" + longTo + R"("})").message,
            "contract not found at address " + longTo.substr(0, 256) + "...[1002 bytes]");

  service->call.Data = {0x01};
  // An error with no rule of its own gets the "execution failed: " prefix, followed by the wrapped
  // text and then the text of the error it wraps.
  service->call.UserErr = rt::Wrap("kind 1", records::ErrZelkorExecution);
  Answer failed = Call(R"({"type":"write"})");
  EXPECT_EQ(failed.code, rpc::kServerError);
  EXPECT_EQ(failed.message, "execution failed: kind 1: zelkor execution error");
  EXPECT_EQ(failed.data, "\"01\"");

  service->call.UserErr = records::ErrZelkorBusy;
  EXPECT_EQ(Call(R"({"type":"read"})").message, "execution failed: zelkor busy: too many concurrent calls");

  service->call.UserErr = {};
  // This goes into the error result and not the UserErr: the handler gives it no code of its own,
  // so Of reports the internal one.
  service->err = rt::New("store broken");
  Answer internal = Call(R"({"type":"write"})");
  EXPECT_EQ(internal.code, rpc::kInternalError);  // passed on as it is
}

TEST_F(HandlerTest, TarnCallResultJSON) {
  // A reference into the fake, so the assignments below change what the next call answers.
  records::TarnCallResponse& r = service->call;
  r.Data = {0x0a, 0xff};
  r.EqOutputs = {{0x01, 0x02}, {}};
  // Code 0 is shown with the message "success", while the code 7 used further down has an empty
  // message.
  r.StatusCode = 0;
  r.Stdout = "out\n";
  r.Stderr = "";
  // A log entry is JSON text and must appear as an object in the answer, not as a quoted string.
  r.Logs = {R"({"level":"info"})"};
  r.LogsNull = false;
  r.Events = {{{"0x" + std::string(64, '1')}, "0x"}};
  r.Messages = {{2, "0x000000000000000000000000000000000000dEaD", "0x0", "0x01", true, "0x10"}};
  r.NondetDisagreementCallNo = 3;
  // Block numbers are written as hex strings, so 100 is expected as "0x64", while the
  // nondetDisagreementCallNo set above stays a plain number.
  r.SyncedBlock = 100;
  Answer a = Call(R"({"type":"read"})");
  EXPECT_EQ(a.result,
            R"({"data":"0aff","eqOutputs":["0102",""],"status":{"code":0,"message":"success"},"stdout":"out\n",)"
            R"("stderr":"","logs":[{"level":"info"}],"events":[{"topics":["0x)" +
                std::string(64, '1') +
                R"("],"data":"0x"}],"messages":[{"messageType":2,"recipient":"0x000000000000000000000000000000000000dEaD",)"
                R"("value":"0x0","data":"0x01","onAcceptance":true,"saltNonce":"0x10"}],"nondetDisagreementCallNo":3,)"
                R"("syncedBlock":"0x64"})");

  // Assigning through the reference resets the canned answer itself. The empty answer shows which
  // fields are null and which are empty: logs and the call number are null, while the outputs,
  // events and messages are empty lists.
  r = records::TarnCallResponse{};
  r.StatusCode = 7;
  EXPECT_EQ(Call(R"({"type":"read"})").result,
            R"({"data":"","eqOutputs":[],"status":{"code":7,"message":""},"stdout":"","stderr":"","logs":null,)"
            R"("events":[],"messages":[],"nondetDisagreementCallNo":null,"syncedBlock":"0x0"})");
}

TEST_F(HandlerTest, ContractCodeAndState) {
  const std::string addr = "0x" + std::string(40, 'a');
  struct Case {
    bool codeMethod;
    std::string param;
    rpc::ErrorCode code;
    std::string message;
  };
  // These rows are refused before the service is asked. The first address is one digit short of
  // 40, which tarn_call would pad but these methods refuse; the 1000-byte address is cut in the
  // message in the same way as elsewhere.
  const std::vector<Case> cases = {
      {true, R"({"address":"0x)" + std::string(39, 'a') + R"("})", rpc::kInvalidParams,
       "invalid address format: 0x" + std::string(39, 'a')},
      {true, R"({"address":")" + addr + R"(","status":"x"})", rpc::kInvalidParams,
       "invalid status: must be 'accepted' or 'finalized'"},
      {false, R"({"address":")" + addr + R"(","blockNumber":"abc"})", rpc::kInvalidParams,
       "invalid block number format: invalid decimal block number"},
      {false, R"({"address":")" + addr + R"(","blockNumber":")" + std::string(1 << 20, '1') + R"("})", rpc::kInvalidParams,
       "invalid block number format: block number too long"},
      {false, R"({"address":")" + addr + R"(","blockNumber":"18446744073709551616"})", rpc::kInvalidParams,
       "invalid block number format: block number exceeds 64 bits"},
      {true, R"({"address":")" + std::string(1000, 'x') + R"("})", rpc::kInvalidParams,
       "invalid address format: " + std::string(256, 'x') + "...[1000 bytes]"},
  };
  for (const auto& c : cases) {
    // The flag picks the method; both share their checks, so the rows are spread over the two.
    auto a = Of(c.codeMethod ? handler->HandleTarnGetContractCode(ctx, {c.param})
                             : handler->HandleTarnGetContractState(ctx, {c.param}));
    EXPECT_EQ(a.code, c.code) << c.param.substr(0, 100);
    EXPECT_EQ(a.message, c.message) << c.param.substr(0, 100);
  }
  // A client's wrong number is no failure of the node.
  EXPECT_EQ(log.Count("failed to get contract state"), 0u);

  // The block is given in decimal here and must arrive as 12.
  const std::string param = R"({"address":")" + addr + R"(","blockNumber":"12"})";
  // Code and state come back as the service gave them, with JSON quotes added; the handler does
  // not decode them.
  service->code.Code = "AQID";
  EXPECT_EQ(Of(handler->HandleTarnGetContractCode(ctx, {param})).result, "\"AQID\"");
  EXPECT_EQ(service->lastStatus, "accepted");
  EXPECT_EQ(*service->lastBlock, 12);
  service->state.State = "0x7b7d";
  EXPECT_EQ(Of(handler->HandleTarnGetContractState(ctx, {param})).result, "\"0x7b7d\"");

  // A UserErr that is not about the block is told as "not found", and the message names what was
  // asked for, code or state.
  service->code.UserErr = records::ErrContractNotFound;
  service->state.UserErr = records::ErrContractNotFound;
  auto codeNF = Of(handler->HandleTarnGetContractCode(ctx, {param}));
  EXPECT_EQ(codeNF.code, rpc::kNotFound);
  EXPECT_EQ(codeNF.message, "contract code not found at address " + addr);
  auto stateNF = Of(handler->HandleTarnGetContractState(ctx, {param}));
  EXPECT_EQ(stateNF.code, rpc::kNotFound);
  EXPECT_EQ(stateNF.message, "contract state not found at address " + addr);

  // The UserErr from above is still set, but the error result comes first. The cause "store" must
  // not show in the client's message.
  service->err = rt::New("store");
  auto failed = Of(handler->HandleTarnGetContractCode(ctx, {param}));
  EXPECT_EQ(failed.code, rpc::kServerError);
  EXPECT_EQ(failed.message, "failed to retrieve contract code for address " + addr);
}

TEST_F(HandlerTest, ContractSchema) {
  // 12 characters against the limit of 8: the length of the text is what counts, before decoding.
  auto tooLong = Of(handler->HandleGetContractSchema(ctx, {R"({"code":"AAAAAAAAAAAA"})"}));
  EXPECT_EQ(tooLong.message, "contract code length 12 exceeds maximum allowed 8");
  // Three characters without padding are short of a base64 group, so the input is refused at byte
  // 3, where it ends.
  auto bad = Of(handler->HandleGetContractSchema(ctx, {R"({"code":"AQI"})"}));
  EXPECT_EQ(bad.code, rpc::kInvalidParams);
  EXPECT_EQ(bad.message, "invalid base64 code: illegal base64 data at input byte 3");
  service->schema.Schema = R"({"methods":{}})";
  // The schema must come out as the JSON it is, without quotes around it, and the service must get
  // the decoded bytes 1, 2, 3.
  EXPECT_EQ(Of(handler->HandleGetContractSchema(ctx, {R"({"code":"AQID"})"})).result, R"({"methods":{}})");
  EXPECT_EQ(service->lastCode, (eth::Bytes{1, 2, 3}));
  // A UserErr here is told in its own words, without the prefix that tarn_call adds.
  service->schema.UserErr = rt::New("UserError: nope");
  auto user = Of(handler->HandleGetContractSchema(ctx, {R"({"code":"AQID"})"}));
  EXPECT_EQ(user.code, rpc::kServerError);
  EXPECT_EQ(user.message, "UserError: nope");
}

TEST_F(HandlerTest, ReceiptStatusAndSyncing) {
  // In upper case on purpose: the message must echo it as it was written, while the service must
  // get it in lower case.
  const std::string id = std::string(64, 'A');
  const std::string param = R"({"txId":")" + id + R"("})";
  // Despite its words this is a plain error without the chain-unavailable mark, so the handler
  // does not treat it as a chain failure. The receipt method then answers "not found"; the marked
  // kind is tested further down.
  service->err = rt::New("chain down");
  auto down = Of(handler->HandleTarnGetTransactionReceipt(ctx, {param}));
  EXPECT_EQ(down.code, rpc::kNotFound);
  EXPECT_EQ(down.message, "transaction not found: " + id);
  service->err = {};
  service->receipt.UserErr = records::ErrTransactionNotFound;
  EXPECT_EQ(Of(handler->HandleTarnGetTransactionReceipt(ctx, {param})).message, "transaction not found: " + id);

  // Valid hex but two bytes long instead of 32. The message shows the id in quotes.
  auto badID = Of(handler->HandleGetTransactionStatus(ctx, {R"({"txId":"0x1234"})"}));
  EXPECT_EQ(badID.code, rpc::kInvalidParams);
  EXPECT_EQ(badID.message, "invalid transaction ID format, must be 32 bytes long hex encoded string: \"0x1234\"");

  service->status = {"Accepted", 5, {}};
  // The 0x prefix and capitals must be gone when the id reaches the service. A timestamp of 0 is
  // given so that it can be told from none, which the next call checks.
  EXPECT_EQ(Of(handler->HandleGetTransactionStatus(ctx, {R"({"txId":"0x)" + id + R"(","timestamp":0})"})).result,
            R"({"status":"Accepted","statusCode":5})");
  EXPECT_EQ(service->lastID, std::string(64, 'a'));
  EXPECT_EQ(service->lastTimestamp, 0);
  Of(handler->HandleGetTransactionStatus(ctx, {param}));
  EXPECT_FALSE(service->lastTimestamp);
  service->err = rt::New("chain down");
  // The same unmarked error that the receipt method turned into "not found" is passed on as it is
  // by the status method.
  EXPECT_EQ(Of(handler->HandleGetTransactionStatus(ctx, {param})).code, rpc::kInternalError);
  service->err = {};

  // Synced block first, then the latest: 103 - 100 gives 3 blocks behind. The three extra
  // parameters of the call are ignored.
  service->sync = {100, 103};
  EXPECT_EQ(Of(handler->HandleTarnSyncing(ctx, {"1", "2", "3"})).result,
            R"({"syncedBlock":"0x64","latestBlock":"0x67","blocksBehind":3})");
  // A synced block above the latest one must give 0 blocks behind, not -7 or a wrapped number.
  service->sync = {110, 103};
  EXPECT_EQ(Of(handler->HandleTarnSyncing(ctx, {})).result,
            R"({"syncedBlock":"0x6e","latestBlock":"0x67","blocksBehind":0})");
  // An error of another kind keeps its full text after the prefix, wrapped cause included.
  service->err = rt::Wrap("failed to get latest block number", rt::New("dial"));
  auto syncErr = Of(handler->HandleTarnSyncing(ctx, {}));
  EXPECT_EQ(syncErr.code, rpc::kServerError);
  EXPECT_EQ(syncErr.message, "failed to get sync status: failed to get latest block number: dial");
}

// A block not synced yet, one beyond the chain, a chain that does not answer and an answer over
// its cap are each told as what they are: none of them is "not found".
TEST_F(HandlerTest, NotThereYetIsNotNotFound) {
  const std::string addr = "0x" + std::string(40, 'a');
  // 0x66 is 102, the block that the "ahead" error below speaks of. The fake does not compare them;
  // its canned error decides the outcome.
  const std::string query = R"({"address":")" + addr + R"(","blockNumber":"0x66"})";
  const std::string txParam = R"({"txId":")" + std::string(64, 'a') + R"("})";
  // The mark is what makes the handler see a chain failure, since a plain error with similar words
  // is not taken as one.
  const rt::Error chainDown = records::Mark(rt::New("retries: connection refused"), records::ErrChainUnavailable);
  const rt::Error ahead = rt::Wrap("requested block 102 is ahead of Zelkor synced block 100 (2 blocks behind)",
                                   records::ErrZelkorNotSynced);
  // The number is 2^56 - 1, the same as the 0xffffffffffffff in the call case below, and fits in
  // 64 bits. So it passes the handler's own check and it is the service that refuses it.
  const rt::Error beyond = rt::Wrap("requested block 72057594037927935 is beyond the chain head 103", records::ErrBlockAhead);
  // The kind can be found by rt::Is but adds nothing to the text, so the expected message ends
  // with the size.
  const rt::Error tooLarge = records::Annotate("contract state exceeds node.rpc.max_contract_state_bytes (300 bytes)",
                                               {records::ErrAnswerTooLarge});
  struct Case {
    std::string name;
    std::function<void()> set;
    std::function<rt::Result<rpc::RawMessage>()> call;
    rpc::ErrorCode code;
    std::string message;
  };
  auto code = [&] { return handler->HandleTarnGetContractCode(ctx, {query}); };
  auto state = [&] { return handler->HandleTarnGetContractState(ctx, {query}); };
  // The set functions run in the loop and not here, so a row does not disturb the others. The
  // first rows put the failure into a UserErr and the later ones into the error result, as both
  // paths need the distinction.
  const std::vector<Case> cases = {
      {"code of a block still to come", [&] { service->code.UserErr = ahead; }, code, rpc::kServerError,
       "requested block 102 is ahead of Zelkor synced block 100 (2 blocks behind): zelkor not synced"},
      {"state of a block still to come", [&] { service->state.UserErr = ahead; }, state, rpc::kServerError,
       "requested block 102 is ahead of Zelkor synced block 100 (2 blocks behind): zelkor not synced"},
      {"state of a block beyond the chain", [&] { service->state.UserErr = beyond; }, state, rpc::kInvalidParams,
       "requested block 72057594037927935 is beyond the chain head 103: block is ahead of the chain head"},
      {"call at a block beyond the chain", [&] { service->call.UserErr = beyond; },
       [&] { return handler->HandleTarnCall(ctx, {R"({"type":"read","blockNumber":"0xffffffffffffff"})"}); },
       rpc::kInvalidParams, "requested block 72057594037927935 is beyond the chain head 103: block is ahead of the chain head"},
      {"state over its cap", [&] { service->err = tooLarge; }, state, rpc::kInvalidParams,
       "contract state exceeds node.rpc.max_contract_state_bytes (300 bytes)"},
      {"code whose lookup found no chain", [&] { service->err = chainDown; }, code, rpc::kServerError,
       "settlement chain unavailable"},
      {"receipt without the chain", [&] { service->err = chainDown; },
       [&] { return handler->HandleTarnGetTransactionReceipt(ctx, {txParam}); }, rpc::kServerError,
       "settlement chain unavailable"},
      {"status without the chain", [&] { service->err = chainDown; },
       [&] { return handler->HandleGetTransactionStatus(ctx, {txParam}); }, rpc::kServerError,
       "settlement chain unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its answers, so what an earlier row set is cleared before this one sets its
    // own. A left-over err would hide the UserErr under test.
    service->err = {};
    service->code = {};
    service->state = {};
    service->call = {};
    c.set();
    Answer a = Of(c.call());
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
}

// A failure to reach the settlement chain, as the node's own chain client reports it, names the
// chain's endpoint: the client is told the chain is unavailable, the log keeps the endpoint.
TEST_F(HandlerTest, ChainFailuresDoNotShowTheEndpoint) {
  auto chainSide = fakechain::FakeServer::Start();
  zksync::testing::ChainClient chain;
  // Connect returns an error, so false means success. It has to come before the server starts
  // dropping requests below.
  ASSERT_FALSE(chain.Connect(chainSide->Port(), rt::Context::Background()));
  // From here on the server closes the connection instead of answering, so the client's read fails
  // with a transport error.
  chainSide->OnHttp([](const std::string&) { return fakechain::HttpReply{0, "", fakechain::HttpReply::Action::kClose}; });
  // Bounds the read, so that the test ends even if the client goes on trying.
  auto [short_, cancel] = rt::WithTimeout(ctx, std::chrono::seconds(20));
  auto latest = chain.zk->BlockNumber(short_);
  cancel();
  ASSERT_FALSE(latest.has_value());
  const std::string endpoint = "127.0.0.1:" + std::to_string(chainSide->Port());
  // Makes sure the raw error does name the endpoint; without that, the check that the client does
  // not see it would prove nothing.
  ASSERT_NE(latest.error().Message().find(endpoint), std::string::npos) << latest.error().Message();
  const rt::Error chainErr = rt::Wrap("failed to get latest block number", latest.error());

  struct Case {
    std::string name;
    std::function<Answer()> call;
    std::string message;
  };
  // The failure comes by both paths: as the error result for syncing, and inside a UserErr for the
  // call. Both are wrapped once more, so the chain failure has to be recognised under the added
  // text.
  const std::vector<Case> cases = {
      {"syncing",
       [&] {
         service->err = chainErr;
         return Of(handler->HandleTarnSyncing(ctx, {}));
       },
       "failed to get sync status: settlement chain unavailable"},
      {"call whose contract lookup reads the chain",
       [&] {
         // The case before left err set, and it would be returned before the UserErr is looked at.
         service->err = {};
         service->call.UserErr = rt::Wrap("failed to get contract state", chainErr);
         return Call(R"({"type":"write","to":"0xAB"})");
       },
       "execution failed: settlement chain unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the case before, so that the count of one below speaks for this call
    // alone.
    log.Clear();
    Answer a = c.call();
    EXPECT_EQ(a.code, rpc::kServerError);
    EXPECT_EQ(a.message, c.message);
    auto lines = log.Find("settlement chain unavailable");
    // One warning per failed call. Its error field must keep the endpoint, which the client's
    // message leaves out.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Get("error").value_or("").find(endpoint), std::string::npos);
  }
  chain.zk->Close();
  chainSide->Stop();
}

}  // namespace
}  // namespace tw::tarnwellrpc
