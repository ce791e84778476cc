// The tarn_ and tarn_dbg_ methods over the JSON-RPC listener, through the processor, to curl and
// ethers; the debug group switched on and off.

#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/node/api/app/http/handlers/rpc/httpprotocol/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"
#include "internal/node/api/app/http/routes.hpp"
#include "internal/node/infrastructure/server/servers.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/support/program.hpp"
#include "test/support/support.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::app {
namespace {

namespace records = ::tw::tarnwell;

using testsupport::Shell;

class Service final : public tarnwellrpc::Service {
 public:
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context&, const dbcommon::TxID&,
                                                                           uint8_t) override {
    // The debug handler is given Traces for tracing, so a trace that reached this service instead
    // would come back as an error and fail the count in TheDebugGroupSwitch.
    return rt::Error(records::ErrTransactionNotFound);
  }
  rt::Result<records::TarnCallResponse> TarnCall(const rt::Context&, const records::TarnCallArgs& args) override {
    ++calls;
    records::TarnCallResponse r;
    // A failing call still returns a value, with the error in UserErr, so its data can travel
    // beside the message: byte 0x01 here becomes "data":"01" in the JSON-RPC error for the "write"
    // call.
    if (args.Type == 0) {
      r.Data = {0x01};
      r.StatusCode = 1;
      r.UserErr = rt::Wrap("user error: boom", records::ErrZelkorExecution);
      return r;
    }
    r.Data = {0x0c, 0x2a};
    r.SyncedBlock = 100;
    return r;
  }
  rt::Result<records::GetContractCodeResponse> GetContractCode(const rt::Context&, const eth::Address&,
                                                               const std::optional<eth::BigInt>&, const std::string&) override {
    return records::GetContractCodeResponse{"AQID", {}};
  }
  rt::Result<records::GetContractSchemaResponse> GetContractSchema(const rt::Context&, const eth::Bytes&) override {
    return records::GetContractSchemaResponse{"{}", {}};
  }
  rt::Result<records::GetContractStateResponse> GetContractState(const rt::Context& ctx, const eth::Address&,
                                                                 const std::optional<eth::BigInt>& block,
                                                                 const std::string&) override {
    // synced never moves, so a resumed call for block 102 still finds 102 > 100; a context for
    // which SyncWaitDone holds is what lets it go straight to the answer.
    if (block && *block > synced && !records::SyncWaitDone(ctx)) {
      // The service's wait for the block, on the caller's task, until the block comes.
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      // Testing released, not just the wake-up, covers spurious wake-ups, the notifications meant
      // for AwaitWaiting, and a call that arrives after Release.
      cv.wait(lock, [&] { return released; });
    }
    return records::GetContractStateResponse{"0x7b7d", {}};
  }
  // False means no wait is needed and resume is dropped, so the caller carries on itself: that is
  // the result for no block and for block 100. For block 102 resume is kept, true is returned, and
  // Release runs it later.
  bool WhenSynced(const rt::Context&, std::optional<uint64_t> block, std::function<void()> resume) override {
    if (!block || *block <= synced) return false;
    std::lock_guard lock(mu);
    parked.push_back(std::move(resume));
    cv.notify_all();
    return true;
  }
  // The block comes: every call waiting for it goes on.
  void Release() {
    // The callbacks are swapped out under the lock and run after it is dropped, because a resumed
    // call may come back into this object and take mu, which isn't recursive. WhenSynced doesn't
    // look at released, so Release must follow the arrival of the calls it is to free.
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mu);
      released = true;
      resumes.swap(parked);
      cv.notify_all();
    }
    for (auto& r : resumes) r();
  }
  // Blocks the test until n calls have arrived, whichever way they wait, and gives false after ten
  // seconds. held is never lowered, so use this before Release.
  bool AwaitWaiting(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held + parked.size() >= n; });
  }
  rt::Result<records::ZelkorSyncStatusResult> GetZelkorSyncStatus(const rt::Context&) override {
    return records::ZelkorSyncStatusResult{100, 103};
  }
  rt::Result<records::GetTransactionReceiptResponse> GetTransactionReceipt(const rt::Context&, const eth::Hash&) override {
    records::GetTransactionReceiptResponse r;
    // Only the bare error is set here; the transaction id that the ethers output shows after
    // "transaction not found: " is added by the caller.
    r.UserErr = records::ErrTransactionNotFound;
    return r;
  }
  rt::Result<records::GetTransactionStatusResponse> GetTransactionStatus(const rt::Context&, const std::string&,
                                                                         std::optional<int64_t>) override {
    return records::GetTransactionStatusResponse{"Accepted", 5, {}};
  }
  std::atomic<int> calls{0};
  uint64_t synced = 100;
  std::mutex mu;
  std::condition_variable cv;
  size_t held = 0;
  std::vector<std::function<void()>> parked;
  bool released = false;
};

