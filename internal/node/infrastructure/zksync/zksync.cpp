/*
 * Serves zkSync chain calls over two clients: http() for ordinary requests, WSSClient() for
 * subscriptions and the connection check. Reads at a given block go through wsFallback, which asks
 * the websocket side when HTTP reports that block as not found. For new heads, keepAlive makes the
 * first subscription and starts a watchdog; a reader task publishes headers to pubsub, and the
 * watchdog takes those same messages as its sign of life. subMu_ guards the current subscription's
 * context and cancel function, tasksMu_ the list of background tasks that Wait joins.
 */
#include "internal/node/infrastructure/zksync/zksync.hpp"

#include <algorithm>
#include <cctype>

namespace tw::zksync {
namespace {

// A call message may have no target address; the fallback's log line then shows an empty address.
std::string AddressText(const std::optional<Address>& a) { return a ? a->Hex() : std::string(); }

}  // namespace

// One error that is not transient ends the retries, whatever the rate. Otherwise the share of
// failures sets the pace, and both bounds are inclusive. With LowRate 0.2 and HighRate 0.5, 2
// failures of 10 give the value 10 and no delay, 5 of 10 give 3 and five seconds, 6 of 10 give 1
// and fifteen seconds. A total of zero gives up before the division.
rpc::ClassifyResult MatterLabsClassifier::Classify(int failures, int total, const std::vector<rt::Error>& errs) const {
  for (const auto& e : errs) {
    if (!rt::Is(e, rpc::ErrTransient)) return {rpc::ClassifyResult::kGiveUp, 0, {}};
  }
  if (total == 0) return {rpc::ClassifyResult::kGiveUp, 0, {}};
  const double rate = static_cast<double>(failures) / static_cast<double>(total);
  if (rate <= LowRate) return {rpc::ClassifyResult::kRetry, 10, {}};
  if (rate <= HighRate) return {rpc::ClassifyResult::kRetry, 3, std::chrono::seconds{5}};
  return {rpc::ClassifyResult::kRetry, 1, std::chrono::seconds{15}};
}

// Works on the message text, as long as both parts occur, in any order and any case: "Block 7 Not
// Found" matches, while "resource not found" does not because it names no block. An empty error is
// never a match.
bool IsBlockNotFoundError(const rt::Error& err) {
  if (!err) return false;
  std::string text = err.Message();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("block") != std::string::npos && text.find("not found") != std::string::npos;
}

// A null clock is replaced by the real one, so keepAlive can dereference clock_ without a check.
ZkSync::ZkSync(logging::LoggerPtr logger, std::shared_ptr<rollup::Conn> conn, std::shared_ptr<pubsub::PubSub> pubsub,
               std::shared_ptr<Metrics> metrics, std::string provider, std::shared_ptr<const rt::Clock> clock)
    : conn_(std::move(conn)),
      logger_(logging::NewLoggerToCtxLogger(std::move(logger))),
      pubsub_(std::move(pubsub)),
      metrics_(std::move(metrics)),
      provider_(std::move(provider)),
      clock_(clock ? std::move(clock) : rt::RealClockPtr()) {}

std::shared_ptr<ZkSync> NewZkSync(logging::LoggerPtr logger, std::shared_ptr<rollup::Conn> conn,
                                  std::shared_ptr<pubsub::PubSub> pubsub, std::shared_ptr<Metrics> metrics, std::string provider) {
  return std::make_shared<ZkSync>(std::move(logger), std::move(conn), std::move(pubsub), std::move(metrics), std::move(provider));
}

// The background tasks use this object, so destruction joins them first. Nothing here cancels
// their context: the watchdog runs until the caller's context ends or its queue closes, and until
// then this blocks.
ZkSync::~ZkSync() { Wait(); }

// The list is swapped out and the lock released before waiting. A running watchdog may be inside a
// reconnect that needs tasksMu_ to add its reader task, so waiting under the lock could block both
// for good.
void ZkSync::Wait() {
  std::vector<threads::Group> groups;
  {
    std::lock_guard lock(tasksMu_);
    groups.swap(tasks_);
  }
  for (auto& g : groups) g.Wait();
}

// Does nothing without metrics. The labels are taken by value, so adding the provider leaves the
// caller's map alone.
void ZkSync::Count(const std::string& name, Labels labels) const {
  if (!metrics_) return;
  labels["provider"] = provider_;
  metrics_->IncrementCounter(name, labels);
}

// Runs httpCall first and returns its result unless three things hold: it failed, a specific block
// was asked for, and the error says that the block was not found. Then wsCall's result is
// returned, even if it is an error too, and the HTTP error remains in the log alone. The counter
// records both outcomes of the fallback, so it also tells how often the HTTP side lags.
template <class T>
rt::Result<T> ZkSync::wsFallback(const rt::Context& ctx, std::string_view method, const ethrpc::BlockNumber& block,
                                 std::string address, const std::function<rt::Result<T>()>& httpCall,
                                 const std::function<rt::Result<T>()>& wsCall) {
  auto r = httpCall();
  if (r || !block || !IsBlockNotFoundError(r.error())) return r;
  logger_->Warn(ctx, "rpc block lag; recovering via ws fallback", "method", method, "block", block->str(), "address", address,
                "error", r.error());
  auto ws = wsCall();
  Count("tarnwell_rollup_rpc_ws_fallback_total", {{"method", std::string(method)}, {"outcome", ws ? "success" : "error"}});
  return ws;
}

// Both lambdas hold references to the arguments. That works because wsFallback runs them before it
// returns and stores neither; the other block reads below rely on the same.
rt::Result<BigInt> ZkSync::BalanceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) {
  return wsFallback<BigInt>(ctx, "BalanceAt", block, account.Hex(), [&] { return http().BalanceAt(ctx, account, block); },
                            [&] { return WSSClient()->BalanceAt(ctx, account, block); });
}

