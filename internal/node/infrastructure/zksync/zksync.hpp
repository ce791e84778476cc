#pragma once

// The node's one settlement-chain client: reads, submissions and raw calls over HTTP (through
// the instrumented transport), subscriptions and the connection check over WebSocket, and a
// WebSocket fallback for six reads at a block the HTTP endpoint has not seen yet.

#include <memory>
#include <mutex>
#include <optional>

#include "internal/node/infrastructure/rollup/rollup.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/eth/transaction.hpp"
#include "internal/platform/threads/threads.hpp"
#include "internal/shared/infrastructure/pubsub/pubsub.hpp"

namespace tw::zksync {

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void IncrementCounter(const std::string& name, const Labels& labels) = 0;
};

inline constexpr std::string_view kNewHeaderTopic = pubsub::kTopicNewHeader;

// The hiccup classifier of partly failed batches of reads.
struct MatterLabsClassifier final : rpc::HiccupClassifier {
  double LowRate = 0.2;
  double HighRate = 0.5;
  MatterLabsClassifier(double low, double high) : LowRate(low), HighRate(high) {}
  rpc::ClassifyResult Classify(int failures, int total, const std::vector<rt::Error>& errs) const override;
};

// True when the error text, in lower case, holds both "block" and "not found".
bool IsBlockNotFoundError(const rt::Error& err);

using StopKeepAliveConnectFunc = std::function<void()>;
struct Reconnected {
  StopKeepAliveConnectFunc stop;
  rt::Error err;
};
using ReconnectFunc = std::function<Reconnected(const rt::Context&)>;

// The watchdog period; a package-wide setting (tests shorten it).
inline rt::Duration wsTimeout = std::chrono::seconds{60};
// Between connection checks while a renewal waits for the chain to answer again.
inline rt::Duration renewRetry = std::chrono::seconds{1};

// Calls stop and reconnect when the alive queue stays silent for a whole period while the
// chain still answers, and at once when `renew` signals (the connection was redialled, or the
// subscription lost its connection): then as soon as the chain answers, checking every
// renewRetry until it does. Returns when ctx ends or the alive queue is closed. The period is
// wsTimeout unless one is given.
void KeepAlive(const rt::Context& ctx, WSSClient& client, const logging::CtxLoggerPtr& logger, const std::string& ns,
               const pubsub::Queue& alive, StopKeepAliveConnectFunc stop, const ReconnectFunc& reconnect,
               const rt::Chan<bool>& renew, const rt::Clock& clock = rt::RealClock(),
               std::optional<rt::Duration> period = std::nullopt);

class ZkSync final : public ZkSynClient,
                     public EthClient,
                     public RPCClient,
                     public Balance,
                     public VMChain,
                     public ZkSyncConnectivityChecker,
                     public ChainNonceProber,
                     public WSSClient {
 public:
  ZkSync(logging::LoggerPtr logger, std::shared_ptr<rollup::Conn> conn, std::shared_ptr<pubsub::PubSub> pubsub,
         std::shared_ptr<Metrics> metrics, std::string provider, std::shared_ptr<const rt::Clock> clock = nullptr);
  ~ZkSync() override;

  rt::Result<BigInt> BalanceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) override;
  rt::Error BatchCallContext(const rt::Context& ctx, std::vector<ethrpc::BatchElem>& batch) override;
  rt::Result<ethrpc::Block> BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) override;
  rt::Result<uint64_t> BlockNumber(const rt::Context& ctx) override;
  rt::Result<std::string> CallContext(const rt::Context& ctx, std::string_view method, const std::vector<std::string>& params) override;
  rt::Result<Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block) override;
  rt::Result<BigInt> ChainID(const rt::Context& ctx) override;
  rt::Error CheckConnection(const rt::Context& ctx) override;
  std::shared_ptr<rpc::HiccupClassifier> Classifier() const;
  void Close();
  rt::Result<Bytes> CodeAt(const rt::Context& ctx, const Address& contract, const ethrpc::BlockNumber& block) override;
  rt::Result<uint64_t> EstimateGas(const rt::Context& ctx, const ethrpc::CallMsg& msg) override;
  rt::Result<std::vector<ethrpc::Log>> FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) override;
  rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) override;
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) override;
  rt::Result<BigInt> NetworkID(const rt::Context& ctx);
  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const Address& account, const ethrpc::BlockNumber& block) override;
  rt::Result<Bytes> PendingCodeAt(const rt::Context& ctx, const Address& account) override;
  rt::Result<uint64_t> PendingNonceAt(const rt::Context& ctx, const Address& account) override;
  rt::Error SendTransaction(const rt::Context& ctx, const Bytes& signedTx) override;
  // The same with a signed transaction record (its raw encoding is sent).
  rt::Error SendTransaction(const rt::Context& ctx, const eth::Transaction& signedTx);
  rt::Result<LogSubscription> SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                  rt::Chan<ethrpc::Log> ch) override;
  rt::Result<std::shared_ptr<rollup::TypedSubscription>> SubscribeNewHead(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch) override;
  // Opens the new-head subscription with its watchdog; tasks run until ctx ends (Wait joins them).
  rt::Error SubscribeToNewHeadEvents(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch);
  rt::Result<BigInt> SuggestGasPrice(const rt::Context& ctx) override;
  rt::Result<BigInt> SuggestGasTipCap(const rt::Context& ctx) override;
  rt::Result<ethrpc::EthClient::TxByHash> TransactionByHash(const rt::Context& ctx, const Hash& hash) override;
  rt::Result<ethrpc::Receipt> TransactionReceipt(const rt::Context& ctx, const Hash& hash) override;
  const std::shared_ptr<rollup::WSSClient>& WSSClient() const { return conn_->WSSClient(); }

  const logging::CtxLoggerPtr& Logger() const { return logger_; }
  // Joins the subscription tasks (after their context has ended).
  void Wait();

 private:
  template <class T>
  rt::Result<T> wsFallback(const rt::Context& ctx, std::string_view method, const ethrpc::BlockNumber& block, std::string address,
                           const std::function<rt::Result<T>()>& httpCall, const std::function<rt::Result<T>()>& wsCall);
  rt::Error keepAlive(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch);
  rt::Error subscribeToNewHeadEvents(const rt::Context& subCtx, rt::Chan<ethrpc::Header> ch, rt::Chan<bool> renew);
  void Count(const std::string& name, Labels labels) const;

  std::shared_ptr<rollup::Conn> conn_;
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<pubsub::PubSub> pubsub_;
  std::shared_ptr<Metrics> metrics_;
  std::string provider_;
  std::shared_ptr<const rt::Clock> clock_;
  const ethrpc::EthClient& http() const { return *conn_->RPCClient(); }

  std::mutex tasksMu_;
  std::vector<threads::Group> tasks_;
  // The current subscription's context and cancel function.
  std::mutex subMu_;
  rt::Context subCtx_;
  rt::CancelFunc subCancel_;
};

std::shared_ptr<ZkSync> NewZkSync(logging::LoggerPtr logger, std::shared_ptr<rollup::Conn> conn,
                                  std::shared_ptr<pubsub::PubSub> pubsub, std::shared_ptr<Metrics> metrics, std::string provider);

}  // namespace tw::zksync
