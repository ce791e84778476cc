/*
 * Turns a transaction round into a text dump of its contract's storage trie: the round's record
 * gives the address and version, and the dump is rendered from those two.
 */
#include "internal/node/services/debug/service.hpp"

#include <fmt/format.h>

#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/tarnwell/records.hpp"

namespace tw::services::debug {

rt::Result<std::string> ServiceProvider::ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid) {
  auto data = accounts_->GetTxData(uid);
  if (!data) {
    // Mark adds the not-found kind callers test for; other read errors pass through unchanged.
    if (rt::Is(data.error(), dbcommon::ErrNotFound)) return tarnwell::Mark(data.error(), tarnwell::ErrTransactionNotFound);
    return data.error();
  }
  logger_->Debug(ctx, "got txData", "data", data->Address.Hex() + "@" + data->SeqID.String());
  auto dump = contracts_->DumpDebugTrie(ctx, data->Address, data->SeqID, maxTrieBytes_);
  // Only the size error gets the text naming the limit; other dump errors go back as they are.
  if (!dump && rt::Is(dump.error(), dbcommon::ErrTooLarge)) {
    return tarnwell::Annotate(
        fmt::format("trie dump exceeds node.rpc.max_contract_state_bytes ({} bytes)", maxTrieBytes_),
        {dump.error()});
  }
  return dump;
}

}  // namespace tw::services::debug
