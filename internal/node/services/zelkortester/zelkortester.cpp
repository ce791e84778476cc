/*
 * Runs one fixed deploy transaction through the Zelkor facade and turns the outcome into a single
 * error or success.
 */
#include "internal/node/services/zelkortester/zelkortester.hpp"

#include "internal/shared/helpers/retry/retry.hpp"

namespace tw::zelkortester {

zelkorglue::Transaction SelfTestTransaction(rt::WallTime now) {
  zelkorglue::Transaction tx;
  tx.Type = zelkorglue::kTransactionDeploy;
  tx.Tx.UID = dbcommon::NewTxUID(dbcommon::TxID{}, 255);
  tx.Tx.ActivationBlock = 0;
  tx.Calldata = {0x06};  // an empty map
  auto code = SelfTestContract();
  tx.Code.assign(code.begin(), code.end());
  tx.GasLimit = 1'000'000;
  tx.CreatedAt = now;
  return tx;
}

rt::Error Service::TestZelkor(const rt::Context& ctx) {
  // Built once outside the retried function, so each attempt runs the same transaction with the
  // same creation time.
  const zelkorglue::Transaction tx = SelfTestTransaction(std::chrono::system_clock::now());
  dbcommon::NopWriter discard;
  auto rctx = retry::WithRetryOptions(ctx, {retry::Attempts(3), retry::LastErrorOnly(true)});
  return retry::Do(rctx, [&]() -> rt::Error {
    auto out = zelkor_->RunContract(rctx, discard, tx);
    if (out.Err) {
      logger_->Error(rctx, "error running contract", "error", out.Err);
      return out.Err;
    }
    // A run can finish without Err and still end in a contract failure. Returning an error for
    // that too makes retry::Do treat both kinds of failure alike.
    if (out.Result.Kind != zelkor::kResultSuccess) {
      logger_->Error(rctx, "error running contract", "result", static_cast<int64_t>(out.Result.Kind));
      return rt::New("error running contract");
    }
    logger_->Debug(rctx, "Testing zelkor", "result", static_cast<int64_t>(out.Result.Kind));
    return {};
  });
}

}  // namespace tw::zelkortester
