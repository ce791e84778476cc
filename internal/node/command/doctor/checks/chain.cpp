#include "internal/node/command/common/rollup_settings.hpp"
#include "internal/node/command/doctor/checks/checks.hpp"
#include "internal/node/command/doctor/checks/print.hpp"
#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::command::doctor::checks {
namespace {

bool CheckRPC(cli::Command& cmd, const rollup::Rollup& connector, const std::string& url, const DoctorSettings& s) {
  if (url.empty()) {
    Line(cmd, "  ✗ Tarnwell Chain RPC: Not configured");
    Line(cmd, "    Fix: Set 'tarnwellchainrpcurl' in your config file");
    return false;
  }
  auto [ctx, cancel] = rt::WithTimeout(cmd.Context(), s.chainProbeTimeout);
  auto client = connector.ConnectZkSyncRPC(ctx);
  if (!client) {
    cancel();
    Printf(cmd, "  ✗ Tarnwell Chain RPC: Failed to connect to {}\n", httpclient::RedactURL(url));
    Printf(cmd, "    Error: {}\n", client.error().Message());
    Line(cmd, "    Fix: Ensure Tarnwell Chain is running and accessible at the configured URL");
    return false;
  }
  auto quiet = logging::NewNoLogger();
  auto err = rollup::CheckEthereumConnection(ctx, client->get(), *quiet);
  cancel();
  if (err) {
    Printf(cmd, "  ✗ Tarnwell Chain RPC: Connected but health check failed\n");
    Printf(cmd, "    Error: {}\n", err.Message());
    Line(cmd, "    Fix: Check Tarnwell Chain logs for errors or ensure it is fully synced");
    return false;
  }
  Printf(cmd, "  ✓ Tarnwell Chain RPC: Connected to {}\n", httpclient::RedactURL(url));
  return true;
}

bool CheckWebSocket(cli::Command& cmd, const rollup::Rollup& connector, const std::string& url,
                    const DoctorSettings& s) {
  if (url.empty()) {
    Line(cmd, "  ✗ Tarnwell Chain WebSocket: Not configured");
    Line(cmd, "    Fix: Set 'tarnwellchainwebsocketurl' in your config file");
    return false;
  }
  auto [ctx, cancel] = rt::WithTimeout(cmd.Context(), s.chainProbeTimeout);
  auto client = connector.ConnectZkSyncWebSocket(ctx);
  if (!client) {
    cancel();
    Printf(cmd, "  ✗ Tarnwell Chain WebSocket: Failed to connect to {}\n", httpclient::RedactURL(url));
    Printf(cmd, "    Error: {}\n", client.error().Message());
    Line(cmd, "    Fix: Ensure Tarnwell Chain is running and WebSocket endpoint is accessible");
    return false;
  }
  auto quiet = logging::NewNoLogger();
  auto err = rollup::CheckEthereumConnection(ctx, &(*client)->Eth(), *quiet);
  (*client)->Close();
  cancel();
  if (err) {
    Printf(cmd, "  ✗ Tarnwell Chain WebSocket: Connected but health check failed\n");
    Printf(cmd, "    Error: {}\n", err.Message());
    Line(cmd, "    Fix: Check Tarnwell Chain logs for errors or ensure it is fully synced");
    return false;
  }
  Printf(cmd, "  ✓ Tarnwell Chain WebSocket: Connected to {}\n", httpclient::RedactURL(url));
  return true;
}

}  // namespace

bool CheckTarnwellChain(cli::Command& cmd, const config::Config& cfg, const DoctorSettings& settings) {
  rollup::Rollup connector(logging::NewNoLogger(), common::RollupSettings(cfg.Rollup));
  const bool rpc = CheckRPC(cmd, connector, cfg.Rollup.TarnwellChainRpcURL, settings);
  const bool ws = CheckWebSocket(cmd, connector, cfg.Rollup.TarnwellChainWebSocketURL, settings);
  Line(cmd, rpc && ws ? "  All Tarnwell Chain checks passed!" : "  Some Tarnwell Chain checks failed!");
  return rpc && ws;
}

}  // namespace tw::command::doctor::checks
