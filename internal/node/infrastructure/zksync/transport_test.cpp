/*
 * Runs the RPC transport end to end against a fake HTTP server and checks its error classifiers as
 * plain functions. A fixture test sets the server's answer, may replace the transport, sends
 * through Send, then reads the outcome from the returned error, the log, the metrics recorder and
 * the waits noted by the clock. Transport, recorder, log and clock are shared fixture state, so
 * whatever a transport should use must be in place before it is built. The classification tests
 * need no server: they walk tables that pair an input with its expected label.
 */
#include "internal/node/infrastructure/zksync/transport.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/support/support.hpp"

namespace tw::zksync {
namespace {

using namespace std::chrono_literals;
using fakechain::FakeServer;
using fakechain::HttpReply;

using testing::RecordingMetrics;

// An upstream that fails every attempt with the given error.
class FailingUpstream final : public httpclient::RoundTripper {
 public:
  explicit FailingUpstream(rt::Error e) : err(std::move(e)) {}
  rt::Result<httpclient::Response> RoundTrip(const httpclient::Request&) override {
    ++attempts;
    return err;
  }
  rt::Error err;
  // Counts the calls that got through to the upstream. It is a plain int, so a test using it must
  // send from one thread at a time.
  int attempts = 0;
};

// Rows below that keep the default text differ just in f, op and errnoValue, so their class must
// come from these typed fields. With kTimeout, for example, "dial" gives dial_timeout, "read"
// gives read_timeout and an empty op gives server_deadline.
rt::Error Net(httpclient::NetFailure f, std::string op, int errnoValue, std::string text = "net failure") {
  return rt::MakeError<httpclient::NetError>(f, std::move(op), errnoValue, std::move(text));
}

bool IsTransient(const rt::Error& err) { return rt::Is(err, rpc::ErrTransient); }

// The method in this body is what the metrics assertions expect as the label method=eth_call, so
// changing it breaks them.
constexpr std::string_view kCall = R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[]})";

// Members initialise in declaration order, and transport is built by Make, which reads log,
// metrics and clock. It must therefore stay declared after them; it is also destroyed before them.
class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeServer> server = FakeServer::Start();
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<testsupport::JumpClock> clock = std::make_shared<testsupport::JumpClock>();
  // Long enough for any answer on a loaded machine (a 2 MiB body included), short enough that a
  // fault fails the test rather than hanging it. Tests of time-outs make their own.
  std::shared_ptr<Transport> transport = Make({.responseTimeout = 20s});

  // Takes the recorder and clock the fixture holds at this moment. A test that swaps metrics must
  // call Make again, or the old transport goes on counting into the old recorder.
  std::shared_ptr<Transport> Make(httpclient::PooledTransportSettings pool) {
    return NewTransport(log.Logger(), metrics, "test", TransportSettings{pool, clock});
  }
  // Goes through whichever transport the fixture holds now, so tests replace that member first. An
  // empty url stands for the fake server's own address.
  rt::Result<httpclient::Response> Send(std::string_view body, std::string url = "", rt::Context ctx = {}) {
    httpclient::Request req;
    req.url = url.empty() ? server->HttpURL() : url;
    req.body = std::string(body);
    req.ctx = ctx;
    return transport->RoundTrip(req);
  }
  // The match names a subset of labels and sums what fits. In the batch test method=batch alone
  // gives 3, while error_type=rpc_limit_exceeded with its fault narrows the same counter to 1.
  double Count(const std::string& name, const Labels& match = {}) { return metrics->rec.Counter(name, match); }
};