rt::Result<Bytes> ZkSync::CodeAt(const rt::Context& ctx, const Address& contract, const ethrpc::BlockNumber& block) {
  return wsFallback<Bytes>(ctx, "CodeAt", block, contract.Hex(), [&] { return http().CodeAt(ctx, contract, block); },
                           [&] { return WSSClient()->CodeAt(ctx, contract, block); });
}

rt::Result<Bytes> ZkSync::CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) {
  return wsFallback<Bytes>(ctx, "CallContract", block, AddressText(msg.to), [&] { return http().CallContract(ctx, msg, block); },
                           [&] { return WSSClient()->CallContract(ctx, msg, block); });
}

rt::Result<uint64_t> ZkSync::NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) {
  return wsFallback<uint64_t>(ctx, "NonceAt", block, account.Hex(), [&] { return http().NonceAt(ctx, account, block); },
                              [&] { return WSSClient()->NonceAt(ctx, account, block); });
}

rt::Result<ethrpc::Header> ZkSync::HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) {
  return wsFallback<ethrpc::Header>(ctx, "HeaderByNumber", block, "", [&] { return http().HeaderByNumber(ctx, block); },
                                    [&] { return WSSClient()->HeaderByNumber(ctx, block); });
}

rt::Result<ethrpc::Block> ZkSync::BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) {
  return wsFallback<ethrpc::Block>(ctx, "BlockByNumber", block, "", [&] { return http().BlockByNumber(ctx, block); },
                                   [&] { return WSSClient()->BlockByNumber(ctx, block); });
}

