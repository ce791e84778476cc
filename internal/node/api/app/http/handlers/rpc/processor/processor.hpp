#pragma once

// The one place where every JSON-RPC call is decided, whichever transport brought it: the
// method switch, the rate limit, one upstream batch for every relayed "eth_"/"zks_" call, and
// the node's own handlers. Answers come in a fixed order: refused calls, relayed calls, local
// calls, each group in request order; clients match them by id.

#include <memory>
#include <string>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/processor/handlers.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/methods.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/ratelimiter.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/relay.hpp"
#include "internal/node/api/app/http/handlers/rpc/records.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::processor {

using RPCClient = zksync::RPCClient;

inline constexpr rt::Duration kProcessTimeout = std::chrono::seconds{180};

// What the front ends call.
class Processor {
 public:
  virtual ~Processor() = default;
  // On error no response is returned; the front end answers for itself.
  virtual rt::Result<std::vector<rpc::Response>> Process(const rt::Context& ctx, const std::vector<rpc::Request>& requests) = 0;

  using ProcessDone = std::function<void(rt::Result<std::vector<rpc::Response>>)>;
  // Runs work that may block on another task; false when it cannot (work then not run).
  using RunBlocking = std::function<bool(std::function<void()> work)>;
  // Process, whose answer may come later from another task (done runs once, maybe before this
  // returns), so that a call waiting on the chain need not hold the caller's task. With
  // runBlocking, what may block (local calls, blocking relays) runs through it, so that a
  // caller that must not block (a socket task) can call this; a call that first waits for
  // something still to come (TarnwellHandler::Park) waits without a task, and runBlocking is
  // then called later, from the task that ended the wait.
  virtual void ProcessAsync(const rt::Context& ctx, std::vector<rpc::Request> requests, ProcessDone done,
                            RunBlocking runBlocking = {}) {
    auto work = std::make_shared<std::function<void()>>(
        [this, ctx, requests = std::move(requests), done = std::move(done)] { done(Process(ctx, requests)); });
    if (runBlocking && runBlocking([work] { (*work)(); })) return;
    (*work)();
  }
};

// Runs fn once, when d has passed or ctx has ended, from the task that saw it (the process's
// deadline task); nothing holds a task meanwhile.
void RunAfter(const rt::Context& ctx, rt::Duration d, std::function<void()> fn);

// Marks a call whose rate limit the transport has already charged (one token per call).
rt::Context WithRateLimitCharged(const rt::Context& ctx);

class Provider final : public Processor {
 public:
  Provider(logging::CtxLoggerPtr logger, config::EndpointGroups groups, config::EndpointMethods methods,
           const std::vector<std::string>& whitelist, std::shared_ptr<TarnwellHandler> tarnwell,
           std::shared_ptr<DebugHandler> debug, std::shared_ptr<RPCClient> rpcClient, RateLimiterSettings limits);

  rt::Result<std::vector<rpc::Response>> Process(const rt::Context& ctx, const std::vector<rpc::Request>& requests) override;
  // Without a task waiting where every call is refused or relayed and an asynchronous relay is
  // set; otherwise as Process (through runBlocking, once the calls are filtered and charged).
  // With runBlocking (a front end's connection, which reads its next request once this one is
  // answered), a list refused whole with a call over its client's rate is answered once a
  // token of that bucket is back (RateLimiter::TokenTime): a client that loops on refusals is
  // held to its rate of them, rather than taking the node's CPUs from every other client.
  void ProcessAsync(const rt::Context& ctx, std::vector<rpc::Request> requests, ProcessDone done,
                    RunBlocking runBlocking = {}) override;

  // Relays through relay rather than the chain client's blocking calls (set before serving).
  void SetAsyncRelay(std::shared_ptr<AsyncRelay> relay) { asyncRelay_ = std::move(relay); }

  const std::shared_ptr<processor::RateLimiter>& RateLimiter() const { return rateLimiter_; }
  const std::shared_ptr<const processor::MethodFilterer>& MethodFilterer() const { return methodFilterer_; }

 private:
  rt::Result<rpc::RawMessage> ProcessRequest(const rt::Context& ctx, const rpc::Request& req);
  rt::Error ProcessRelayed(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed,
                           std::vector<rpc::Response>& out);
  // The calls in request order: refused ones answered into out, the rest split. refill, when
  // given, is set to the longest time a token of a bucket that refused a call takes to come
  // back (zero when none refused).
  void Sort(const rt::Context& ctx, const std::vector<rpc::Request>& requests, std::vector<rpc::Response>& out,
            std::vector<const rpc::Request*>& relayed, std::vector<const rpc::Request*>& local,
            rt::Duration* refill = nullptr);
  std::vector<ethrpc::BatchElem> RelayBatch(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed);
  rt::Error RelayAnswers(const rt::Context& ctx, const std::vector<const rpc::Request*>& relayed, rt::Error err,
                         std::vector<ethrpc::BatchElem>& batch, std::vector<rpc::Response>& out);
  void ProcessLocal(const rt::Context& ctx, const std::vector<const rpc::Request*>& local, std::vector<rpc::Response>& out);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<TarnwellHandler> tarnwellHandler_;
  std::shared_ptr<DebugHandler> debugHandler_;
  std::shared_ptr<RPCClient> rpcClient_;
  std::shared_ptr<const processor::MethodFilterer> methodFilterer_;
  std::shared_ptr<processor::RateLimiter> rateLimiter_;
  std::shared_ptr<AsyncRelay> asyncRelay_;
};

// Never fails.
rt::Result<std::shared_ptr<Provider>> NewProcessorProvider(logging::CtxLoggerPtr logger, const config::EndpointGroups& groups,
                                                           const config::EndpointMethods& methods,
                                                           const std::vector<std::string>& whitelist,
                                                           std::shared_ptr<TarnwellHandler> tarnwell,
                                                           std::shared_ptr<DebugHandler> debug,
                                                           std::shared_ptr<RPCClient> rpcClient,
                                                           RateLimiterSettings limits = {});

// The answer for a handler error that is no NodeError: -32601, -32004 or -32603.
rpc::NodeError ToRPCNodeError(const rpc::Request& req, const rt::Error& err);

}  // namespace tw::processor
