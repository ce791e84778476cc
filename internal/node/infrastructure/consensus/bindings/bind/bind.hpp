#pragma once

// The frame every contract binding is built on: the ABI metadata of a contract (parsed once
// per process), the contract handle with its call, transact, filter, watch and unpack
// operations, the option records, the past-log iterator and the live-log subscription.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/bind/backend.hpp"
#include "internal/platform/eth/abi/abi.hpp"

namespace tw::bind {

inline const rt::Sentinel ErrNoCode{"no contract code at given address"};
inline const rt::Sentinel ErrNoSigner{"no signer to authorize the transaction with"};
inline const rt::Sentinel ErrNoRole{"contract handle has no backend for this operation"};

struct CallOpts {
  bool pending = false;  // calls on the pending state are not supported
  eth::Address from{};
  std::optional<uint64_t> blockNumber{};  // absent: latest
  eth::Hash blockHash{};                  // all zero: not used
  rt::Context context{};
};

struct TransactOpts {
  eth::Address from{};
  std::optional<uint64_t> nonce{};  // absent: the sender's pending nonce
  SignerFn signer{};
  std::optional<eth::U256> value{};  // absent: 0
  std::optional<eth::U256> gasPrice{};
  std::optional<eth::U256> gasFeeCap{};  // absent: twice the latest base fee plus the tip
  std::optional<eth::U256> gasTipCap{};  // absent: the chain's suggestion
  uint64_t gasLimit = 0;               // 0: estimate
  std::vector<AccessTuple> accessList{};
  rt::Context context{};
  bool noSend = false;
};

struct FilterOpts {
  uint64_t start = 0;
  std::optional<uint64_t> end{};  // absent: latest
  rt::Context context{};
};

struct WatchOpts {
  std::optional<uint64_t> start{};  // absent: new logs only
  rt::Context context{};
};

// A contract's ABI text and creation code; the text is parsed on the first request and the
// result kept for the life of the process (a failed parse keeps nothing).
class AbiMetadata {
 public:
  AbiMetadata(std::string_view abi, std::string_view bin) : abi_(abi), bin_(bin) {}
  rt::Result<std::shared_ptr<const eth::abi::Abi>> GetAbi();
  std::string_view Abi() const { return abi_; }
  std::string_view Bin() const { return bin_; }
  const std::map<std::string, std::string>& Sigs() const { return sigs_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> sigs_;
  std::string_view abi_;
  std::string_view bin_;
  std::shared_ptr<const eth::abi::Abi> parsed_;
};

// The logs of a past-log query or live watch and the subscription that feeds them.
struct LogStream {
  rt::Chan<RawLog> logs{};
  std::shared_ptr<Subscription> sub{};
};

// A bound contract: address, its own copy of the parsed ABI and the backend roles it may use.
class ContractHandle {
 public:
  ContractHandle(eth::Address address, eth::abi::Abi abi, std::shared_ptr<ContractCaller> caller,
                 std::shared_ptr<ContractTransactor> transactor, std::shared_ptr<ContractFilterer> filterer)
      : address_(address),
        abi_(std::move(abi)),
        caller_(std::move(caller)),
        transactor_(std::move(transactor)),
        filterer_(std::move(filterer)) {}

  const eth::Address& Address() const { return address_; }
  const eth::abi::Abi& Abi() const { return abi_; }

  // A view call of the method; its outputs decoded.
  rt::Result<eth::abi::List> Call(const CallOpts& opts, std::string_view method,
                                  std::span<const eth::abi::Value> args) const;
  // Packs, completes, signs and (unless noSend) sends a transaction calling the method.
  rt::Result<SignedTx> Transact(const TransactOpts& opts, std::string_view method,
                                std::span<const eth::abi::Value> args) const;
  // The same with the call data given as is.
  rt::Result<SignedTx> RawTransact(const TransactOpts& opts, eth::Bytes data) const;
  // A plain transfer of the options' value: empty call data.
  rt::Result<SignedTx> Transfer(const TransactOpts& opts) const { return RawTransact(opts, {}); }

  // Past logs of the event whose indexed arguments match the rule lists.
  rt::Result<LogStream> FilterLogs(const FilterOpts& opts, std::string_view event,
                                   std::span<const std::vector<eth::abi::Value>> rules) const;
  // Live logs of the event.
  rt::Result<LogStream> WatchLogs(const WatchOpts& opts, std::string_view event,
                                  std::span<const std::vector<eth::abi::Value>> rules) const;
  // The event's arguments, in ABI order, from a log of it.
  rt::Result<eth::abi::List> UnpackLog(std::string_view event, const RawLog& log) const;

 private:
  rt::Result<FilterQuery> Query(std::string_view event, std::span<const std::vector<eth::abi::Value>> rules) const;

  eth::Address address_;
  eth::abi::Abi abi_;
  std::shared_ptr<ContractCaller> caller_;
  std::shared_ptr<ContractTransactor> transactor_;
  std::shared_ptr<ContractFilterer> filterer_;
};

// Parses the metadata's ABI (once per process) and builds a handle with the given roles.
rt::Result<std::shared_ptr<const ContractHandle>> Bind(AbiMetadata& metadata, const eth::Address& address,
                                                       std::shared_ptr<ContractCaller> caller,
                                                       std::shared_ptr<ContractTransactor> transactor,
                                                       std::shared_ptr<ContractFilterer> filterer);

// The subscription of a live watch: its task forwards decoded records to the caller's sink.
// Unsubscribe raises the stop signal once and waits until the task has ended, so nothing
// reaches the sink afterwards. A task that ends with an error while nobody has unsubscribed
// puts it on the error queue (one slot); the queue is then closed.
class LogSubscription : public Subscription {
 public:
  // forward runs until its context ends (the stop signal) and returns why it ended.
  static std::shared_ptr<LogSubscription> Start(std::function<rt::Error(const rt::Context&)> forward);
  ~LogSubscription() override;
  rt::Chan<rt::Error> Err() const override { return err_; }
  void Unsubscribe() override;

