/*
 * Builds the account command's wallet service from the bottom up: RPC client, chain id, key store,
 * wallet, then the provider over them. The chain id is asked from the node over RPC, so an
 * unreachable node fails the build before the key store is opened.
 */
#include "internal/node/command/account/wallet.hpp"

#include "internal/node/command/common/rollup_settings.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/platform/eth/keystore.hpp"

namespace tw::command::account {

rt::Result<std::shared_ptr<WalletService>> BuildWalletService(const rt::Context& ctx, const logging::LoggerPtr& logger,
                                                              const config::Config& cfg) {
  // The steps sit in a lambda so that each can return early with its own wrap, while the single
  // check after the call adds "build wallet service" around whichever step failed.
  auto build = [&]() -> rt::Result<std::shared_ptr<WalletService>> {
    auto connector = rollup::NewRollup(logging::NewNoLogger(), common::RollupSettings(cfg.Rollup));
    auto client = connector->ConnectZkSyncRPC(ctx);
    if (!client) return rt::Wrap("build zksync client", client.error());
    auto chainId = (*client)->ChainID(ctx);
    if (!chainId) return rt::Wrap("get chain ID", chainId.error());

    // An empty setting is refused here, before a directory is resolved from it and opened.
    if (cfg.Node.KeyStoreDir.empty()) return rt::Wrap("build keystore", rt::New("keystore directory is not configured"));
    auto keyStore = eth::KeyStore::Open(cfg.KeyStoreDir());
    if (!keyStore) return rt::Wrap("build keystore", keyStore.error());

    auto wallet = wallet::Wallet::NewWallet(logger, *keyStore, *chainId);
    if (!wallet) return rt::Wrap("build wallet", wallet.error());
    return services::wallet::NewServiceProvider(logger, services::wallet::NewSystemCryptoGenerator(),
                                                services::wallet::AdaptWallet(*wallet));
  };
  auto service = build();
  if (!service) return rt::Wrap("build wallet service", service.error());
  return service;
}

}  // namespace tw::command::account