TEST_F(TransportTest, FiveTimeoutsMakeFiveWarningsAndBackOffWaits) {
  server->OnHttp([](const std::string&) { return HttpReply{.body = "", .action = HttpReply::Action::kHang}; });
  // The server never answers, so all five attempts run into this limit in real time, about 1.5 s
  // together. A longer limit slows the test by five times the difference.
  transport = Make({.responseTimeout = 300ms});
  auto r = Send(kCall);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransient(r.error())) << r.error().Message();
  EXPECT_EQ(server->HttpRequests(), 5) << r.error().Message();
  auto warnings = log.Find("retrying RPC request due to timeout");
  ASSERT_EQ(warnings.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(warnings[i].Get("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warnings[i].Get("max_attempts"), "5");
    EXPECT_EQ(warnings[i].Get("url"), server->HttpURL());
  }
  // Five attempts have four gaps, so the doubling wait stops at 8s and nothing is waited after the
  // last failure. The warning and the retry counter still cover all five attempts.
  EXPECT_EQ(clock->Waits(), (std::vector<rt::Duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(Count("tarnwell_rollup_rpc_retries_total", {{"method", "eth_call"}, {"provider", "test"}}), 5);
  // The error counter moves once for the whole call, not once per attempt.
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", "read_timeout"}, {"fault", "provider"}}), 1);
  EXPECT_EQ(transport->Inflight(), 0);
}

// The limits of the transport that relays clients' calls: one attempt, a request past the cap
// in flight refused at once without reaching the endpoint or the breaker, a longer answer than
// the cap failed.
TEST_F(TransportTest, RelayLimitsOneAttemptACapInFlightAndOnAnswers) {
  // Atomic because the server's handler reads it while the test thread changes it.
  std::atomic<bool> hang{true};
  server->OnHttp([&](const std::string&) {
    if (hang.load()) return HttpReply{.body = "", .action = HttpReply::Action::kHang};
    // The result alone is 200 characters, well past the 64-byte cap set below, so this answer must
    // fail on size.
    return HttpReply{.status = 200, .body = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(200, 'a') + "\"}"};
  });
  auto breaker = newCircuitBreakerWithClock(clock);
  transport = NewTransportWithBreaker(log.Logger(), httpclient::NewPooledTransport({.responseTimeout = 1s}), metrics,
                                      "test", breaker, clock, {.attempts = 1, .maxInFlight = 1, .maxResponseBytes = 64});
  // The first call needs its own thread: it holds the single in-flight slot until its 1s time-out,
  // and the second call has to arrive within that time.
  std::thread first([&] {
    auto r = Send(kCall);
    EXPECT_FALSE(r);
  });
  // Once the server has seen the first request, its slot is surely taken. Without this wait the
  // second Send could win the slot and the first be refused instead.
  ASSERT_TRUE(FakeServer::Eventually([&] { return server->HttpRequests() == 1; }));
  auto refused = Send(kCall);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(rt::Is(refused.error(), ErrTransportBusy)) << refused.error().Message();
  // Joined before counting, so the first call has finished and a retry, had there been one, would
  // show in the request count.
  first.join();
  EXPECT_EQ(server->HttpRequests(), 1);  // the time-out was not retried, the refusal never went out
  EXPECT_EQ(clock->Waits(), std::vector<rt::Duration>{});

  hang.store(false);
  auto large = Send(kCall);
  ASSERT_FALSE(large);
  EXPECT_TRUE(rt::Is(large.error(), httpclient::ErrResponseTooLarge)) << large.error().Message();
  EXPECT_EQ(transport->Inflight(), 0);
}

TEST_F(TransportTest, ConnectionRefusedIsTransientAndNotRetried) {
  // A free port has no listener, so the dial is refused at once. The error is marked transient for
  // the caller's sake, yet the transport itself logs no retry for it.
  auto r = Send(kCall, "http://127.0.0.1:" + std::to_string(fakechain::FreePort()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransient(r.error()));
  EXPECT_EQ(classifyError(r.error()), "conn_refused");
  EXPECT_EQ(log.Count("retrying RPC request due to timeout"), 0u);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", "conn_refused"}, {"fault", "provider"}}), 1);
  // No HTTP answer arrived, hence status_class "none" rather than a class drawn from a status
  // code.
  EXPECT_EQ(Count("tarnwell_rollup_rpc_requests_total", {{"status", "error"}, {"status_class", "none"}}), 1);
}

// An answer with any of these statuses counts as a successful request, even a 503, because the
// exchange itself worked. The failure shows in the separate error counter with a type and a fault.
// 429 has a status class of its own, while 408 stays in 4xx but shares the type rate_limit.
TEST_F(TransportTest, HttpStatusesAreResponsesWithTheirClasses) {
  struct Case {
    int status;
    std::string statusClass, errorType, fault;
  } cases[] = {{503, "5xx", "http_5xx", "provider"},
               {408, "4xx", "rate_limit", "provider"},
               {429, "429", "rate_limit", "provider"},
               {404, "4xx", "http_4xx", "client"},
               {200, "2xx", "", ""}};
  for (const auto& c : cases) {
    server->OnHttp([&](const std::string&) { return HttpReply{c.status, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"}; });
    // A fresh recorder for each case, followed by a new transport that uses it. With one recorder,
    // 408 and 429 would add up to 2 under rate_limit and provider, and the check for 1 would fail.
    metrics = std::make_shared<RecordingMetrics>();
    transport = Make({});
    auto r = Send(kCall);
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->statusCode, c.status);
    EXPECT_EQ(Count("tarnwell_rollup_rpc_requests_total", {{"status", "success"}, {"status_class", c.statusClass}}), 1) << c.status;
    if (c.errorType.empty()) {
      EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total"), 0) << c.status;
    } else {
      EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", c.errorType}, {"fault", c.fault}}), 1) << c.status;
    }
  }
}

TEST_F(TransportTest, RepeatedProviderStatusesOpenTheBreakerAndRefusalsAreTransient) {
  server->OnHttp([](const std::string&) { return HttpReply{503, "busy"}; });
  // The eighth 503 is the one that opens the breaker. Send still succeeds each time, since a 503
  // is a response and not a transport error.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Send(kCall));
  EXPECT_EQ(Count("tarnwell_rollup_rpc_circuit_transitions_total", {{"reason", "endpoint_trigger"}}), 1);
  EXPECT_EQ(metrics->rec.Gauge("tarnwell_rollup_rpc_circuit_state"), 2);
  // The ninth call is stopped by the open breaker before it goes out: the server's count stays at
  // 8 and the call appears in circuit_blocks_total instead.
  auto refused = Send(kCall);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(rt::Is(refused.error(), ErrCircuitOpen));
  EXPECT_TRUE(IsTransient(refused.error()));
  EXPECT_EQ(server->HttpRequests(), 8);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_circuit_blocks_total", {{"method", "eth_call"}}), 1);
}

TEST_F(TransportTest, BatchWithThreeErrorsCountsThreeAndTheFirstDecidesTheBreaker) {
  // The first error is a provider fault; seven such batches and one more open the breaker.
  server->OnHttp([](const std::string&) {
    // Entries 1, 3 and 4 carry errors and entry 2 a result, which makes the three. Code -32005 is
    // the provider's limit, "Nonce too low" a blockchain fault, and "something odd" matches no
    // known text and so causes the one "unclassified" log line.
    return HttpReply{200, R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"limit"}},
      {"jsonrpc":"2.0","id":2,"result":"0x1"},
      {"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"Nonce too low"}},
      {"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"something odd"}}])"};
  });
  // The request holds one call and the answer four entries: errors are counted from the answer,
  // while the label "batch" comes from the request body being an array.
  ASSERT_TRUE(Send(R"([{"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":[]}])"));
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"method", "batch"}}), 3);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", "rpc_limit_exceeded"}, {"fault", "provider"}}), 1);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", "rpc_node_fault"}, {"fault", "blockchain"}}), 1);
  EXPECT_EQ(log.Count("unclassified RPC error"), 1u);
  // One batch was sent above, so these seven make eight. The error counts are checked before this
  // loop because each further batch adds three more.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Send("[]"));
  EXPECT_EQ(Count("tarnwell_rollup_rpc_circuit_transitions_total", {{"reason", "endpoint_trigger"}}), 1);
}

