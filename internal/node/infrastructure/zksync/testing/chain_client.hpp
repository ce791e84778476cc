#pragma once

// A chain client wired as the node wires it (instrumented transport, WebSocket connection,
// broker), pointed at a chain on a loopback port, with its log lines and metrics kept for tests.

#include <memory>

#include "internal/node/infrastructure/zksync/transport.hpp"
#include "internal/node/infrastructure/zksync/zksync.hpp"
#include "test/support/support.hpp"

namespace tw::zksync::testing {

class RecordingMetrics final : public Metrics, public TransportMetrics, public rollup::WSSMetrics {
 public:
  testsupport::MetricsRecorder rec;
  void IncrementCounter(const std::string& n, const Labels& l) override { rec.Add(n, 1, l); }
  void IncrementCounterBy(const std::string& n, double v, const Labels& l) override { rec.Add(n, v, l); }
  void ObserveHistogram(const std::string& n, double v, const Labels& l) override { rec.Observe(n, v, l); }
  void SetGauge(const std::string& n, double v, const Labels& l) override { rec.Set(n, v, l); }
};

struct ChainClient {
  testsupport::CaptureLogger log;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<pubsub::Broker> broker;
  std::shared_ptr<rollup::Conn> conn;
  std::shared_ptr<ZkSync> zk;
  // The WebSocket side's settings, as the node's but for a health probe every second; set
  // before Connect (a test of a scripted chain that speaks to one connection sets
  // relayConnections to 1, so that the clients' subscriptions share the last one dialled).
  rollup::WSSSettings wss{.healthPeriod = std::chrono::seconds{1}};
  // The WebSocket side's metrics sink in place of the recorder, when set before Connect (a load
  // test that measures the node's own sink).
  std::shared_ptr<rollup::WSSMetrics> wssMetrics;

  // Connects over HTTP and WebSocket to 127.0.0.1:port; the broker lives while runCtx does.
  // logger replaces the captured one (a load test keeps no lines).
  rt::Error Connect(uint16_t port, const rt::Context& runCtx, logging::LoggerPtr logger = nullptr);
  // HTTP to one port, WebSocket to another (a proxy in front of the chain's HTTP side).
  rt::Error Connect(uint16_t httpPort, uint16_t wsPort, const rt::Context& runCtx, logging::LoggerPtr logger = nullptr);
};

}  // namespace tw::zksync::testing