 private:
  struct Task;
  LogSubscription();
  rt::Chan<rt::Error> err_{1};
  std::once_flag stopOnce_;
  std::unique_ptr<Task> task_;
};

// A subscription that has already ended cleanly (the end signal of a past-log query, whose
// logs are all queued before it fires).
std::shared_ptr<Subscription> EndedSubscription();

// The record-independent half of a past-log iterator: the next log of the stream and its
// decoded values. LogIterator adds the record; the code that waits and decodes exists once.
class LogCursor {
 public:
  LogCursor(std::shared_ptr<const ContractHandle> contract, std::string event, LogStream stream);

  // The next log and its values in ABI order; false at the end or on a failure (see Error).
  bool Next(RawLog& log, eth::abi::List& values);
  rt::Error Error() const { return fail_; }
  rt::Error Close();

 private:
  bool Unpack(RawLog& log, RawLog& out, eth::abi::List& values);

  std::shared_ptr<const ContractHandle> contract_;
  std::string event_;
  rt::Chan<RawLog> logs_;
  std::shared_ptr<Subscription> sub_;
  bool done_ = false;
  rt::Error fail_;
};

// Iterator over the records of a past-log query. Record must have a `Raw` field and a static
// `FromValues(const eth::abi::List&)`.
template <class Record>
class LogIterator {
 public:
  LogIterator(std::shared_ptr<const ContractHandle> contract, std::string event, LogStream stream)
      : cursor_(std::move(contract), std::move(event), std::move(stream)) {}

  // The record of the log last delivered; absent before the first Next.
  std::shared_ptr<const Record> Event;

  // Moves to the next log; false at the end or on a failure (see Error).
  bool Next() {
    RawLog log;
    eth::abi::List values;
    if (!cursor_.Next(log, values)) return false;
    auto rec = std::make_shared<Record>(Record::FromValues(values));
    rec->Raw = std::move(log);
    Event = std::move(rec);
    return true;
  }
  rt::Error Error() const { return cursor_.Error(); }
  rt::Error Close() { return cursor_.Close(); }

 private:
  LogCursor cursor_;
};

// One log of the event decoded into a new record.
template <class Record>
rt::Result<Record> ParseLog(const ContractHandle& contract, std::string_view event, const RawLog& log) {
  auto values = contract.UnpackLog(event, log);
  if (!values) return values.error();
  Record rec = Record::FromValues(*values);
  rec.Raw = log;
  return rec;
}

template <class Record>
rt::Result<std::unique_ptr<LogIterator<Record>>> FilterEvent(
    const std::shared_ptr<const ContractHandle>& contract, const FilterOpts& opts, std::string_view event,
    std::span<const std::vector<eth::abi::Value>> rules) {
  auto stream = contract->FilterLogs(opts, event, rules);
  if (!stream) return stream.error();
  return std::make_unique<LogIterator<Record>>(contract, std::string(event), std::move(*stream));
}

// The sink of a live watch, seen without its record type: WatchLogsInto builds each record
// through it and offers it to the sink until there is room, the watch stops or the
// subscription fails.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // Makes the record of one log the one to send.
  virtual void Build(const eth::abi::List& values, const RawLog& log) = 0;
  // Queues that record when there is room; false when full. A closed sink sets err.
  virtual bool TrySend(rt::Error& err) = 0;
  virtual rt::Registration Watch(const std::shared_ptr<rt::Waker>& waker) = 0;
};

template <class Record>
class ChanWatchSink final : public WatchSink {
 public:
  explicit ChanWatchSink(rt::Chan<Record> sink) : sink_(std::move(sink)) {}
  void Build(const eth::abi::List& values, const RawLog& log) override {
    pending_ = Record::FromValues(values);
    pending_.Raw = log;
  }
  bool TrySend(rt::Error& err) override {
    auto r = sink_.TrySendTo(pending_);
    if (r == rt::Chan<Record>::TryOutcome::kClosed) err = rt::ErrClosed;
    return r != rt::Chan<Record>::TryOutcome::kNotReady;
  }
  rt::Registration Watch(const std::shared_ptr<rt::Waker>& waker) override { return sink_.Watch(waker); }

 private:
  rt::Chan<Record> sink_;
  Record pending_{};
};

// The forwarding task of a live watch over the handle's log stream: it waits for each log,
// decodes it and sends its record to the sink. The record-independent half of WatchEvent.
rt::Result<std::shared_ptr<Subscription>> WatchLogsInto(const std::shared_ptr<const ContractHandle>& contract,
                                                        const WatchOpts& opts, std::string_view event,
                                                        std::span<const std::vector<eth::abi::Value>> rules,
                                                        std::shared_ptr<WatchSink> sink);

// A live watch that sends each log of the event, as a record, to the sink.
template <class Record>
rt::Result<std::shared_ptr<Subscription>> WatchEvent(const std::shared_ptr<const ContractHandle>& contract,
                                                     const WatchOpts& opts, rt::Chan<Record> sink,
                                                     std::string_view event,
                                                     std::span<const std::vector<eth::abi::Value>> rules) {
  return WatchLogsInto(contract, opts, event, rules, std::make_shared<ChanWatchSink<Record>>(std::move(sink)));
}

}  // namespace tw::bind