// Counts the calls that get through, so a test can tell a method refused at the door from one that
// ran and failed.
class Debug final : public debugrpc::Service {
 public:
  rt::Error ProcessTarnDbgLoadTest(const rt::Context&) override {
    ++calls;
    return {};
  }
  rt::Result<std::string> ProcessTarnDbgTrie(const rt::Context&, const dbcommon::TxUID&) override {
    ++calls;
    return std::string("<empty>");
  }
  std::atomic<int> calls{0};
};

// Echoes the id it was given and counts separately from Debug, since the debug handler takes its
// trace service as its own argument.
class Traces final : public debugrpc::TarnwellService {
 public:
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context&, const dbcommon::TxID& id,
                                                                           uint8_t) override {
    ++calls;
    return records::DebugTraceTransactionResponse{id, {}};
  }
  std::atomic<int> calls{0};
};

// A complete JSON-RPC node on a loopback port: fake services, handlers, processor, RPC server and
// listener. Each test builds its own, so counters and parked calls start from zero.
struct Node {
  explicit Node(bool debugEnabled) {
    auto log = logging::NewLoggerToCtxLogger(logs.Logger());
    auto tarn = std::make_shared<tarnwellrpc::HandlerProvider>(log, service, tarnwellrpc::HandlerSettings{});
    auto dbg = std::make_shared<debugrpc::RequestHandler>(log, debug, traces);
    config::EndpointGroups groups = {{"tarnwell_debug", {.Enabled = debugEnabled, .RateLimit = std::nullopt}},
                                     {"tarnwell", {.Enabled = true, .RateLimit = std::nullopt}}};
    // No chain client is passed (the final nullptr), so the tests keep to methods that are
    // answered locally.
    auto p = processor::NewProcessorProvider(log, groups, {}, {"127.0.0.1"}, tarn, dbg, nullptr);
    EXPECT_TRUE(p);
    auto s = server::NewRPCServer(logs.Logger(), {});
    EXPECT_TRUE(s);
    server = *s;
    // An rt::Error converts to true when it holds an error, hence EXPECT_FALSE. With a null
    // WebSocket handler only POST "/" is registered.
    EXPECT_FALSE(RegisterRoutes(*server, httpprotocol::NewRequestHandler(log, *p, 10485760, 100), nullptr, nullptr, ""));
    serving = std::make_unique<http::testing::Serving>(*server->Server());
  }
  std::string URL() const { return "http://" + serving->Addr() + "/"; }
  // The body is placed between single quotes in a shell command, so it must not contain one
  // itself.
  std::string Curl(const std::string& body) {
    return Shell("curl -sS -H 'Content-Type: application/json' --data '" + body + "' " + URL()).second;
  }

  testsupport::CaptureLogger logs;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::shared_ptr<Debug> debug = std::make_shared<Debug>();
  std::shared_ptr<Traces> traces = std::make_shared<Traces>();
  std::shared_ptr<server::EchoServerProvider> server;
  // Declared last so that it is destroyed first, while the server it was built on still exists.
  std::unique_ptr<http::testing::Serving> serving;
};

// 64 hex digits, the length of a 32-byte hash; the tests use it both with and without a 0x prefix.
const std::string k64 = std::string(64, 'a');