TEST_F(TransportTest, TwoMebibyteBodyArrivesWholeAndYieldsNoErrors) {
  // The error member stands ahead of the padding, so even a reader of just the first bytes would
  // meet it. The empty list checked below therefore comes from the body's size, not from the error
  // being out of reach.
  std::string body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"limit"},"pad":")" +
                     std::string(2 << 20, 'a') + "\"}";
  server->OnHttp([&](const std::string&) { return HttpReply{200, body}; });
  auto r = Send(kCall);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, body);
  EXPECT_TRUE(extractRPCResponseErrors(&*r).empty());
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total"), 0);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_response_bytes_total"), static_cast<double>(body.size()));
}

TEST_F(TransportTest, CancelledCallerGetsItsOwnError) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Cancelling from inside the handler makes sure the request is already in flight. The handler
  // then hangs, so no answer can race with the cancellation.
  server->OnHttp([c = cancel](const std::string&) {
    c();
    return HttpReply{.body = "", .action = HttpReply::Action::kHang};
  });
  transport = Make({});
  auto r = Send(kCall, "", ctx);
  ASSERT_FALSE(r);
  // Comparing nodes demands the very cancellation error with no wrapper around it, which is
  // stricter than rt::Is. Such a call counts as a client abort and as neither a request nor an
  // error.
  EXPECT_EQ(r.error().Node(), rt::Error(rt::ErrCanceled).Node());
  EXPECT_EQ(Count("tarnwell_rollup_rpc_client_aborts_total", {{"reason", "client_canceled"}}), 1);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_requests_total"), 0);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total"), 0);

  // Through the JSON-RPC client the caller still recognises its own cancellation.
  ethrpc::HTTPClient client(server->HttpURL(), transport);
  auto [ctx2, cancel2] = rt::WithCancel(rt::Context::Background());
  cancel2();
  auto call = client.CallRaw(ctx2, "eth_blockNumber", {});
  ASSERT_FALSE(call);
  EXPECT_TRUE(rt::Is(call.error(), rt::ErrCanceled));
}

