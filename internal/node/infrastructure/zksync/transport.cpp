/*
 * Carries a JSON-RPC request through admission, breaker check, retried sending, classification and
 * metrics, in that order. The free functions turn an error, an HTTP status or a JSON-RPC error
 * into an error type and a fault. The type becomes a metric label and, for transport errors,
 * decides the ErrTransient mark; the fault decides what the breaker is told. RoundTrip may run
 * concurrently: its own counters are atomic, and two scope guards give back the slot and report to
 * the breaker on each exit after they are armed.
 */
#include "internal/node/infrastructure/zksync/transport.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "internal/shared/helpers/retry/retry.hpp"
#include "internal/shared/helpers/rpc/rpc.hpp"
#include "internal/utils/zksync/pollingctx/pollingctx.hpp"

namespace tw::zksync {
namespace {

namespace json = boost::json;
using httpclient::NetError;
using httpclient::NetFailure;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The comparison is case-sensitive. Callers pass text through Lower first, so the phrases must be
// written in lower case or they can't match.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Returns a view into the caller's storage, so that storage must outlive the result. Blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Every typed network error in the tree, depth first.
void CollectNetErrors(const rt::Error& err, std::vector<const NetError*>& out) {
  if (!err) return;
  // The pointers are borrowed from the error tree and hold only while err lives. A node is pushed
  // before its children, so where a rule matches several nodes the outermost on the first branch
  // wins.
  if (const auto* n = dynamic_cast<const NetError*>(err.Value())) out.push_back(n);
  for (const auto& c : err.Unwrap()) CollectNetErrors(c, out);
}

// Reads the "error" member of one response object. A missing or null member means no error. A
// missing code stays 0 and a missing message stays empty, but a code or message of the wrong type
// discards the whole envelope.
std::optional<RPCError> EnvelopeError(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::value* e = v.get_object().if_contains("error");
  if (!e || !e->is_object()) return std::nullopt;
  RPCError out;
  const auto& eo = e->get_object();
  if (const auto* c = eo.if_contains("code")) {
    if (!c->is_number()) return std::nullopt;
    out.code = c->to_number<int64_t>();
  }
  if (const auto* m = eo.if_contains("message")) {
    if (!m->is_string()) return std::nullopt;
    out.message = std::string(m->get_string());
  }
  return out;
}

// Tells whether the caller's own context ended the call. It compares error nodes by identity, so
// only the two standard context errors count; an empty string means the context is live or ended
// with some other error.
std::string ClientAbort(const rt::Context& ctx) {
  rt::Error e = ctx.Err();
  if (!e) return {};
  if (e.Node() == rt::Error(rt::ErrCanceled).Node()) return "client_canceled";
  if (e.Node() == rt::Error(rt::ErrDeadlineExceeded).Node()) return "client_deadline";
  return {};
}

// Reduces a finished call to what the breaker counts. Faults of the client or the chain give
// OutcomeOther, neither success nor failure. For example, HTTP 200 with RPC code -32005 gives
// OutcomeProviderFail, while HTTP 404 gives OutcomeOther. The caller must pass a status whenever
// it passes a response, since it is dereferenced unchecked.
CircuitOutcome OutcomeFromCall(const rt::Error& err, bool abort, const std::string& errFault,
                               const httpclient::Response* resp, const StatusClass* status,
                               const std::vector<RPCError>& rpcErrors) {
  if (err) {
    if (abort) return OutcomeOther;
    return errFault == "provider" ? OutcomeProviderFail : OutcomeOther;
  }
  if (!resp) return OutcomeOther;
  if (status->error.fault == "client") return OutcomeOther;
  if (status->error.fault == "provider") return OutcomeProviderFail;
  if (rpcErrors.empty()) return OutcomeSuccess;
  // Only the first error of a batch answer decides the outcome; later ones are still counted as
  // metrics by RoundTrip.
  auto first = classifyRPCError(rpcErrors.front().code, rpcErrors.front().message);
  return first.fault == "provider" ? OutcomeProviderFail : OutcomeOther;
}

}  // namespace

// Each loop applies one rule to the whole tree before the next rule is tried, so priority belongs
// to the rule and not to a node's depth. A node with errno 104 and an unexpected EOF is
// "conn_reset", because the errno pass comes first. Reordering the passes changes metric labels.
std::string classifyError(const rt::Error& err) {
  std::vector<const NetError*> nets;
  CollectNetErrors(err, nets);
  for (const auto* n : nets) {
    if (n->Failure() == NetFailure::kDNS) return "dns";
  }
  for (const auto* n : nets) {
    // The literals are Linux errno values; other systems number these failures differently.
    switch (n->Errno()) {
      case 23:
      case 24: return "local_resource";
      case 32:
      case 104: return "conn_reset";
      case 101:
      case 113: return "network_other";
      case 111: return "conn_refused";
      default: break;
    }
  }
  for (const auto* n : nets) {
    // The first timed-out node settles the type, even when its operation is none of the three
    // named ones. This pass precedes the TLS one, so a dial that times out with a TLS failure is a
    // "dial_timeout".
    if (!n->Timeout()) continue;
    if (n->Op() == "dial") return "dial_timeout";
    if (n->Op() == "read") return "read_timeout";
    if (n->Op() == "write") return "write_timeout";
    return "server_deadline";
  }
  for (const auto* n : nets) {
    switch (n->Failure()) {
      case NetFailure::kTLS: return "tls";
      default: break;
    }
  }
  for (const auto* n : nets) {
    if (n->Failure() == NetFailure::kHTTP2) return "http2_goaway";
  }
  for (const auto* n : nets) {
    if (n->Failure() == NetFailure::kUnexpectedEOF) return "unexpected_eof";
  }
  for (const auto* n : nets) {
    if (n->Failure() == NetFailure::kEOF) return "eof";
  }
  if (rt::Is(err, rt::ErrDeadlineExceeded)) return "server_deadline";
  // Wording is the last resort, for errors that carry no usable type. Order matters here too: "TLS
  // handshake timeout" gives "tls", not "server_deadline".
  const std::string text = Lower(err.Message());
  if (ContainsAny(text, {"tls", "x509"})) return "tls";
  if (ContainsAny(text, {"connection refused"})) return "conn_refused";
  if (ContainsAny(text, {"connection reset", "broken pipe"})) return "conn_reset";
  if (ContainsAny(text, {"timeout", "deadline exceeded", "timed out"})) return "server_deadline";
  if (ContainsAny(text, {"http2: server sent goaway", "stream error"})) return "http2_goaway";
  // The fallback type is in the transient list, so an error that nothing recognises is still
  // marked as worth retrying.
  return "network_other";
}

// Holds every type classifyError can return except "local_resource". A type added there must be
// added here too, or its failures won't carry ErrTransient.
bool isTransientErrType(std::string_view t) {
  static constexpr std::string_view kTransient[] = {"dns",         "eof",          "tls",          "conn_reset",
                                                    "conn_refused", "dial_timeout", "http2_goaway", "read_timeout",
                                                    "network_other", "write_timeout", "unexpected_eof", "server_deadline"};
  return std::find(std::begin(kTransient), std::end(kTransient), t) != std::end(kTransient);
}

// A shortage on this host must not open the breaker, so "local_resource" is the client's fault.
// Other transport failures are charged to the provider.
std::string faultForTransportError(std::string_view errorType) {
  return errorType == "local_resource" ? "client" : "provider";
}

// The tests for 429 and 408 must precede the general 4xx one, which would blame the client. 408
// shares the "rate_limit" type but keeps the class "4xx". Anything from 500 up, even 600, is
// "5xx", and a value below 200 gives "none" without an error.
StatusClass classifyHTTPStatus(int s) {
  if (s >= 200 && s <= 299) return {"2xx", {}};
  if (s >= 300 && s <= 399) return {"3xx", {}};
  if (s == 429) return {"429", {"rate_limit", "provider"}};
  if (s == 408) return {"4xx", {"rate_limit", "provider"}};
  if (s >= 500) return {"5xx", {"http_5xx", "provider"}};
  if (s >= 400 && s <= 499) return {"4xx", {"http_4xx", "client"}};
  return {"none", {}};
}

// The code picks the case and the wording then refines it, first match first. With -32603, "nonce
// too low" gives a blockchain fault, which the breaker ignores, while other wording mostly gives
// "rpc_internal" and counts against the provider. With code 3, "execution reverted: bad nonce" is
// a revert, because that phrase is tested before "nonce".
ErrorClass classifyRPCError(int64_t code, std::string_view message) {
  const std::string m = Lower(message);
  switch (code) {
    case 3:
      if (ContainsAny(m, {"execution reverted"})) return {"rpc_revert", "blockchain"};
      if (ContainsAny(m, {"nonce", "insufficient funds", "not enough balance", "exceeds block gas limit", "max fee per gas",
                          "max priority fee", "intrinsic gas too low", "insertion of another transaction",
                          "failed to validate the transaction", "failed paymaster", "failed to include transaction",
                          "invalid sender", "block.timestamp"})) {
        return {"rpc_node_fault", "blockchain"};
      }
      return {"rpc_server_generic", "unclassified"};
    case 4: return {"rpc_tx_timeout", "provider"};
    case 5: return {"rpc_tx_unready", "blockchain"};
    case 6:
    case -32604:
    case -32002: return {"rpc_unavailable", "provider"};
    case 429:
    case -32005: return {"rpc_limit_exceeded", "provider"};
    case -32603:
      if (ContainsAny(m, {"nonce"})) return {"rpc_node_fault", "blockchain"};
      if (ContainsAny(m, {"not found"})) return {"rpc_resource_not_found", "blockchain"};
      return {"rpc_internal", "provider"};
    case -32001: return {"rpc_resource_not_found", "blockchain"};
    case -32602:
      if (ContainsAny(m, {"query returned more than"})) return {"rpc_logs_limit", "blockchain"};
      if (ContainsAny(m, {"not found"})) return {"rpc_resource_not_found", "blockchain"};
      if (ContainsAny(m, {"pruned"})) return {"rpc_pruned_data", "provider"};
      return {"rpc_client_bug", "client"};
    case -32700:
    case -32601:
    case -32600:
    case -32006:
    case -32004: return {"rpc_client_bug", "client"};
    case -32003: return {"rpc_tx_rejected", "blockchain"};
    case -32000:
      if (ContainsAny(m, {"execution reverted"})) return {"rpc_revert", "blockchain"};
      if (ContainsAny(m, {"nonce too low", "already known", "replacement transaction underpriced", "insufficient funds",
                          "max fee per gas less than block base fee"})) {
        return {"rpc_node_fault", "blockchain"};
      }
      // The phrases are narrower here than under -32602, where a bare "not found" is enough.
      // "header not found" therefore ends as "unclassified", which makes RoundTrip log it.
      if (ContainsAny(m, {"filter not found", "block not found"})) return {"rpc_resource_not_found", "blockchain"};
      return {"rpc_server_generic", "unclassified"};
    default: return {"rpc_server_generic", "unclassified"};
  }
}

std::vector<RPCError> extractRPCResponseErrors(const httpclient::Response* resp) {
  if (!resp || resp->body.empty()) return {};
  // The limit is 1 << 20, or 1048576 bytes. A longer body is cut there and will normally fail to
  // parse, giving an empty list, so the outcome then rests on the HTTP status alone.
  std::string_view read(resp->body.data(), std::min(resp->body.size(), maxRPCResponseBodyRead));
  read = Trim(read);
  if (read.empty()) return {};
  boost::system::error_code ec;
  json::value v = json::parse(read, ec);
  if (ec) return {};
  std::vector<RPCError> out;
  // A batch answer is an array; items without an error are skipped, so positions in the result
  // don't match positions in the batch.
  if (read.front() == '[') {
    if (!v.is_array()) return {};
    for (const auto& item : v.get_array()) {
      if (auto e = EnvelopeError(item)) out.push_back(*e);
    }
    return out;
  }
  if (auto e = EnvelopeError(v)) out.push_back(*e);
  return out;
}

// The result serves as metric label and as the key given to the breaker, so a failure to read the
// body yields "unknown" and doesn't stop the request.
std::string extractRPCMethod(const std::optional<std::string>& body) {
  if (!body || body->empty()) return "unknown";
  std::string_view b = Trim(*body);
  if (b.empty()) return "unknown";
  // Decided by the first character alone, without parsing, so a malformed array is also labelled
  // "batch".
  if (b.front() == '[') return "batch";
  boost::system::error_code ec;
  json::value v = json::parse(b, ec);
  if (ec || !v.is_object()) return "unknown";
  const json::value* m = v.get_object().if_contains("method");
  if (!m || !m->is_string() || m->get_string().empty()) return "unknown";
  return std::string(m->get_string());
}

// Decides which failures are retried, and casts wider than the time-out types of classifyError:
// "TLS handshake timeout" is labelled "tls" there and is still retried here.
bool IsRollupTimeoutError(const rt::Error& err) {
  if (!err) return false;
  if (rt::Is(err, rt::ErrDeadlineExceeded)) return true;
  std::vector<const NetError*> nets;
  CollectNetErrors(err, nets);
  for (const auto* n : nets) {
    if (n->Timeout()) return true;
  }
  return ContainsAny(Lower(err.Message()), {"timeout", "deadline exceeded", "timed out"});
}

// Metrics and breaker may be null, which switches those parts off, and a null clock becomes the
// system clock. The upstream must be present, as RoundTrip calls it unchecked.
Transport::Transport(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
                     std::shared_ptr<TransportMetrics> metrics, std::string provider, std::shared_ptr<CircuitBreaker> breaker,
                     std::shared_ptr<const rt::Clock> clock, TransportLimits limits)
    : upstream_(std::move(upstream)),
      logger_(logging::NewLoggerToCtxLogger(std::move(logger))),
      metrics_(std::move(metrics)),
      provider_(std::move(provider)),
      breaker_(std::move(breaker)),
      clock_(clock ? std::move(clock) : rt::RealClockPtr()),
      limits_(limits) {
  // At least one attempt has to be made. The count is later cast to unsigned, where -1 would turn
  // into a huge number of attempts.
  if (limits_.attempts < 1) limits_.attempts = 1;
}

// Labels come by value so the provider can be added without touching the caller's map. The three
// helpers below work the same way.
void Transport::Count(const std::string& name, Labels labels) const {
  if (!metrics_) return;
  labels["provider"] = provider_;
  metrics_->IncrementCounter(name, labels);
}
void Transport::CountBy(const std::string& name, double v, Labels labels) const {
  if (!metrics_) return;
  labels["provider"] = provider_;
  metrics_->IncrementCounterBy(name, v, labels);
}
void Transport::Gauge(const std::string& name, double v, Labels labels) const {
  if (!metrics_) return;
  labels["provider"] = provider_;
  metrics_->SetGauge(name, v, labels);
}
void Transport::Observe(const std::string& name, double v, Labels labels) const {
  if (!metrics_) return;
  labels["provider"] = provider_;
  metrics_->ObserveHistogram(name, v, labels);
}

void Transport::RecordTransition(const std::optional<CircuitTransition>& t) const {
  if (!t) return;
  Count("tarnwell_rollup_rpc_circuit_transitions_total", {{"from", t->from}, {"to", t->to}, {"reason", t->reason}});
}

// However many attempts are made, the breaker sees one outcome per call, taken from the final
// result.
rt::Result<httpclient::Response> Transport::RoundTrip(const httpclient::Request& req) {
  // 1. Method and size.
  const std::string method = extractRPCMethod(req.body);
  const size_t size = req.body ? req.body->size() : 0;

  // The in-flight cap comes first: a refused request neither probes nor feeds the breaker.
  struct Admission {
    // Stays null when there is no cap, so the destructor gives back only a slot that was taken.
    // Being declared before Closing, this guard is destroyed after it, and the slot frees up once
    // the breaker has been told.
    std::atomic<int64_t>* held = nullptr;
    ~Admission() {
      if (held) held->fetch_sub(1);
    }
  } admission;
  if (limits_.maxInFlight > 0) {
    // fetch_add returns the count before the addition. With a cap of 2, the first two requests see
    // 0 and 1 and pass; a third sees 2, undoes its addition and is refused. Adding first and
    // checking after keeps two threads from taking the last slot together.
    if (admitted_.fetch_add(1) >= limits_.maxInFlight) {
      admitted_.fetch_sub(1);
      Count("tarnwell_rollup_rpc_client_aborts_total", {{"method", method}, {"reason", "in_flight_cap"}});
      return rt::Error{ErrTransportBusy};
    }
    admission.held = &admitted_;
  }
  const httpclient::Request* sent = &req;
  std::optional<httpclient::Request> capped;
  // The request is copied only when its limit must be tightened. With a cap of 1000, a request
  // limit of 0 or 4000 becomes 1000, while 500 stays and the original is sent.
  if (limits_.maxResponseBytes > 0 && (req.maxResponseBody == 0 || req.maxResponseBody > limits_.maxResponseBytes)) {
    capped = req;
    capped->maxResponseBody = limits_.maxResponseBytes;
    // An answer over the transport's cap has to fail the request, not come back shortened as if
    // complete.
    capped->cutResponseBody = false;
    sent = &*capped;
  }

  // 2. Breaker pre-check.
  if (breaker_) {
    // Runs before the Closing guard exists, so a blocked request is not reported through Observe
    // and doesn't touch the in-flight gauge.
    auto check = breaker_->PreCheck(method);
    if (check.transition) {
      RecordTransition(check.transition);
      Gauge("tarnwell_rollup_rpc_circuit_state", breaker_->StateGauge());
    }
    if (check.blocked) {
      Count("tarnwell_rollup_rpc_circuit_blocks_total", {{"method", method}});
      // The joined ErrTransient tells callers the refusal is worth retrying later, with
      // ErrCircuitOpen naming the cause.
      return rt::Join(rpc::ErrTransient, ErrCircuitOpen);
    }
  }

  // 3. In flight; the closing steps run on every way out.
  Gauge("tarnwell_rollup_rpc_inflight_requests", static_cast<double>(++inflight_));
  // Closing refers to this variable and reads it on exit, so the value must be assigned before any
  // return. If an exception leaves early, the neutral OutcomeOther is reported.
  CircuitOutcome outcome = OutcomeOther;
  struct Closing {
    Transport* t;
    const std::string& method;
    CircuitOutcome& outcome;
    ~Closing() {
      if (t->breaker_) {
        t->RecordTransition(t->breaker_->Observe(method, outcome));
        t->Gauge("tarnwell_rollup_rpc_circuit_state", t->breaker_->StateGauge());
      }
      t->Gauge("tarnwell_rollup_rpc_inflight_requests", static_cast<double>(--t->inflight_));
    }
  } closing{this, method, outcome};

  // 4. Request bytes.
  if (size > 0) CountBy("tarnwell_rollup_rpc_request_bytes_total", static_cast<double>(size), {{"method", method}});

  // 5. Attempts, retrying time-outs.
  int retries = 0;
  int attempts = 0;
  const std::string endpoint = httpclient::RedactURL(req.url);
  // The attempt number counts from zero, hence the + 1 in the log line. Only time-outs reach this
  // hook, as RetryIf admits nothing else.
  auto onTimeout = [&](unsigned attempt, const rt::Error& err) {
    ++retries;
    logger_->Warn(req.ctx, "retrying RPC request due to timeout", "url", endpoint, "attempt", attempt + 1, "max_attempts",
                  limits_.attempts, "error", err);
  };
  rt::Context retryCtx = retry::WithRetryOptions(
      req.ctx, {retry::Attempts(static_cast<unsigned>(limits_.attempts)), retry::Delay(RetryBaseDelay), retry::DelayType(retry::BackOffDelay),
                retry::MaxDelay(RetryMaxDelay), retry::OnRetry(onTimeout), retry::RetryIf(IsRollupTimeoutError),
                retry::WithClock(clock_)});
  std::optional<httpclient::Response> resp;
  rt::Error lastAttemptErr;
  const auto started = clock_->Now();
  rt::Error err = retry::Do(retryCtx, [&]() -> rt::Error {
    ++attempts;
    // The attempt runs under the context held in the request; retryCtx only carries the options
    // for the loop.
    auto r = upstream_->RoundTrip(*sent);
    if (!r) {
      // Kept apart from what retry::Do returns, so the check after the loop judges the attempt's
      // own error.
      lastAttemptErr = r.error();
      return r.error();
    }
    resp = std::move(*r);
    return {};
  });
  // The hook also covers a time-out on the last attempt, which the retry routine does not
  // hand to it.
  if (err && retries < attempts && IsRollupTimeoutError(lastAttemptErr) && !req.ctx.Done()) {
    onTimeout(static_cast<unsigned>(attempts - 1), lastAttemptErr);
  }
  // From here on exactly one of err and resp is set; the steps below dereference resp on the
  // strength of that.
  if (err) resp.reset();

  // 6. Duration and retries.
  Observe("tarnwell_rollup_rpc_request_duration_seconds",
          std::chrono::duration<double>(clock_->Now() - started).count(), {{"method", method}});
  if (retries > 0) CountBy("tarnwell_rollup_rpc_retries_total", retries, {{"method", method}});

  // Looked up only on failure, so a context that ends just after a good answer doesn't turn it
  // into an abort.
  const std::string abort = err ? ClientAbort(req.ctx) : std::string();
  std::string errType;
  std::string errFault;
  // An aborted call gets no type or fault, which keeps a caller's cancellation from being charged
  // to the provider.
  if (err && abort.empty()) {
    errType = classifyError(err);
    errFault = faultForTransportError(errType);
  }
  std::optional<StatusClass> status;
  std::vector<RPCError> rpcErrors;
  if (resp) {
    status = classifyHTTPStatus(resp->statusCode);
    rpcErrors = extractRPCResponseErrors(&*resp);
  }
  outcome = OutcomeFromCall(err, !abort.empty(), errFault, resp ? &*resp : nullptr, status ? &*status : nullptr, rpcErrors);

  // 7. Receipt polls.
  if (pollingctx::IsPollingReceipt(req.ctx)) {
    // Receipt polls have their own counter and return before the request, error and response-size
    // counters. Their outcome rests on the HTTP status, so a JSON-RPC error under HTTP 200 counts
    // as "success".
    std::string pollOutcome;
    if (err) {
      pollOutcome = abort == "client_canceled" ? "canceled" : abort == "client_deadline" ? "timeout" : "error";
    } else {
      pollOutcome = status->error.errorType.empty() ? "success" : "error";
    }
    Count("tarnwell_rollup_rpc_poll_probes_total", {{"method", method}, {"outcome", pollOutcome}});
    if (err) {
      // Classified afresh because errType is empty for an aborted call. An aborted poll can
      // therefore carry ErrTransient, while an aborted ordinary call returns its error unmarked.
      if (isTransientErrType(classifyError(err))) return rt::Join(err, rpc::ErrTransient);
      return err;
    }
    return std::move(*resp);
  }

  // 8. Transport error.
  if (err) {
    if (!abort.empty()) {
      // Aborts are counted here only and appear in neither the request nor the error totals.
      Count("tarnwell_rollup_rpc_client_aborts_total", {{"method", method}, {"reason", abort}});
      return err;
    }
    Count("tarnwell_rollup_rpc_errors_total", {{"method", method}, {"error_type", errType}, {"fault", errFault}});
    Count("tarnwell_rollup_rpc_requests_total", {{"status", "error"}, {"status_class", "none"}, {"method", method}});
    if (isTransientErrType(errType)) return rt::Join(err, rpc::ErrTransient);
    return err;
  }

  // 9. Response size.
  if (resp->contentLength > 0) {
    CountBy("tarnwell_rollup_rpc_response_bytes_total", static_cast<double>(resp->contentLength), {{"method", method}});
  }
  // 10. Status.
  Count("tarnwell_rollup_rpc_requests_total", {{"status", "success"}, {"method", method}, {"status_class", status->statusClass}});
  // The "success" label above means that an answer arrived, even an HTTP 500; the failure shows in
  // status_class and in this counter.
  if (!status->error.errorType.empty()) {
    Count("tarnwell_rollup_rpc_errors_total",
          {{"method", method}, {"error_type", status->error.errorType}, {"fault", status->error.fault}});
  }
  // 11. JSON-RPC errors.
  for (const auto& e : rpcErrors) {
    // Every error of a batch is counted. An HTTP 500 whose body also holds one JSON-RPC error adds
    // two to the error counter.
    auto c = classifyRPCError(e.code, e.message);
    Count("tarnwell_rollup_rpc_errors_total", {{"method", method}, {"error_type", c.errorType}, {"fault", c.fault}});
    if (c.fault == "unclassified") {
      logger_->Warn(req.ctx, "unclassified RPC error", "code", e.code, "message", e.message, "method", method);
    }
  }
  // 12.
  return std::move(*resp);
}

// The breaker and the retry waits share one clock, so a test that supplies its own controls both.
std::shared_ptr<Transport> NewTransport(logging::LoggerPtr logger, std::shared_ptr<TransportMetrics> metrics,
                                        std::string provider, const TransportSettings& settings) {
  return NewTransportWithBreaker(std::move(logger), httpclient::NewPooledTransport(settings.pool), std::move(metrics),
                                 std::move(provider),
                                 newCircuitBreakerWithClock(settings.clock ? settings.clock : rt::RealClockPtr()),
                                 settings.clock, settings.limits);
}

// Leaves the limits at their defaults: five attempts and no caps.
std::shared_ptr<Transport> NewTransportWithUpstream(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
                                                    std::shared_ptr<TransportMetrics> metrics, std::string provider,
                                                    std::shared_ptr<const rt::Clock> clock) {
  auto breaker = clock ? newCircuitBreakerWithClock(clock) : NewCircuitBreaker();
  return NewTransportWithBreaker(std::move(logger), std::move(upstream), std::move(metrics), std::move(provider),
                                 std::move(breaker), std::move(clock));
}

// The other two factories end here. A null breaker disables the checks, and passing one breaker to
// several transports makes them share its state.
std::shared_ptr<Transport> NewTransportWithBreaker(logging::LoggerPtr logger, std::shared_ptr<httpclient::RoundTripper> upstream,
                                                   std::shared_ptr<TransportMetrics> metrics, std::string provider,
                                                   std::shared_ptr<CircuitBreaker> breaker,
                                                   std::shared_ptr<const rt::Clock> clock, TransportLimits limits) {
  return std::make_shared<Transport>(std::move(logger), std::move(upstream), std::move(metrics), std::move(provider),
                                     std::move(breaker), std::move(clock), limits);
}

}  // namespace tw::zksync