TEST(TarnHTTP, CurlAndEthers) {
  Node node(true);
  // The fake's 100 and 103 appear as 0x64 and 0x67, and blocksBehind is their difference, 3. The
  // comparison is on exact text, so key order and the closing newline count too.
  EXPECT_EQ(node.Curl(R"({"jsonrpc":"2.0","id":1,"method":"tarn_syncing","params":[]})"),
            R"({"jsonrpc":"2.0","result":{"syncedBlock":"0x64","latestBlock":"0x67","blocksBehind":3},"id":1})" "\n");
  EXPECT_EQ(node.Curl(R"({"jsonrpc":"2.0","id":2,"method":"tarn_call","params":[{"type":"read","to":"0x01"}]})"),
            R"({"jsonrpc":"2.0","result":{"data":"0c2a","eqOutputs":[],"status":{"code":0,"message":"success"},)"
            R"("stdout":"","stderr":"","logs":null,"events":[],"messages":[],"nondetDisagreementCallNo":null,)"
            R"("syncedBlock":"0x64"},"id":2})" "\n");
  // The message is "execution failed: " followed by the wrapped error, whose own text joins "user
  // error: boom" and the execution error with a colon.
  EXPECT_EQ(node.Curl(R"({"jsonrpc":"2.0","id":3,"method":"tarn_call","params":[{"type":"write"}]})"),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"execution failed: user error: boom: )"
            R"(zelkor execution error","data":"01"},"id":3})" "\n");
  EXPECT_EQ(node.Curl(R"({"jsonrpc":"2.0","id":4,"method":"tarn_dbg_ping","params":[]})"),
            R"({"jsonrpc":"2.0","result":"pong","id":4})" "\n");

  // The curl expectations have already run by this point; a skip leaves out just the ethers half.
  if (!::tw::testing::NodeAvailable()) GTEST_SKIP() << "node or ethers missing";
  // Arguments after the URL are pairs of method and params, and the script prints one line per
  // pair in the same order. The last pair is turned down for its parameters with -32602, unlike
  // the plain write above, which reached the service and got -32000.
  auto r = ::tw::testing::RunNodeScript(
      "test/api/tarn_ethers.js",
      {node.URL(), "tarn_call", R"([{"type":"read"}])", "tarn_getTransactionReceipt", R"([{"txId":")" + k64 + R"("}])",
       "tarn_getTransactionStatus", R"([{"txId":")" + k64 + R"("}])", "tarn_getContractCode",
       R"([{"address":"0x)" + std::string(40, '1') + R"("}])", "tarn_call", R"([{"type":"write","gas":"100"}])"},
      "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            R"({"result":{"data":"0c2a","eqOutputs":[],"status":{"code":0,"message":"success"},"stdout":"","stderr":"",)"
            R"("logs":null,"events":[],"messages":[],"nondetDisagreementCallNo":null,"syncedBlock":"0x64"}})" "\n"
            R"({"code":-32001,"message":"transaction not found: )" + k64 + R"("})" "\n"
            R"({"result":{"status":"Accepted","statusCode":5}})" "\n"
            R"({"result":"AQID"})" "\n"
            R"({"code":-32602,"message":"invalid parameter: expected object"})" "\n");
}

TEST(TarnHTTP, TheDebugGroupSwitch) {
  for (bool enabled : {true, false}) {
    Node node(enabled);
    const std::vector<std::string> calls = {
        R"({"jsonrpc":"2.0","id":1,"method":"tarn_dbg_ping","params":[]})",
        R"({"jsonrpc":"2.0","id":2,"method":"tarn_dbg_load_test","params":[]})",
        R"({"jsonrpc":"2.0","id":3,"method":"tarn_dbg_trie","params":[{"txID":"0x)" + k64 + R"("}]})",
        R"({"jsonrpc":"2.0","id":4,"method":"tarn_dbg_traceTransaction","params":[{"txID":"0x)" + k64 + R"("}]})",
    };
    int successes = 0;
    for (const auto& c : calls) {
      std::string out = node.Curl(c);
      // Success is merely the absence of an "error" key in the text; the service counters below
      // back it up.
      if (out.find("\"error\"") == std::string::npos) ++successes;
    }
    EXPECT_EQ(successes, enabled ? 4 : 0);
    // Of four successful calls three reach a fake: load_test and trie in Debug, traceTransaction
    // in Traces. The ping is answered without either.
    EXPECT_EQ(node.debug->calls + node.traces->calls, enabled ? 3 : 0);
  }
}

// Calls for a block still to come wait without a handler task: with as many of them in flight as
// the handler pool has tasks, other calls are still answered.
TEST(TarnHTTP, CallsWaitingForABlockHoldNoHandlerTask) {
  Node node(true);
  auto post = [&](const rt::Context& ctx, const std::string& body) {
    return http::testing::Do(ctx, node.serving->Addr(),
                             {.method = "POST",
                              .target = "/",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body});
  };
  constexpr size_t kWaiting = 8;  // the RPC server's handler tasks
  const std::string address = "0x" + std::string(40, '1');
  std::vector<std::string> answers(kWaiting);
  std::atomic<size_t> answered{0};
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      // Block 0x66 is 102, beyond the synced 100, so each of these calls has to wait. Every thread
      // writes its own slot of answers, which is read only after the join.
      auto r = post(http::testing::TestCtx(),
                    R"({"jsonrpc":"2.0","id":1,"method":"tarn_getContractState","params":[{"address":")" + address +
                        R"(","blockNumber":"0x66"}]})");
      answers[i] = r ? r->body : r.error().Message();
      ++answered;
    });
  }
  ASSERT_TRUE(node.service->AwaitWaiting(kWaiting));

  // While the eight wait, a call at a synced block and tarn_syncing are answered.
  auto [ctx, cancel] = rt::WithTimeout(http::testing::TestCtx(), std::chrono::seconds(5));
  // Were the waiting calls holding the handler tasks, these two would run into the five-second
  // limit and fail instead of hanging the test.
  auto code = post(ctx, R"({"jsonrpc":"2.0","id":2,"method":"tarn_getContractCode","params":[{"address":")" + address +
                            R"("}]})");
  auto syncing = post(ctx, R"({"jsonrpc":"2.0","id":3,"method":"tarn_syncing","params":[]})");
  cancel();
  // Sampled before Release, or the freed calls could already have been counted. The checks come
  // after the joins, since leaving the test with a joinable thread would terminate the process.
  const bool stillWaiting = answered.load() == 0;
  node.service->Release();
  for (auto& t : waiting) t.join();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(code->body, R"({"jsonrpc":"2.0","result":"AQID","id":2})" "\n");
  ASSERT_TRUE(syncing) << syncing.error().Message();
  EXPECT_EQ(syncing->body, R"({"jsonrpc":"2.0","result":{"syncedBlock":"0x64","latestBlock":"0x67","blocksBehind":3},"id":3})" "\n");
  EXPECT_TRUE(stillWaiting);
  for (const auto& a : answers) EXPECT_EQ(a, R"({"jsonrpc":"2.0","result":"0x7b7d","id":1})" "\n");
}

}  // namespace
}  // namespace tw::app
