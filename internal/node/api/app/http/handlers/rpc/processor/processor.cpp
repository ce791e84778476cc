/*
 * Answers lists of JSON-RPC calls, sending some to an upstream node as one batch and running the
 * others on the handler objects of this node. Sort first refuses calls by method filter and rate
 * limit and splits the rest into relayed and local. Refusals, relayed answers and local answers
 * are appended to one vector in that order, so for a local, a disabled and a relayed call the
 * answers come back as second, third, first, and clients match them by id. Process does this on
 * the calling thread; ProcessAsync does it with callbacks. The split lists point into the request
 * vector, which must therefore outlive them unchanged. If the relayed batch fails as a whole, the
 * caller gets that error and no answers.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/processor.hpp"

#include <algorithm>

#include "internal/node/api/app/http/handlers/rpc/processor/errortext.hpp"
#include "internal/shared/errors.hpp"

namespace tw::processor {
namespace {

// For both keys the presence of a value is what counts: the readers compare the pointer with null
// and do not look at the bool, so storing false would still switch the mark on.
const rt::ContextKey<bool> kRateLimitChargedKey{"rateLimitCharged"};
const rt::ContextKey<bool> kWaitsDoneKey{"waitsDone"};

// Parameters, results and error texts can be large; log lines carry their beginning only.
constexpr size_t kLoggedParamsBytes = 512;
constexpr size_t kLoggedRequestsBytes = 4096;

// The parameters as a JSON list, cut as rpc::Cut cuts; only the part that is shown is copied.
std::string ParamsText(const Params& params) {
  // The length the full text would have: two brackets, the elements, and a comma before each but
  // the first. Elements of 3 and 4 bytes give 2 + 3 + 4 + 1 = 10. Cut gets it because the text
  // built here may be only a beginning.
  size_t whole = 2;
  for (size_t i = 0; i < params.size(); ++i) whole += params[i].size() + (i ? 1 : 0);
  std::string out = "[";
  for (size_t i = 0; i < params.size() && out.size() <= kLoggedParamsBytes; ++i) {
    if (i) out += ',';
    // Copies up to one byte past the limit, so that Cut can tell a text that is too long from one
    // that just fits. With "[" alone in the text, up to 512 bytes are added, making 513. A comma
    // may already have brought it to 513, and then the count is 0.
    out.append(params[i], 0, kLoggedParamsBytes + 1 - std::min(out.size(), kLoggedParamsBytes + 1));
  }
  // A text over the limit is cut anyway; at or below it, each element has been copied whole and
  // the list can be closed.
  if (out.size() <= kLoggedParamsBytes) out += ']';
  return rpc::Cut(out, kLoggedParamsBytes, whole);
}

std::string LoggedError(const rt::Error& err) { return rpc::Cut(err.Message(), kLoggedParamsBytes); }

// Writes each call as method#id, with "-" for a call without an id, such as [tarn_call#1
// tarn_syncing#-]. The size is checked after each entry, so the text overshoots the limit by one
// entry at most before it is trimmed.
std::string RequestsText(const std::vector<const rpc::Request*>& requests) {
  std::string out = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i) out += ' ';
    out += rpc::Cut(requests[i]->Method);
    out += '#';
    out += requests[i]->ID ? rpc::Cut(*requests[i]->ID) : std::string("-");
    if (out.size() > kLoggedRequestsBytes) {
      out.resize(kLoggedRequestsBytes);
      return out + "...";
    }
  }
  return out + "]";
}

// A notification's answer is dropped here: nothing goes back for it, whatever the outcome.
void Answer(std::vector<rpc::Response>& out, const rpc::Request& req, rpc::Response r) {
  if (!rpc::IsNotification(req)) out.push_back(std::move(r));
}

rpc::Response Refusal(const rpc::Request& req, rpc::ErrorCode code, std::string message) {
  return rpc::ErrorResponse(req.ID, code, std::move(message));
}

// The upstream's error object as it came, else an internal error with what a client may see of it.
rpc::NodeError UpstreamError(const rt::Error& err) {
  if (const auto* e = ethrpc::AsJsonRpcError(err)) return rpc::NodeError(e->Code(), e->ErrorMessage(), e->Data());
  return rpc::NodeError(rpc::kInternalError, "Internal error: " + ClientErrorText(err));
}

}  // namespace

// Runs fn once, after d or as soon as ctx ends, whichever comes first. The callback therefore
// can't take its call as proof that the time has passed.
void RunAfter(const rt::Context& ctx, rt::Duration d, std::function<void()> fn) {
  struct Held {
    rt::Context timer;
    rt::CancelFunc cancel;
    rt::Registration fired;
    std::function<void()> fn;
  };
  auto held = std::make_shared<Held>();
  auto [timer, cancel] = rt::WithTimeout(ctx, d);
  held->timer = timer;
  held->cancel = cancel;
  held->fn = std::move(fn);
  // Registered last: on a context already ended it runs here, at once. Until it runs, the
  // timer's context keeps the callback, and so the record.
  held->fired = timer.OnDone([held] {
    // The function is moved out before anything else runs, so the record no longer holds it: a
    // second entry would find nothing to call, and its captures are freed when this callback
    // returns.
    auto run = std::exchange(held->fn, nullptr);
    held->cancel();
    if (run) run();
  });
}

// For a caller that has already charged the limiter for these calls: Sort then skips the rate
// check but still applies the method filter.
rt::Context WithRateLimitCharged(const rt::Context& ctx) { return rt::WithValue(ctx, kRateLimitChargedKey, true); }
rt::Context WithWaitsDone(const rt::Context& ctx) { return rt::WithValue(ctx, kWaitsDoneKey, true); }
bool WaitsDone(const rt::Context& ctx) { return ctx.Value(kWaitsDoneKey) != nullptr; }

// Translates errors that carry no client message of their own. The first two cases name the
// method, cut to a bounded length; anything else becomes a bare "Internal error", so the caller
// has to log the real text, as ProcessLocal does before calling this.
rpc::NodeError ToRPCNodeError(const rpc::Request& req, const rt::Error& err) {
  if (const auto* nf = rt::As<rpc::MethodNotFoundError>(err)) {
    return rpc::NodeError(rpc::kMethodNotFound, "method not found: " + rpc::Cut(nf->MethodName));
  }
  if (rt::Is(err, shared::ErrNotImplemented)) {
    return rpc::NodeError(rpc::kMethodNotSupported, "method not implemented: " + rpc::Cut(req.Method));
  }
  return rpc::NodeError(rpc::kInternalError, "Internal error");
}

// The three handler and client pointers may be null: ProcessRequest then reports the methods as
// not found, and ProcessRelayed returns an error. The asynchronous relay is not set here; as long
// as it is empty, ProcessAsync relays through the blocking client.
Provider::Provider(logging::CtxLoggerPtr logger, config::EndpointGroups groups, config::EndpointMethods methods,
                   const std::vector<std::string>& whitelist, std::shared_ptr<TarnwellHandler> tarnwell,
                   std::shared_ptr<DebugHandler> debug, std::shared_ptr<RPCClient> rpcClient, RateLimiterSettings limits)
    : logger_(std::move(logger)),
      tarnwellHandler_(std::move(tarnwell)),
      debugHandler_(std::move(debug)),
      rpcClient_(std::move(rpcClient)),
      methodFilterer_(std::make_shared<const processor::MethodFilterer>(groups, methods)),
      rateLimiter_(NewRateLimiter(groups, methods, whitelist, std::move(limits))) {}

rt::Result<rpc::RawMessage> Provider::ProcessRequest(const rt::Context& ctx, const rpc::Request& req) {
  using TarnOp = rt::Result<rpc::RawMessage> (TarnwellHandler::*)(const rt::Context&, const Params&);
  using DebugOp = rt::Result<rpc::RawMessage> (DebugHandler::*)(const rt::Context&, const Params&);
  // The tables are static, so they are built once, on the first call, and shared by later ones. A
  // method added to a handler is reachable only after it gets an entry here.
  static const std::map<std::string, TarnOp, std::less<>> tarnOps = {
      {"tarn_call", &TarnwellHandler::HandleTarnCall},
      {"tarn_getContractSchema", &TarnwellHandler::HandleGetContractSchema},
      {"tarn_getTransactionStatus", &TarnwellHandler::HandleGetTransactionStatus},
      {"tarn_getTransactionReceipt", &TarnwellHandler::HandleTarnGetTransactionReceipt},
      {"tarn_getContractState", &TarnwellHandler::HandleTarnGetContractState},
      {"tarn_getContractCode", &TarnwellHandler::HandleTarnGetContractCode},
      {"tarn_syncing", &TarnwellHandler::HandleTarnSyncing},
  };
  static const std::map<std::string, DebugOp, std::less<>> debugOps = {
      {"tarn_dbg_ping", &DebugHandler::HandleTarnDbgPing},
      {"tarn_dbg_load_test", &DebugHandler::HandleTarnDbgLoadTest},
      {"tarn_dbg_trie", &DebugHandler::HandleTarnDbgTrie},
      {"tarn_dbg_traceTransaction", &DebugHandler::HandleTarnDbgTraceTransaction},
  };
  if (auto it = tarnOps.find(req.Method); it != tarnOps.end()) {
    if (!tarnwellHandler_) return rt::MakeError<rpc::MethodNotFoundError>(req.Method);
    return (tarnwellHandler_.get()->*(it->second))(ctx, req.Params);
  }
  if (auto it = debugOps.find(req.Method); it != debugOps.end()) {
    if (!debugHandler_) return rt::MakeError<rpc::MethodNotFoundError>(req.Method);
    return (debugHandler_.get()->*(it->second))(ctx, req.Params);
  }
  // Known names without an implementation get an error of their own, which reaches the client as
  // "method not implemented" instead of "method not found" and is logged as a warning.
  if (req.Method == "tarn_estimateGas" || req.Method == "tarn_protocolVersion") return rt::Error(shared::ErrNotImplemented);
  return rt::MakeError<rpc::MethodNotFoundError>(req.Method);
}

// Keeps the order of the list, because RelayAnswers pairs answers with calls by position. The
// client's ids are not put into the elements; they are restored when the answers come back.
std::vector<ethrpc::BatchElem> Provider::RelayBatch(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed) {
  // The texts are built only for a logger that writes them.
  if (logger_->IsLevelEnabled(logging::LogLevel::kInfo)) logger_->Info(ctx, "Proxied", "requests", RequestsText(relayed));
  std::vector<ethrpc::BatchElem> batch;
  batch.reserve(relayed.size());
  for (const rpc::Request* req : relayed) {
    ethrpc::BatchElem e;
    e.method = req->Method;
    e.params = req->Params;
    batch.push_back(std::move(e));
  }
  return batch;
}

// Two levels of failure meet here. err stands for the batch as a whole and is handed back with
// nothing added to out; an error inside one element becomes the answer to that call alone, and the
// others go on.
rt::Error Provider::RelayAnswers(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed, rt::Error err,
                                 std::vector<ethrpc::BatchElem>& batch, std::vector<rpc::Response>& out) {
  const bool debug = logger_->IsLevelEnabled(logging::LogLevel::kDebug);
  if (err) {
    if (debug) logger_->Debug(ctx, "Error received from proxied batch call", "requests", RequestsText(relayed), "error", LoggedError(err));
    return err;
  }
  if (debug) logger_->Debug(ctx, "Proxied batch call results", "results", batch.size());
  // Element i answers call i. Both sizes bound the loop, so a batch that came back shorter leaves
  // its last calls unanswered instead of reading past the end.
  for (size_t i = 0; i < batch.size() && i < relayed.size(); ++i) {
    const rpc::Request& req = *relayed[i];
    rpc::Response r;
    r.JSONRPC = req.JSONRPC;
    r.ID = req.ID;
    if (batch[i].error) {
      r.Error = UpstreamError(batch[i].error);
    } else if (!batch[i].result.empty()) {
      r.Result = std::move(batch[i].result);
    }
    if (debug) {
      logger_->Debug(ctx, "Proxied batch call result", "result",
                     r.Error ? rpc::Cut(r.Error->Message(), kLoggedParamsBytes) : std::string("ok"));
    }
    Answer(out, req, std::move(r));
  }
  return {};
}

// The blocking form of the relay: it holds the calling thread until the upstream has answered the
// whole batch.
rt::Error Provider::ProcessRelayed(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed,
                                   std::vector<rpc::Response>& out) {
  std::vector<ethrpc::BatchElem> batch = RelayBatch(ctx, relayed);
  if (!rpcClient_) return rt::New("no upstream client");
  rt::Error err = rpcClient_->BatchCallContext(ctx, batch);
  return RelayAnswers(ctx, relayed, std::move(err), batch, out);
}

// The order of the checks matters: a disabled method is refused before the limiter is asked, so it
// can't count against the client's rate. Calls without a known client address, or under a charged
// context, are not limited. The two lists receive pointers to elements of requests, so that vector
// must not be moved from, resized or destroyed while they are in use.
void Provider::Sort(const rt::Context& ctx, const std::vector<rpc::Request>& requests, std::vector<rpc::Response>& out,
                    std::vector<const rpc::Request*>& relayed, std::vector<const rpc::Request*>& local,
                    rt::Duration* refill) {
  if (refill) *refill = rt::Duration{0};
  std::string clientIP = rpc::ClientIPFromContext(ctx).value_or("");
  const bool charged = ctx.Value(kRateLimitChargedKey) != nullptr;
  for (const auto& req : requests) {
    if (!methodFilterer_->IsEnabled(req.Method)) {
      logger_->Debug(ctx, "Method disabled by configuration", "method", rpc::Cut(req.Method));
      Answer(out, req, Refusal(req, rpc::kMethodNotSupported, "method not supported: " + rpc::Cut(req.Method)));
    } else if (!clientIP.empty() && !charged && !rateLimiter_->Allow(clientIP, req.Method)) {
      logger_->Debug(ctx, "Rate limit exceeded", "method", rpc::Cut(req.Method), "clientIP", clientIP);
      Answer(out, req, Refusal(req, rpc::kRateLimitExceeded, "rate limit exceeded for method: " + rpc::Cut(req.Method)));
      // Keeps the longest wait among the calls refused for their rate. Waits of 2 and 5 seconds
      // give 5, and a list refused by the filter alone stays at zero.
      if (refill) *refill = std::max(*refill, rateLimiter_->TokenTime(req.Method));
    } else if (IsRelayed(req.Method)) {
      relayed.push_back(&req);
    } else {
      local.push_back(&req);
    }
  }
}

// Runs the calls one after another on this thread. A failed call gets its own error answer and the
// next one still runs.
void Provider::ProcessLocal(const rt::Context& ctx, const std::vector<const rpc::Request*>& local,
                            std::vector<rpc::Response>& out) {
  for (const rpc::Request* req : local) {
    const std::string method = rpc::Cut(req->Method);
    const std::string params = ParamsText(req->Params);
    logger_->Info(ctx, "RPC request received", "method", method, "params", params);
    auto result = ProcessRequest(ctx, *req);
    rpc::Response r;
    r.ID = req->ID;
    if (result) {
      r.JSONRPC = req->JSONRPC;
      // An empty text is not valid JSON, so a handler that returns nothing is answered with null.
      r.Result = result->empty() ? std::string("null") : std::move(*result);
    } else if (const auto* ne = rt::As<rpc::NodeError>(result.error())) {
      // A NodeError was made for the client, so its code and message go out unchanged; other
      // errors are logged first and then translated.
      r.JSONRPC = req->JSONRPC;
      r.Error = *ne;
    } else {
      const std::string error = LoggedError(result.error());
      logger_->Info(ctx, "RPC request failed", "method", method, "params", params, "error", error);
      // A method the node does not serve, or names without implementing it, is the client's
      // mistake, not a failure of the node: only the node's own failures are errors.
      const logging::LogLevel level = rt::As<rpc::MethodNotFoundError>(result.error()) ? logging::LogLevel::kDebug
                                      : rt::Is(result.error(), shared::ErrNotImplemented) ? logging::LogLevel::kWarn
                                                                                          : logging::LogLevel::kError;
      logger_->Log(ctx, level, "Error received from handler function", "method", method, "error", error);
      r.Error = ToRPCNodeError(*req, result.error());
      Answer(out, *req, std::move(r));
      continue;
    }
    logger_->Info(ctx, "RPC request completed", "method", method, "params", params, "result",
                  r.Error ? std::string("null") : rpc::Cut(r.Result, kLoggedParamsBytes), "error",
                  r.Error ? rpc::Cut(r.Error->Message(), kLoggedParamsBytes) : std::string());
    Answer(out, *req, std::move(r));
  }
}

rt::Result<std::vector<rpc::Response>> Provider::Process(const rt::Context& parent, const std::vector<rpc::Request>& requests) {
  auto [ctx, cancel] = rt::WithTimeout(parent, kProcessTimeout);
  // Ends the context on each way out, including the early return hidden in the macro below.
  struct Release {
    rt::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  std::vector<rpc::Response> out;
  std::vector<const rpc::Request*> relayed;
  std::vector<const rpc::Request*> local;
  Sort(ctx, requests, out, relayed, local);
  // An error here discards the refusals already collected as well, and the local calls are not
  // run.
  if (!relayed.empty()) TW_RETURN_IF_ERROR(ProcessRelayed(ctx, relayed, out));
  ProcessLocal(ctx, local, out);
  return out;
}

// Takes one of three routes: a list refused whole is answered without a task, a purely relayed
// list goes to the asynchronous relay, and everything else runs as a blocking list, perhaps after
// waits and a relay step. done may be called before this function returns, so the caller must not
// hold a lock that done needs.
void Provider::ProcessAsync(const rt::Context& parent, std::vector<rpc::Request> requests, ProcessDone done,
                            RunBlocking runBlocking) {
  struct Work {
    std::vector<rpc::Request> requests;
    std::vector<rpc::Response> out;
    std::vector<const rpc::Request*> relayed;
    std::vector<const rpc::Request*> local;
  };
  auto work = std::make_shared<Work>();
  // Moved in before Sort runs, because the lists will point at elements of this vector. Each later
  // callback holds the record, which keeps those pointers valid.
  work->requests = std::move(requests);
  rt::Duration refill{0};
  Sort(parent, work->requests, work->out, work->relayed, work->local, &refill);
  // Refused whole (switched off, over the client's rate): answered without a handler task, as
  // a flood of refused calls must not take one each, nor queue ahead of other clients' calls.
  if (work->relayed.empty() && work->local.empty()) {
    // With a runner, calls over the rate are answered only after the longest refill time, or
    // earlier if the parent context ends. Without one, or when only the filter refused, the answer
    // goes out at once.
    if (!runBlocking || refill <= rt::Duration{0}) return done(std::move(work->out));
    return RunAfter(parent, refill, [work, done = std::move(done)] { done(std::move(work->out)); });
  }
  if (work->relayed.empty() || !work->local.empty() || !asyncRelay_) {
    // Local calls run in request order after the relayed ones, as Process runs them. A call that
    // waits for a block still to come waits before it has a task (Park): the waits of the list
    // are done one after another, then the list runs, its calls told not to wait again. Beside
    // local calls, the relayed ones of a caller that gives a runner go through the asynchronous
    // relay first, so that the list holds no task while the chain answers them.
    auto [timed, cancel] = rt::WithTimeout(parent, kProcessTimeout);
    // The mark is set only with a runner. Without one nothing is parked, so the handlers still
    // have to do their own waiting.
    rt::Context ctx = runBlocking ? WithWaitsDone(timed) : timed;
    const bool relayFirst = runBlocking && asyncRelay_ && !work->relayed.empty();
    // Shared because two places may end the list: the blocking run and the failure path of the
    // relay.
    auto finish = std::make_shared<ProcessDone>(std::move(done));
    auto blocking = std::make_shared<std::function<void()>>([this, ctx, cancel = cancel, work, finish, relayFirst] {
      // Reached when there is no asynchronous relay or no runner: the relayed calls then use this
      // thread, still ahead of the local ones.
      if (!relayFirst && !work->relayed.empty()) {
        if (rt::Error err = ProcessRelayed(ctx, work->relayed, work->out)) {
          cancel();
          return (*finish)(err);
        }
      }
      ProcessLocal(ctx, work->local, work->out);
      cancel();
      (*finish)(std::move(work->out));
    });
    auto run = [blocking, runBlocking] {
      // A false return means the runner did not take the work, so it runs on the current thread
      // and done is still called.
      if (runBlocking && runBlocking([blocking] { (*blocking)(); })) return;
      (*blocking)();
    };
    auto startLocal = [this, ctx, work, run, runBlocking] {
      if (!runBlocking || !tarnwellHandler_) return run();
      // Park the calls in turn from the first; each resume goes on with the next.
      auto next = std::make_shared<std::function<void(size_t)>>();
      *next = [this, ctx, work, run, weak = std::weak_ptr<std::function<void(size_t)>>(next)](size_t from) {
        for (size_t i = from; i < work->local.size(); ++i) {
          const rpc::Request& req = *work->local[i];
          auto self = weak.lock();
          if (!self) break;
          // True means the call is parked, and the rest is left to its resume. Of three calls
          // where the second parks, the loop stops at index 1, the resume enters again at index 2,
          // and the list runs once the third needs no wait. False moves straight on to the next
          // call.
          if (tarnwellHandler_->Park(ctx, req.Method, req.Params, [self, i] { (*self)(i + 1); })) return;
        }
        run();
      };
      // The chain keeps itself while a resume is pending (each resume holds it).
      auto keep = next;
      (*keep)(0);
    };
    if (!relayFirst) return startLocal();
    return asyncRelay_->BatchCall(ctx, RelayBatch(ctx, work->relayed),
                                  [this, ctx, cancel = cancel, work, finish, startLocal](
                                      rt::Error err, std::vector<ethrpc::BatchElem> batch) mutable {
                                    // The relayed answers must be in place before the local calls
                                    // begin. If the batch failed, the local calls are neither
                                    // parked nor run, and the list ends with the error.
                                    if (rt::Error failed = RelayAnswers(ctx, work->relayed, std::move(err), batch, work->out)) {
                                      cancel();
                                      return (*finish)(failed);
                                    }
                                    startLocal();
                                  });
  }
  // Relayed only: the relay bounds the wait (its batches time out), so the call needs no timer
  // of its own, which would cost a wake of the process's deadline task per call.
  asyncRelay_->BatchCall(parent, RelayBatch(parent, work->relayed),
                         [this, ctx = parent, work, done = std::move(done)](
                             rt::Error err, std::vector<ethrpc::BatchElem> batch) mutable {
                           // done receives either the error of the whole batch or the collected
                           // answers; in the error case, refusals gathered by Sort are dropped
                           // with the record.
                           rt::Error failed = RelayAnswers(ctx, work->relayed, std::move(err), batch, work->out);
                           if (failed) return done(failed);
                           done(std::move(work->out));
                         });
}

rt::Result<std::shared_ptr<Provider>> NewProcessorProvider(logging::CtxLoggerPtr logger, const config::EndpointGroups& groups,
                                                           const config::EndpointMethods& methods,
                                                           const std::vector<std::string>& whitelist,
                                                           std::shared_ptr<TarnwellHandler> tarnwell,
                                                           std::shared_ptr<DebugHandler> debug,
                                                           std::shared_ptr<RPCClient> rpcClient, RateLimiterSettings limits) {
  // No path here fails. The two configuration objects are copied into the constructor's value
  // parameters, so the provider does not depend on the caller's instances.
  return std::make_shared<Provider>(std::move(logger), groups, methods, whitelist, std::move(tarnwell), std::move(debug),
                                    std::move(rpcClient), std::move(limits));
}

}  // namespace tw::processor