TEST_F(TransportTest, ReceiptPollsCountProbesOnly) {
  server->OnHttp([](const std::string&) { return HttpReply{500, "oops"}; });
  // The mark travels in the context. A failing receipt poll adds to the probe counter with outcome
  // "error" and leaves the ordinary request and error counters at zero.
  auto r = Send(kCall, "", pollingctx::WithPollingReceipt(rt::Context::Background()));
  ASSERT_TRUE(r);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_poll_probes_total", {{"outcome", "error"}}), 1);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_requests_total"), 0);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total"), 0);

  auto [ctx, cancel] = rt::WithCancel(pollingctx::WithPollingReceipt(rt::Context::Background()));
  // Cancelled before sending. Unlike the bare error of an ordinary call, a cancelled poll comes
  // back as transient and as ErrCanceled at once, so both checks must hold.
  cancel();
  auto c = Send(kCall, "", ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsTransient(c.error()));
  EXPECT_TRUE(rt::Is(c.error(), rt::ErrCanceled));
  EXPECT_EQ(Count("tarnwell_rollup_rpc_poll_probes_total", {{"outcome", "canceled"}}), 1);
}

TEST_F(TransportTest, LocalResourceErrorIsTheClientsFaultAndNotTransient) {
  auto up = std::make_shared<FailingUpstream>(Net(httpclient::NetFailure::kSyscall, "dial", EMFILE, "too many open files"));
  auto breaker = newCircuitBreakerWithClock(clock);
  transport = NewTransportWithBreaker(log.Logger(), up, metrics, "test", breaker, clock);
  // Ten rounds go past the eight that open the breaker on 503 answers. All ten reach the upstream,
  // which shows that this error is neither retried nor held against the endpoint.
  for (int i = 0; i < 10; ++i) {
    auto r = Send(kCall);
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsTransient(r.error()));
  }
  EXPECT_EQ(up->attempts, 10);
  EXPECT_EQ(Count("tarnwell_rollup_rpc_errors_total", {{"error_type", "local_resource"}, {"fault", "client"}}), 10);
  EXPECT_EQ(breaker->StateGauge(), 0);  // OutcomeOther every time
}

