#pragma once

// The node's WebSocket connection to the settlement chain: a chain client for plain calls,
// replaced by a health loop (every 30 s) when it dies and redialled once by a call that fails
// on the transport, and the subscription multiplexer, redialled when a subscription needs it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/node/infrastructure/rollup/mux.hpp"
#include "internal/platform/eth/rpc/eth_client.hpp"

namespace tw::rollup {

inline const rt::Sentinel errWSClientClosed{"ws rpc client is closed"};
inline const rt::Sentinel ErrDialFactoryNil{"dial factory is nil"};
inline const rt::Sentinel ErrClosedDuringRedial{"ws rpc client closed during redial"};
inline const rt::Sentinel ErrMuxDialFactoryNil{"ws mux dial factory is nil"};
// Why a connection was ended whose chain left a subscribe unanswered and sent nothing else.
inline const rt::Sentinel ErrChainStalled{"chain WebSocket stalled: a subscribe got no answer and nothing else came"};

// The WebSocket chain client of plain calls: typed calls over a connection of its own.
class WSChainClient {
 public:
  explicit WSChainClient(std::shared_ptr<MuxConn> mux);
  const ethrpc::EthClient& Eth() const { return eth_; }
  void Close();

 private:
  std::shared_ptr<MuxConn> mux_;
  ethrpc::EthClient eth_;
};

using DialFunc = std::function<rt::Result<std::shared_ptr<WSChainClient>>(const rt::Context&)>;
using muxDialFunc = std::function<rt::Result<std::shared_ptr<MuxConn>>(const rt::Context&, std::shared_ptr<WSSMetrics>)>;

struct WSSSettings {
  rt::Duration healthPeriod = std::chrono::seconds{30};
  rt::Duration probeTimeout = std::chrono::seconds{5};
  rt::Duration redialTimeout = std::chrono::seconds{10};
  // Connections of their own for the subscriptions relayed for clients (SubscribeAsync), taken
  // in turn, each read by its own thread: one thread cannot route the notifications of tens of
  // thousands of subscriptions. Dialled when first needed; 0: the client's own connection.
  int relayConnections = 4;
  // The chain must confirm a relayed subscribe within this, else it fails (a confirmation that
  // comes later is unsubscribed). When nothing else came on that connection either, the chain
  // has stalled there: the connection is ended (its subscriptions are told) and the next
  // subscription dials it anew.
  rt::Duration relaySubscribeTimeout = std::chrono::seconds{10};
};

class WSSClient {
 public:
  WSSClient(std::shared_ptr<WSChainClient> client, std::shared_ptr<MuxConn> mux, std::string url, DialFunc dial,
            muxDialFunc muxDial, logging::LoggerPtr logger, std::string provider, WSSSettings settings);
  ~WSSClient();
  WSSClient(const WSSClient&) = delete;
  WSSClient& operator=(const WSSClient&) = delete;

  void SetMetrics(std::shared_ptr<WSSMetrics> metrics);
  void RecordReconnection(const std::string& subscriptionType, const std::string& outcome);

  rt::Result<ethrpc::BigInt> NetworkID(const rt::Context& ctx);
  rt::Result<ethrpc::BigInt> ChainID(const rt::Context& ctx);

