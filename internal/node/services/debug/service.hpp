#pragma once

// The debug service: the storage trie one transaction round left behind, and the load-test
// placeholder.

#include <memory>
#include <string>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbkeys/keys.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::services::debug {

class AccountRepo {
 public:
  virtual ~AccountRepo() = default;
  // The store's not-found error (wrapped) when the round has no record.
  virtual rt::Result<dbkeys::TxDataVal> GetTxData(const dbcommon::TxUID& uid) const = 0;
};

class StorageRepo {
 public:
  virtual ~StorageRepo() = default;
  // A flowchart text of the version's trie, or "<empty>".
  virtual rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& address,
                                                dbcommon::SeqID version) const = 0;
};

class ServiceProvider {
 public:
  ServiceProvider(logging::CtxLoggerPtr logger, std::shared_ptr<StorageRepo> contracts, std::shared_ptr<AccountRepo> accounts)
      : logger_(std::move(logger)), contracts_(std::move(contracts)), accounts_(std::move(accounts)) {}

  rt::Error ProcessTarnDbgLoadTest(const rt::Context&) { return {}; }
  // A round the store has no record of is (also) tarnwell::ErrTransactionNotFound.
  rt::Result<std::string> ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid);

 private:
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<StorageRepo> contracts_;
  std::shared_ptr<AccountRepo> accounts_;
};

}  // namespace tw::services::debug
