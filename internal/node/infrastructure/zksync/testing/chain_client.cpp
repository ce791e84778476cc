#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"

namespace tw::zksync::testing {

rt::Error ChainClient::Connect(uint16_t port, const rt::Context& runCtx) {
  using namespace std::chrono_literals;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  rollup::RollupConfig config{"http://" + host, "ws://" + host, "anvil", {}, {}};
  config.wss.healthPeriod = 1s;
  auto c = rollup::NewRollup(log.Logger(), config)->Connect(rt::Context::Background(),
                                                            {rollup::WithTransport(NewTransport(log.Logger(), metrics, "anvil"))});
  if (!c) return c.error();
  conn = *c;
  conn->WSSClient()->SetMetrics(metrics);
  broker = pubsub::NewBroker(runCtx, log.Logger());
  zk = std::make_shared<ZkSync>(log.Logger(), conn, broker, metrics, "anvil");
  return {};
}

}  // namespace tw::zksync::testing
