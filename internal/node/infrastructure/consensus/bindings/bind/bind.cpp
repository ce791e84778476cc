/*
 * Carries out view calls, transactions and log queries on a contract: arguments are packed through
 * the parsed ABI, a backend role does the chain access, and the output is decoded. Past and live
 * logs both arrive as a LogStream, a queue paired with an end signal. LogCursor pulls from such a
 * stream on the caller's thread, while WatchLogsInto pushes from it into a sink on the task of a
 * LogSubscription. Problems come back as error results, and a missing role is reported before it
 * is used.
 */
#include "internal/node/infrastructure/consensus/bindings/bind/bind.hpp"

#include <fmt/format.h>

#include "internal/platform/threads/threads.hpp"

namespace tw::bind {

namespace abi = eth::abi;

rt::Result<std::shared_ptr<const abi::Abi>> AbiMetadata::GetAbi() {
  // The lock is held across the parse, so callers arriving together wait for one result instead of
  // parsing twice.
  std::lock_guard lock(mu_);
  if (parsed_) return parsed_;
  auto parsed = abi::ParseJson(abi_);
  if (!parsed) return parsed.error();
  parsed_ = std::make_shared<const abi::Abi>(std::move(*parsed));
  return parsed_;
}

rt::Result<std::shared_ptr<const ContractHandle>> Bind(AbiMetadata& metadata, const eth::Address& address,
                                                       std::shared_ptr<ContractCaller> caller,
                                                       std::shared_ptr<ContractTransactor> transactor,
                                                       std::shared_ptr<ContractFilterer> filterer) {
  auto parsed = metadata.GetAbi();
  if (!parsed) return parsed.error();
  // Roles may be null here; an operation that needs the missing one fails later with ErrNoRole.
  return std::make_shared<const ContractHandle>(address, **parsed, std::move(caller), std::move(transactor),
                                                std::move(filterer));
}

rt::Result<abi::List> ContractHandle::Call(const CallOpts& opts, std::string_view method,
                                           std::span<const abi::Value> args) const {
  if (!caller_) return rt::Error(ErrNoRole);
  if (opts.pending) return rt::New("bind: calls on the pending state are not supported");
  const abi::Method* m = abi_.FindMethod(method);
  if (!m) return rt::Errorf("abi: method {:?} not found", method);
  auto data = abi_.Pack(method, args);
  if (!data) return data.error();
  CallMsg msg{.from = opts.from, .to = address_, .data = std::move(*data)};
  auto output = caller_->CallContract(opts.context, msg, opts.blockNumber);
  if (!output) return output.error();
  // A call to an address without code also succeeds with empty output, so the code is looked up at
  // the same block to tell that apart from a method that returns nothing.
  if (output->empty()) {
    auto code = caller_->CodeAt(opts.context, address_, opts.blockNumber);
    if (!code) return code.error();
    if (code->empty()) return rt::Error(ErrNoCode);
  }
  return abi::Decode(m->outputTypes, *output);
}

rt::Result<SignedTx> ContractHandle::Transact(const TransactOpts& opts, std::string_view method,
                                              std::span<const abi::Value> args) const {
  auto data = abi_.Pack(method, args);
  if (!data) return data.error();
  return RawTransact(opts, std::move(*data));
}

rt::Result<SignedTx> ContractHandle::RawTransact(const TransactOpts& opts, eth::Bytes data) const {
  if (!transactor_) return rt::Error(ErrNoRole);
  if (!opts.signer) return rt::Error(ErrNoSigner);
  const rt::Context& ctx = opts.context;
  DynamicFeeTx tx;
  tx.to = address_;
  tx.value = opts.value.value_or(eth::U256{});
  tx.data = std::move(data);
  tx.accessList = opts.accessList;

  // A gas price alone stands for both caps; beside explicit caps it is a contradiction.
  std::optional<eth::U256> tip = opts.gasTipCap, cap = opts.gasFeeCap;
  if (opts.gasPrice) {
    if (tip || cap) return rt::New("bind: both gas price and fee caps given");
    // With a gas price of 30 both caps become 30, and neither the tip suggestion nor the header is
    // fetched.
    tip = cap = opts.gasPrice;
  }
  if (!tip) {
    auto suggested = transactor_->SuggestGasTipCap(ctx);
    if (!suggested) return suggested.error();
    tip = *suggested;
  }
  if (!cap) {
    auto head = transactor_->HeaderByNumber(ctx, std::nullopt);
    if (!head) return head.error();
    if (!head->baseFee) return rt::New("bind: the chain reports no base fee");
    // With a tip of 2 and a base fee of 10 the cap is 22, which leaves room for the base fee to
    // double before the transaction is priced out.
    cap = *tip + 2 * *head->baseFee;
  }
  // An explicit cap can fall below a suggested tip: a cap of 1 with a suggestion of 2 ends here,
  // before anything is estimated or signed.
  if (*cap < *tip) {
    return rt::Errorf("maxFeePerGas ({}) < maxPriorityFeePerGas ({})", cap->str(), tip->str());
  }
  tx.gasTipCap = *tip;
  tx.gasFeeCap = *cap;

  tx.gas = opts.gasLimit;
  if (tx.gas == 0) {
    // Empty call data is a plain transfer, valid to an account without code, so only real calls
    // require code at the address.
    if (!tx.data.empty()) {
      auto code = transactor_->PendingCodeAt(ctx, address_);
      if (!code) return code.error();
      if (code->empty()) return rt::Error(ErrNoCode);
    }
    // The estimate uses the caps and value settled above, so it must follow them.
    CallMsg msg{.from = opts.from, .to = address_, .gasFeeCap = tx.gasFeeCap, .gasTipCap = tx.gasTipCap,
                .value = tx.value, .data = tx.data};
    auto gas = transactor_->EstimateGas(ctx, msg);
    if (!gas) return rt::Wrap("failed to estimate gas needed", gas.error());
    tx.gas = *gas;
  }

  if (opts.nonce) {
    tx.nonce = *opts.nonce;
  } else {
    auto nonce = transactor_->PendingNonceAt(ctx, opts.from);
    if (!nonce) return rt::Wrap("failed to retrieve account nonce", nonce.error());
    tx.nonce = *nonce;
  }

  // The signature covers every field of tx, so nothing in it may change after this point.
  auto signedTx = opts.signer(opts.from, tx);
  if (!signedTx) return signedTx.error();
  // With noSend the caller receives the signed transaction and nothing reaches the chain.
  if (!opts.noSend) {
    if (auto err = transactor_->SendTransaction(ctx, *signedTx)) return err;
  }
  return std::move(*signedTx);
}

rt::Result<FilterQuery> ContractHandle::Query(std::string_view event,
                                              std::span<const std::vector<abi::Value>> rules) const {
  const abi::Event* e = abi_.FindEvent(event);
  if (!e) return rt::Errorf("abi: event {:?} not found", event);
  auto topics = abi::EventTopics(*e, rules);
  if (!topics) return topics.error();
  // The block range is left open here; FilterLogs sets both ends, WatchLogs only the start.
  FilterQuery q;
  q.addresses = {address_};
  q.topics = std::move(*topics);
  return q;
}

rt::Result<LogStream> ContractHandle::FilterLogs(const FilterOpts& opts, std::string_view event,
                                                 std::span<const std::vector<abi::Value>> rules) const {
  if (!filterer_) return rt::Error(ErrNoRole);
  auto q = Query(event, rules);
  if (!q) return q.error();
  q->fromBlock = opts.start;
  q->toBlock = opts.end;
  auto logs = filterer_->FilterLogs(opts.context, *q);
  if (!logs) return logs.error();
  // Every log is queued before the end signal fires, so the iterator drains them all.
  LogStream s{rt::Chan<RawLog>(std::max<size_t>(logs->size(), 1)), EndedSubscription()};
  // The queue has a slot for each log (three logs, three slots; none, one), so TrySend cannot find
  // it full.
  for (auto& l : *logs) s.logs.TrySend(std::move(l));
  return s;
}

rt::Result<LogStream> ContractHandle::WatchLogs(const WatchOpts& opts, std::string_view event,
                                                std::span<const std::vector<abi::Value>> rules) const {
  if (!filterer_) return rt::Error(ErrNoRole);
  auto q = Query(event, rules);
  if (!q) return q.error();
  q->fromBlock = opts.start;
  // The feed and the returned stream share this queue; once 128 logs are waiting, the feed waits
  // for the reader.
  rt::Chan<RawLog> logs(128);
  auto sub = filterer_->SubscribeFilterLogs(opts.context, *q, logs);
  if (!sub) return sub.error();
  return LogStream{logs, std::move(*sub)};
}

rt::Result<abi::List> ContractHandle::UnpackLog(std::string_view event, const RawLog& log) const {
  const abi::Event* e = abi_.FindEvent(event);
  if (!e) return rt::Errorf("abi: event {:?} not found", event);
  return abi::UnpackLog(*e, log.topics, log.data);
}

namespace {

class Ended : public Subscription {
 public:
  // Closing the queue at once makes a receive on it return immediately without a value, which
  // readers take as a clean end.
  Ended() { err_.Close(); }
  rt::Chan<rt::Error> Err() const override { return err_; }
  void Unsubscribe() override {}