rt::Error ZkSync::BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) {
  return http().BatchCallContext(ctx, batch);
}
rt::Result<uint64_t> ZkSync::BlockNumber(const rt::Context& ctx) { return http().BlockNumber(ctx); }
rt::Result<std::string> ZkSync::CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) {
  return http().CallContext(ctx, method, params);
}
rt::Result<BigInt> ZkSync::ChainID(const rt::Context& ctx) { return http().ChainID(ctx); }
// Asks over the websocket client because the watchdog needs to know about the connection that
// carries the subscription; a healthy HTTP side would prove nothing.
rt::Error ZkSync::CheckConnection(const rt::Context& ctx) { return WSSClient()->NetworkID(ctx).Err(); }
std::shared_ptr<rpc::HiccupClassifier> ZkSync::Classifier() const { return std::make_shared<MatterLabsClassifier>(0.2, 0.5); }
void ZkSync::Close() { conn_->Close(); }
rt::Result<uint64_t> ZkSync::EstimateGas(const rt::Context& ctx, const ethrpc::CallMsg& msg) { return http().EstimateGas(ctx, msg); }
rt::Result<std::vector<ethrpc::Log>> ZkSync::FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) {
  return http().FilterLogs(ctx, query);
}
// BalanceAt yields a signed big integer, so the range is checked before narrowing. A balance of -1
// or of 2^256 becomes an error instead of a wrapped number, and the largest accepted value is
// 2^256 - 1.
rt::Result<eth::U256> ZkSync::GetBalance(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) {
  auto b = BalanceAt(ctx, account, block);
  if (!b) return b.error();
  if (*b < 0 || *b > std::numeric_limits<eth::U256>::max()) return rt::New("balance does not fit 256 bits");
  return static_cast<eth::U256>(*b);
}
rt::Result<BigInt> ZkSync::NetworkID(const rt::Context& ctx) { return http().NetworkID(ctx); }
rt::Result<Bytes> ZkSync::PendingCodeAt(const rt::Context& ctx, const Address& account) { return http().PendingCodeAt(ctx, account); }
rt::Result<uint64_t> ZkSync::PendingNonceAt(const rt::Context& ctx, const Address& account) {
  return http().PendingNonceAt(ctx, account);
}
rt::Error ZkSync::SendTransaction(const rt::Context& ctx, const Bytes& signedTx) { return http().SendRawTransaction(ctx, signedTx); }
// Encodes the transaction, then sends it the same way as the overload that takes ready-made bytes.
rt::Error ZkSync::SendTransaction(const rt::Context& ctx, const eth::Transaction& signedTx) {
  return http().SendRawTransaction(ctx, eth::EncodeTransaction(signedTx));
}
rt::Result<LogSubscription> ZkSync::SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                        rt::Chan<ethrpc::Log> ch) {
  return WSSClient()->SubscribeFilterLogs(ctx, query, std::move(ch));
}
rt::Result<std::shared_ptr<rollup::TypedSubscription>> ZkSync::SubscribeNewHead(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) {
  return WSSClient()->SubscribeNewHead(ctx, std::move(ch));
}
rt::Result<BigInt> ZkSync::SuggestGasPrice(const rt::Context& ctx) { return http().SuggestGasPrice(ctx); }
rt::Result<BigInt> ZkSync::SuggestGasTipCap(const rt::Context& ctx) { return http().SuggestGasTipCap(ctx); }
rt::Result<ethrpc::EthClient::TxByHash> ZkSync::TransactionByHash(const rt::Context& ctx, const Hash& hash) {
  return http().TransactionByHash(ctx, hash);
}
rt::Result<ethrpc::Receipt> ZkSync::TransactionReceipt(const rt::Context& ctx, const Hash& hash) {
  return http().TransactionReceipt(ctx, hash);
}

// ---- New heads -------------------------------------------------------------------------------

rt::Error ZkSync::SubscribeToNewHeadEvents(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) { return keepAlive(ctx, std::move(ch)); }

