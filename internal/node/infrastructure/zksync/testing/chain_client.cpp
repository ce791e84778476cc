#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"

namespace tw::zksync::testing {

rt::Error ChainClient::Connect(uint16_t port, const rt::Context& runCtx, logging::LoggerPtr logger) {
  if (!logger) logger = log.Logger();
  using namespace std::chrono_literals;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  rollup::RollupConfig config{"http://" + host, "ws://" + host, "anvil", {}, {}};
  config.wss.healthPeriod = 1s;
  auto c = rollup::NewRollup(logger, config)->Connect(rt::Context::Background(),
                                                            {rollup::WithTransport(NewTransport(logger, metrics, "anvil"))});
  if (!c) return c.error();
  conn = *c;
  conn->WSSClient()->SetMetrics(metrics);
  broker = pubsub::NewBroker(runCtx, logger);
  zk = std::make_shared<ZkSync>(logger, conn, broker, metrics, "anvil");
  return {};
}

}  // namespace tw::zksync::testing
