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
  // maxBytes (0: none): past it, dbcommon::ErrTooLarge, found while rendering.
  virtual rt::Result<std::string> DumpDebugTrie(const rt::Context& ctx, const eth::Address& address,
                                                dbcommon::SeqID version, size_t maxBytes) const = 0;
};

class ServiceProvider {
 public:
  ServiceProvider(logging::CtxLoggerPtr logger, std::shared_ptr<StorageRepo> contracts, std::shared_ptr<AccountRepo> accounts)
      : logger_(std::move(logger)), contracts_(std::move(contracts)), accounts_(std::move(accounts)) {}
  // The largest dump (node.rpc.max_contract_state_bytes; 0: no cap); set before serving.
  void SetMaxTrieBytes(int64_t n) { maxTrieBytes_ = n < 0 ? 0 : static_cast<size_t>(n); }

  rt::Error ProcessTarnDbgLoadTest(const rt::Context&) { return {}; }
  // A round the store has no record of is (also) tarnwell::ErrTransactionNotFound.
  rt::Result<std::string> ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid);

 private:
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<StorageRepo> contracts_;
  std::shared_ptr<AccountRepo> accounts_;
  size_t maxTrieBytes_ = 0;
};

}  // namespace tw::services::debug