// Subscribes on the caller's thread, so a failure is returned directly, then leaves a reader task
// running. That task ends when subCtx is cancelled, when the subscription reports on its error
// channel, or when ch is closed. It does not resubscribe; a lost connection is passed on through
// renew.
rt::Error ZkSync::subscribeToNewHeadEvents(const rt::Context& subCtx, rt::Chan<ethrpc::Header> ch, rt::Chan<bool> renew) {
  auto sub = SubscribeNewHead(subCtx, ch);
  if (!sub) {
    logger_->Error(subCtx, "subscribing to new head events", "error", sub.error(), "source", "zksync");
    return sub.error();
  }
  logger_->Info(subCtx, "Subscribed to new head events.", "source", "zksync");
  // The group gets a background context and the task ignores it: subCtx alone is what cancels the
  // reader.
  auto group = threads::NewGroupNamed(rt::Context::Background(), "zksync-new-heads");
  group.Go([this, subCtx, ch, renew, s = *sub](const rt::Context&) {
    auto lost = s->Err();
    for (;;) {
      std::optional<ethrpc::Header> h;
      std::optional<rt::Error> e;
      auto which = rt::Select(subCtx, rt::RecvCase(ch, h), rt::RecvCase(lost, e));
      if (!which) break;
      if (*which == 1) {
        // The subscription's connection is gone: the watchdog renews it once the chain answers.
        if (e && *e && !subCtx.Done()) {
          logger_->Warn(subCtx, "new head subscription lost", "error", *e, "source", "zksync");
          // TrySend does not block the reader; if a signal is already waiting, that one is enough.
          // The test of subCtx above keeps a deliberate cancellation from asking for a renewal.
          renew.TrySend(true);
        }
        break;
      }
      if (!h) break;
      logger_->Debug(subCtx, "New header", "header", h->hash.Hex(), "blockNumber",
                     h->number ? std::to_string(*h->number) : std::string("<nil>"));
      // Besides serving other subscribers, this message reaches the watchdog's alive queue and
      // puts off its next connection check.
      pubsub_->Publish(kNewHeaderTopic, *h);
    }
    // Each way out of the loop breaks to this point, so the subscription is released however the
    // reader ends.
    s->Unsubscribe();
    logger_->Info(subCtx, "Unsubscribed from new head events.", "source", "zksync");
    return rt::Error{};
  });
  std::lock_guard lock(tasksMu_);
  tasks_.push_back(group);
  return {};
}

// Stores the subscription's context, starts the watchdog, then makes the first subscription on the
// caller's thread so that its error can be returned. The subscription has its own context below
// ctx, so the watchdog can cancel one subscription without ending itself.
rt::Error ZkSync::keepAlive(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) {
  auto [subCtx, subCancel] = rt::WithCancel(ctx);
  {
    // Set before the watchdog starts, because the watchdog's stop function calls whatever
    // currentCancel finds here.
    std::lock_guard lock(subMu_);
    subCtx_ = subCtx;
    subCancel_ = subCancel;
  }
  // Copies the cancel function out under the lock; the callers run it after the lock is released.
  auto currentCancel = [this] {
    std::lock_guard lock(subMu_);
    return subCancel_;
  };
  // Renews the subscription at once after a redial of the chain connection, or when it lost
  // its own; the watchdog's period stays as the backstop.
  rt::Chan<bool> renew(1);
  // The callback holds its own handle to the channel and not this object. Redials in quick
  // succession leave one pending signal.
  WSSClient()->OnRedial([renew] { renew.TrySend(true); });
  auto watchdog = threads::NewGroupNamed(rt::Context::Background(), "zksync-keepalive");
  watchdog.Go([this, ctx, ch, renew, currentCancel](const rt::Context&) {
    auto alive = pubsub_->Subscribe(kNewHeaderTopic, "ZkSync.keepAlive");
    // The new context comes from the context passed in, not from the cancelled one it replaces. It
    // is stored before subscribing, so that currentCancel already refers to the new attempt.
    ReconnectFunc reconnect = [this, ch, renew](const rt::Context& rctx) {
      auto [next, cancel] = rt::WithCancel(rctx);
      {
        std::lock_guard lock(subMu_);
        subCtx_ = next;
        subCancel_ = cancel;
      }
      rt::Error err = subscribeToNewHeadEvents(next, ch, renew);
      WSSClient()->RecordReconnection("newHeads", err ? "error" : "success");
      return Reconnected{cancel, err};
    };
    KeepAlive(ctx, *this, logger_, "zksync_new_head_subscription", alive, [currentCancel] { currentCancel()(); }, reconnect,
              renew, *clock_);
    // Cancels the latest subscription, which after a reconnect is no longer the one made at the
    // start.
    currentCancel()();
    pubsub_->Unsubscribe(kNewHeaderTopic, alive);
    return rt::Error{};
  });
  {
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(watchdog);
  }
  if (auto err = subscribeToNewHeadEvents(subCtx, ch, renew)) {
    subCancel();
    return err;
  }
  return {};
}