 private:
  rt::Chan<rt::Error> err_{1};
};

}  // namespace

std::shared_ptr<Subscription> EndedSubscription() { return std::make_shared<Ended>(); }

struct LogSubscription::Task {
  std::shared_ptr<std::atomic<bool>> unsubscribed = std::make_shared<std::atomic<bool>>(false);
  rt::CancelFunc stop;
  std::optional<threads::Group> group;
};

LogCursor::LogCursor(std::shared_ptr<const ContractHandle> contract, std::string event, LogStream stream)
    : contract_(std::move(contract)), event_(std::move(event)), logs_(stream.logs), sub_(stream.sub) {}

// Runs in two phases: it waits for a log or the end signal, then, once done_ is set, takes only
// what is already queued. An error in fail_ stops it for good, ahead of any queued logs.
bool LogCursor::Next(RawLog& out, abi::List& values) {
  for (;;) {
    if (fail_) return false;
    std::optional<RawLog> log;
    if (done_) {
      log = logs_.TryRecv();
      if (!log) return false;
      return Unpack(*log, out, values);
    }
    std::optional<rt::Error> ended;
    // For a past query the end signal is ready from the start, so it may win over queued logs; the
    // draining phase still delivers them.
    auto which = rt::Select(rt::Context::Background(), rt::RecvCase(logs_, log), rt::RecvCase(sub_->Err(), ended));
    if (which && *which == 0 && log) return Unpack(*log, out, values);
    // The end signal, or a closed log queue: drain what is left.
    done_ = true;
    if (which && *which == 1 && ended) fail_ = *ended;
  }
}

// Decoding comes before the move because it reads the log; on failure out and values stay
// untouched.
bool LogCursor::Unpack(RawLog& log, RawLog& out, abi::List& values) {
  auto unpacked = contract_->UnpackLog(event_, log);
  if (!unpacked) {
    fail_ = unpacked.error();
    return false;
  }
  values = std::move(*unpacked);
  out = std::move(log);
  return true;
}

rt::Error LogCursor::Close() {
  sub_->Unsubscribe();
  return {};
}

namespace {

// A Select case over a sink whose record type it does not know.
struct SinkCase {
  // Not owned: the forwarding closure keeps the sink alive for as long as the Select runs.
  WatchSink* sink;
  bool TryFire(rt::Error& err) { return sink->TrySend(err); }
  std::optional<rt::SteadyTime> Arm(const std::shared_ptr<rt::Waker>& w, rt::Registration& reg) {
    reg = sink->Watch(w);
    return std::nullopt;
  }
};

}  // namespace

rt::Result<std::shared_ptr<Subscription>> WatchLogsInto(const std::shared_ptr<const ContractHandle>& contract,
                                                        const WatchOpts& opts, std::string_view event,
                                                        std::span<const std::vector<abi::Value>> rules,
                                                        std::shared_ptr<WatchSink> sink) {
  auto stream = contract->WatchLogs(opts, event, rules);
  if (!stream) return stream.error();
  // The event name is copied because the view may not outlive this call, while the task does.
  auto forward = [contract, sink = std::move(sink), name = std::string(event),
                  s = std::move(*stream)](const rt::Context& stop) -> rt::Error {
    // Unsubscribes the feed on every way out of the task, including a decoding error.
    struct Release {
      std::shared_ptr<Subscription> sub;
      ~Release() { sub->Unsubscribe(); }
    } release{s.sub};
    rt::Chan<rt::Error> subErr = s.sub->Err();
    for (;;) {
      std::optional<RawLog> log;
      std::optional<rt::Error> failed;
      auto which = rt::Select(stop, rt::RecvCase(s.logs, log), rt::RecvCase(subErr, failed));
      if (!which) return {};
      // A closed error queue gives no value and counts as a clean end.
      if (*which == 1) return failed ? *failed : rt::Error{};
      if (!log) return {};
      auto values = contract->UnpackLog(name, *log);
      if (!values) return values.error();
      // The sink holds one pending record, so the next log is not taken until this one is sent.
      // That keeps the order and lets a slow sink hold back the feed.
      sink->Build(*values, *log);
      // A closed sink, like the stop signal, ends the watch cleanly.
      auto sent = rt::Select(stop, SinkCase{sink.get()}, rt::RecvCase(subErr, failed));
      if (!sent) return {};
      if (*sent == 1) return failed ? *failed : rt::Error{};
    }
  };
  return std::shared_ptr<Subscription>(LogSubscription::Start(std::move(forward)));
}

LogSubscription::LogSubscription() : task_(std::make_unique<Task>()) {}

std::shared_ptr<LogSubscription> LogSubscription::Start(std::function<rt::Error(const rt::Context&)> forward) {
  std::shared_ptr<LogSubscription> s(new LogSubscription());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  s->task_->stop = cancel;
  s->task_->group = threads::NewGroupNamed(ctx, "log-subscription");
  rt::Chan<rt::Error> errs = s->err_;
  // The task holds no reference to the subscription, so dropping it unsubscribes.
  s->task_->group->Go([forward = std::move(forward), errs, flag = s->task_->unsubscribed](const rt::Context& stop) -> rt::Error {
    rt::Error err = forward(stop);
    // An error that arrives after Unsubscribe is a result of stopping and is dropped. Otherwise it
    // must be queued before the close, so that a reader sees it first.
    if (err && !flag->load()) errs.TrySend(err);
    errs.Close();
    return {};
  });
  return s;
}

void LogSubscription::Unsubscribe() {
  // The flag is raised before the stop signal, or an error caused by stopping could be reported as
  // a failure. A second caller blocks in call_once until the first has finished waiting. Calling
  // this from the forwarding task itself would make the task wait for its own end.
  std::call_once(stopOnce_, [this] {
    task_->unsubscribed->store(true);
    task_->stop();
    task_->group->Wait();
  });
}

LogSubscription::~LogSubscription() { Unsubscribe(); }

}  // namespace tw::bind