  rt::Result<ethrpc::Bytes> CallContract(const rt::Context& ctx, const ethrpc::CallMsg& msg, const ethrpc::BlockNumber& block);
  rt::Result<ethrpc::Bytes> CodeAt(const rt::Context& ctx, const ethrpc::Address& account, const ethrpc::BlockNumber& block);
  rt::Result<ethrpc::BigInt> BalanceAt(const rt::Context& ctx, const ethrpc::Address& account, const ethrpc::BlockNumber& block);
  rt::Result<uint64_t> NonceAt(const rt::Context& ctx, const ethrpc::Address& account, const ethrpc::BlockNumber& block);
  rt::Result<ethrpc::Header> HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block);
  rt::Result<ethrpc::Block> BlockByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block);

  // Any namespace ("eth", "zks", …); params are raw JSON values.
  rt::Result<std::shared_ptr<Subscription>> Subscribe(const rt::Context& ctx, const std::string& ns,
                                                      const std::vector<std::string>& params);
  // Subscribe without waiting: done runs once with the subscription, whose notifications go to
  // listener on the connection's reading thread, or with the failure; on the connection's
  // reading thread, or on a dialling task when the connection had to be dialled first, or
  // before the call returns. The relay connections are taken in turn; one that is down is
  // passed over for one that is up (and dialled meanwhile); when none is up the subscription
  // waits for its connection's dial, one dial at a time per connection, whose failure fails
  // every subscription waiting for it. A subscription whose context has ended by then is
  // dropped. The chain must confirm it within relaySubscribeTimeout; a connection on which
  // nothing came meanwhile is ended then.
  using ListenedDone = std::function<void(rt::Result<std::shared_ptr<ListenedSubscription>>)>;
  void SubscribeAsync(const rt::Context& ctx, const std::string& ns, const std::vector<std::string>& params,
                      std::shared_ptr<MuxListener> listener, ListenedDone done);
  rt::Result<std::shared_ptr<TypedSubscription>> SubscribeNewHead(const rt::Context& ctx, rt::Chan<ethrpc::Header> ch);
  rt::Result<std::shared_ptr<TypedSubscription>> SubscribeFilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query,
                                                                     rt::Chan<ethrpc::Log> ch);

  rt::Result<std::shared_ptr<MuxConn>> currentMux(const rt::Context& ctx);
  // fn runs after every successful redial of the chain client (from the task that redialled,
  // so it must not block): the holders of subscriptions renew them then.
  void OnRedial(std::function<void()> fn);
  void Close();

 private:
  template <class T>
  rt::Result<T> wsCallWithRedial(const rt::Context& ctx, const std::function<rt::Result<T>(const ethrpc::EthClient&)>& call);
  rt::Error redialIfStale(const rt::Context& ctx, const std::shared_ptr<WSChainClient>& stale);
  void runHealthProbe();
  void kickHealthProbe();
  void recordHealthy(double v);
  void recordCounter(const std::string& name, Labels labels);
  std::shared_ptr<WSChainClient> Current() const;
  std::shared_ptr<MuxConn> CurrentMuxConn() const;
  std::shared_ptr<WSSMetrics> Metrics() const;
  template <class T>
  rt::Result<std::shared_ptr<TypedSubscription>> SubscribeTyped(const rt::Context& ctx, std::vector<std::string> params,
                                                                rt::Chan<T> ch,
                                                                std::function<rt::Result<T>(std::string_view)> decode,
                                                                std::string_view failPhrase);

  mutable std::mutex refMu_;  // guards the two references below; never held while waiting
  std::shared_ptr<WSChainClient> rpcClient_;
  std::string wsURL_;  // scheme://host:port
  DialFunc dial_;
  logging::CtxLoggerPtr logger_;
  std::string provider_;
  mutable std::mutex metricsMu_;
  std::shared_ptr<WSSMetrics> metrics_;
  std::mutex redialMu_;
  std::mutex onRedialMu_;
  std::vector<std::function<void()>> onRedial_;
  std::atomic<bool> probeInFlight_{false};
  rt::Context healthCtx_;
  rt::CancelFunc healthCancel_;
  std::optional<threads::Group> healthWG_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::shared_ptr<MuxConn> mux_;
  std::mutex muxMu_;  // the client's own connection's dial
  struct WaitingSubscribe {
    rt::Context ctx;
    std::string ns;
    std::vector<std::string> params;
    std::shared_ptr<MuxListener> listener;
    ListenedDone done;
  };
  static constexpr size_t kOwnConnection = static_cast<size_t>(-1);
  std::shared_ptr<MuxConn> AliveMuxFor(size_t slot) const;
  // The connection of slot (kOwnConnection: the client's own), dialled when none is alive
  // (waits for the dial). The relay connections' dials never wait for the own one's.
  rt::Result<std::shared_ptr<MuxConn>> muxFor(const rt::Context& ctx, size_t slot);
  rt::Result<std::shared_ptr<MuxConn>> Dial(const rt::Context& ctx, size_t slot);
  // The client has closed: what waits for a dial fails.
  void FailWaitingSubscribes();
  // Dials the connection of relay slot index until no subscription waits for it (a dialling
  // task).
  void DialRounds(size_t index);
  size_t Relays() const;
  size_t SlotOf(size_t index) const;  // kOwnConnection without relay connections
  std::vector<std::shared_ptr<MuxConn>> relayMuxes_;  // under refMu_
  std::atomic<uint64_t> nextRelay_{0};
  void SubscribeOn(const std::shared_ptr<MuxConn>& mux, WaitingSubscribe w);
  struct SlotDial {
    bool dialing = false;
    std::vector<WaitingSubscribe> waiting;  // for the dial in progress
  };
  std::mutex dialMu_;
  std::vector<SlotDial> slotDials_;  // under dialMu_: one per relay slot (one: the own connection)
  muxDialFunc muxDial_;
  WSSSettings settings_;
};

std::shared_ptr<WSSClient> NewWSSClient(std::shared_ptr<WSChainClient> client, std::shared_ptr<MuxConn> mux, std::string url,
                                        DialFunc dial, muxDialFunc muxDial, logging::LoggerPtr logger, std::string provider,
                                        WSSSettings settings = {});

}  // namespace tw::rollup