// Loops over three events: a message on alive, a signal on renew, or the timer. A message proves
// the stream works and moves the deadline; the other two check the connection and, if it answers,
// stop the old subscription and make a new one. The loop ends when ctx is done or either channel
// is closed.
void KeepAlive(const rt::Context& ctx, WSSClient& client, const logging::CtxLoggerPtr& baseLogger, const std::string& ns,
               const pubsub::Queue& alive, StopKeepAliveConnectFunc stop, const ReconnectFunc& reconnect,
               const rt::Chan<bool>& renew, const rt::Clock& clock, std::optional<rt::Duration> periodArg) {
  auto logger = baseLogger->With("namespace", ns);
  logger->Debug(ctx, "Starting zksync keepAlive");
  const rt::Duration period = periodArg ? *periodArg : wsTimeout;
  rt::SteadyTime next = clock.Now() + period;
  bool renewing = false;  // a renewal waits for the chain to answer; checked every renewRetry
  for (;;) {
    std::optional<pubsub::Message> msg;
    std::optional<bool> kick;
    auto which = rt::Select(ctx, rt::RecvCase(alive, msg), rt::RecvCase(renew, kick), rt::TimerCase(clock, next));
    if (!which) break;
    if (*which == 0) {
      if (!msg) break;  // the alive queue was closed
      // While a renewal is pending the deadline stays put, since a late header would otherwise
      // push the short retry out to a whole period.
      if (!renewing) next = clock.Now() + period;
      continue;
    }
    if (*which == 1) {
      if (!kick) break;
      // Set before the check, so that if the chain does not answer yet, the next try comes after
      // renewRetry and not after a full period.
      renewing = true;
    }
    if (auto err = client.CheckConnection(ctx)) {
      logger->Warn(ctx, "Error checking zksync connection", "err", err);
      next = renewing ? clock.Now() + renewRetry : next + period;
      continue;
    }
    logger->Debug(ctx, "Stopping zksync connection...");
    // The old subscription is cancelled before the new one is made, and only after the check
    // passed, so an unreachable chain does not cost a subscription that may still work.
    if (stop) stop();
    logger->Debug(ctx, "Reconnecting zksync...");
    auto r = reconnect(ctx);
    // From here on stop belongs to the new attempt, even a failed one, so the next round cancels
    // the right context.
    stop = r.stop;
    if (r.err) {
      logger->Error(ctx, "Failed to reconnect zksync.", "error", r.err);
    } else {
      renewing = false;
      // The check above may itself have redialled and signalled: this reconnect covers it.
      renew.TryRecv();
    }
    // A renewal that failed is tried again after renewRetry. Otherwise a timer round counts from
    // the old deadline and a signalled one from now: with a period of 60s, a timer due at 60 but
    // handled at 62 is next due at 120, while a signal handled at 62 sets 122.
    next = renewing ? clock.Now() + renewRetry : (*which == 2 ? next + period : clock.Now() + period);
  }
  logger->Debug(ctx, "Stopping zksync keepAlive");
}

}  // namespace tw::zksync
