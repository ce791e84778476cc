#include "internal/node/services/debug/service.hpp"

#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/tarnwell/records.hpp"

namespace tw::services::debug {

rt::Result<std::string> ServiceProvider::ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid) {
  auto data = accounts_->GetTxData(uid);
  if (!data) {
    if (rt::Is(data.error(), dbcommon::ErrNotFound)) return tarnwell::Mark(data.error(), tarnwell::ErrTransactionNotFound);
    return data.error();
  }
  logger_->Debug(ctx, "got txData", "data", data->Address.Hex() + "@" + data->SeqID.String());
  return contracts_->DumpDebugTrie(ctx, data->Address, data->SeqID);
}

}  // namespace tw::services::debug