TEST(TransportClassification, TransportErrors) {
  using httpclient::NetFailure;
  // The first rows are decided by typed fields, the later ones by message text without regard to
  // case, as in "i/o Timed Out". The joined row checks that a typed error is found below a join
  // and a wrapper; its errno 111 gives conn_refused although the outer text says nothing.
  struct Case {
    rt::Error err;
    std::string type;
  } cases[] = {
      {Net(NetFailure::kDNS, "dial", 0), "dns"},
      {Net(NetFailure::kSyscall, "dial", 23), "local_resource"},
      {Net(NetFailure::kSyscall, "write", 32), "conn_reset"},
      {Net(NetFailure::kSyscall, "read", 104), "conn_reset"},
      {Net(NetFailure::kSyscall, "dial", 101), "network_other"},
      {Net(NetFailure::kSyscall, "dial", 113), "network_other"},
      {Net(NetFailure::kSyscall, "dial", 111), "conn_refused"},
      {Net(NetFailure::kTimeout, "dial", 0), "dial_timeout"},
      {Net(NetFailure::kTimeout, "read", 0), "read_timeout"},
      {Net(NetFailure::kTimeout, "write", 0), "write_timeout"},
      {Net(NetFailure::kTimeout, "", 0), "server_deadline"},
      {Net(NetFailure::kTLS, "dial", 0), "tls"},
      {Net(NetFailure::kHTTP2, "read", 0), "http2_goaway"},
      {Net(NetFailure::kUnexpectedEOF, "read", 0), "unexpected_eof"},
      {Net(NetFailure::kEOF, "read", 0), "eof"},
      {rt::Wrap("Post \"x\"", rt::ErrDeadlineExceeded), "server_deadline"},
      {rt::New("remote error: TLS handshake"), "tls"},
      {rt::New("x509: unknown authority"), "tls"},
      {rt::New("dial: Connection Refused"), "conn_refused"},
      {rt::New("broken pipe"), "conn_reset"},
      {rt::New("i/o Timed Out"), "server_deadline"},
      {rt::New("http2: server sent GOAWAY"), "http2_goaway"},
      {rt::New("whatever"), "network_other"},
      {rt::Join(rt::New("outer"), rt::Wrap("wrapped", Net(NetFailure::kSyscall, "dial", 111))), "conn_refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyError(c.err), c.type) << c.err.Message();
    // In this table local_resource is the one type that is not transient.
    EXPECT_EQ(isTransientErrType(c.type), c.type != "local_resource") << c.type;
  }
  EXPECT_TRUE(IsRollupTimeoutError(Net(NetFailure::kTimeout, "read", 0)));
  EXPECT_TRUE(IsRollupTimeoutError(rt::Wrap("x", rt::ErrDeadlineExceeded)));
  EXPECT_TRUE(IsRollupTimeoutError(rt::New("operation TIMED OUT")));
  EXPECT_FALSE(IsRollupTimeoutError(rt::New("connection refused")));
  // An empty error means success, so it must not pass for a time-out.
  EXPECT_FALSE(IsRollupTimeoutError(rt::Error{}));
}

TEST(TransportClassification, JsonRpcErrors) {
  // Several codes are shared by different failures, and there the message decides. Code 3 gives
  // rpc_revert for "execution reverted", rpc_node_fault for "Insufficient funds" and the generic
  // class for "odd"; -32603 and -32602 split in the same way. A code with no rule, such as 12345,
  // ends as unclassified, so no side is blamed.
  struct Case {
    int64_t code;
    std::string message;
    ErrorClass want;
  } cases[] = {
      {3, "execution reverted: nope", {"rpc_revert", "blockchain"}},
      {3, "Insufficient funds for gas", {"rpc_node_fault", "blockchain"}},
      {3, "odd", {"rpc_server_generic", "unclassified"}},
      {4, "", {"rpc_tx_timeout", "provider"}},
      {5, "", {"rpc_tx_unready", "blockchain"}},
      {-32604, "", {"rpc_unavailable", "provider"}},
      {-32002, "", {"rpc_unavailable", "provider"}},
      {429, "", {"rpc_limit_exceeded", "provider"}},
      {-32603, "bad nonce", {"rpc_node_fault", "blockchain"}},
      {-32603, "Block Not Found", {"rpc_resource_not_found", "blockchain"}},
      {-32603, "boom", {"rpc_internal", "provider"}},
      {-32001, "", {"rpc_resource_not_found", "blockchain"}},
      {-32602, "query returned more than 10000 results", {"rpc_logs_limit", "blockchain"}},
      {-32602, "state pruned", {"rpc_pruned_data", "provider"}},
      {-32602, "bad params", {"rpc_client_bug", "client"}},
      {-32601, "", {"rpc_client_bug", "client"}},
      {-32003, "", {"rpc_tx_rejected", "blockchain"}},
      {-32000, "NONCE TOO LOW", {"rpc_node_fault", "blockchain"}},
      {-32000, "block not found", {"rpc_resource_not_found", "blockchain"}},
      {-32000, "other", {"rpc_server_generic", "unclassified"}},
      {12345, "", {"rpc_server_generic", "unclassified"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRPCError(c.code, c.message), c.want) << c.code << " " << c.message;
}

// A missing body, an empty one and one of blanks all give "unknown", as does a method that is not
// a string. Leading blanks are skipped, and an opening bracket is enough for "batch" even when the
// rest does not parse.
TEST(TransportClassification, MethodLabels) {
  struct Case {
    std::optional<std::string> body;
    std::string method;
  } cases[] = {{std::nullopt, "unknown"},     {"", "unknown"},
               {"  \n ", "unknown"},          {R"({"id":1})", "unknown"},
               {R"({"method":7})", "unknown"}, {R"(  [{"method":"eth_sendRawTransaction"}])", "batch"},
               {"[garbage", "batch"},         {R"({"method":"eth_getLogs"})", "eth_getLogs"}};
  for (const auto& c : cases) EXPECT_EQ(extractRPCMethod(c.body), c.method) << c.body.value_or("<none>");
}

}  // namespace
}  // namespace tw::zksync
