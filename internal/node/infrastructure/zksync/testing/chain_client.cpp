/*
 * Builds the client stack for a test in dependency order: connection, then broker, then the ZkSync
 * that uses both. Settings such as wss and wssMetrics are read during Connect, so later changes to
 * those fields have no effect on it.
 */
#include "internal/node/infrastructure/zksync/testing/chain_client.hpp"

namespace tw::zksync::testing {

rt::Error ChainClient::Connect(uint16_t port, const rt::Context& runCtx, logging::LoggerPtr logger) {
  return Connect(port, port, runCtx, std::move(logger));
}

rt::Error ChainClient::Connect(uint16_t httpPort, uint16_t wsPort, const rt::Context& runCtx, logging::LoggerPtr logger) {
  if (!logger) logger = log.Logger();
  rollup::RollupConfig config{"http://127.0.0.1:" + std::to_string(httpPort), "ws://127.0.0.1:" + std::to_string(wsPort),
                              "anvil", {}, {}};
  config.wss = wss;
  auto c = rollup::NewRollup(logger, config)->Connect(rt::Context::Background(),
                                                            {rollup::WithTransport(NewTransport(logger, metrics, "anvil"))});
  if (!c) return c.error();
  // Members are assigned only after a successful dial, so a failed Connect leaves conn, broker and
  // zk as they were.
  conn = *c;
  conn->WSSClient()->SetMetrics(wssMetrics ? wssMetrics : metrics);
  broker = pubsub::NewBroker(runCtx, logger);
  zk = std::make_shared<ZkSync>(logger, conn, broker, metrics, "anvil");
  return {};
}

}  // namespace tw::zksync::testing
