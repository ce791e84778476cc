#pragma once

// The tarn_ query methods: each checks and decodes its one parameter, applies the size
// limits, asks the query service, and answers its result or a JSON-RPC error with a fixed code
// and message. The handler holds nothing but its settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/node/api/app/http/handlers/rpc/processor/handlers.hpp"
#include "internal/node/infrastructure/tarnwell/records.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::tarnwellrpc {

namespace records = ::tw::tarnwell;

// The query service as the handler uses it. Business failures come back in the responses'
// UserErr; the error result is a failure of the node itself.
class Service {
 public:
  virtual ~Service() = default;
  virtual rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context& ctx,
                                                                                   const dbcommon::TxID& id,
                                                                                   uint8_t round) = 0;
  virtual rt::Result<records::TarnCallResponse> TarnCall(const rt::Context& ctx, const records::TarnCallArgs& args) = 0;
  virtual rt::Result<records::GetContractCodeResponse> GetContractCode(const rt::Context& ctx, const eth::Address& address,
                                                                       const std::optional<eth::BigInt>& block,
                                                                       const std::string& status) = 0;
  virtual rt::Result<records::GetContractSchemaResponse> GetContractSchema(const rt::Context& ctx,
                                                                           const eth::Bytes& code) = 0;
  virtual rt::Result<records::GetContractStateResponse> GetContractState(const rt::Context& ctx,
                                                                         const eth::Address& address,
                                                                         const std::optional<eth::BigInt>& block,
                                                                         const std::string& status) = 0;
  virtual rt::Result<records::ZelkorSyncStatusResult> GetZelkorSyncStatus(const rt::Context& ctx) = 0;
  virtual rt::Result<records::GetTransactionReceiptResponse> GetTransactionReceipt(const rt::Context& ctx,
                                                                                   const eth::Hash& id) = 0;
  virtual rt::Result<records::GetTransactionStatusResponse> GetTransactionStatus(const rt::Context& ctx,
                                                                                 const std::string& id,
                                                                                 std::optional<int64_t> timestamp) = 0;
  // Calls resume once the block is synced (none: the latest synced block, once there is one) or
  // the wait's time is up, without holding a task meanwhile; false (resume not called) when
  // there is nothing to wait for.
  virtual bool WhenSynced(const rt::Context&, std::optional<uint64_t> /*block*/, std::function<void()> /*resume*/) {
    return false;
  }
};

// Any object with the Service operations, seen as a Service.
template <class S>
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context& ctx, const dbcommon::TxID& id,
                                                                           uint8_t round) override {
    return s_->DebugTraceTransaction(ctx, id, round);
  }
  rt::Result<records::TarnCallResponse> TarnCall(const rt::Context& ctx, const records::TarnCallArgs& args) override {
    return s_->TarnCall(ctx, args);
  }
  rt::Result<records::GetContractCodeResponse> GetContractCode(const rt::Context& ctx, const eth::Address& address,
                                                               const std::optional<eth::BigInt>& block,
                                                               const std::string& status) override {
    return s_->GetContractCode(ctx, address, block, status);
  }
  rt::Result<records::GetContractSchemaResponse> GetContractSchema(const rt::Context& ctx, const eth::Bytes& code) override {
    return s_->GetContractSchema(ctx, code);
  }
  rt::Result<records::GetContractStateResponse> GetContractState(const rt::Context& ctx, const eth::Address& address,
                                                                 const std::optional<eth::BigInt>& block,
                                                                 const std::string& status) override {
    return s_->GetContractState(ctx, address, block, status);
  }
  rt::Result<records::ZelkorSyncStatusResult> GetZelkorSyncStatus(const rt::Context& ctx) override {
    return s_->GetZelkorSyncStatus(ctx);
  }
  rt::Result<records::GetTransactionReceiptResponse> GetTransactionReceipt(const rt::Context& ctx,
                                                                           const eth::Hash& id) override {
    return s_->GetTransactionReceipt(ctx, id);
  }
  rt::Result<records::GetTransactionStatusResponse> GetTransactionStatus(const rt::Context& ctx, const std::string& id,
                                                                         std::optional<int64_t> timestamp) override {
    return s_->GetTransactionStatus(ctx, id, timestamp);
  }
  bool WhenSynced(const rt::Context& ctx, std::optional<uint64_t> block, std::function<void()> resume) override {
    return s_->WhenSynced(ctx, block, std::move(resume));
  }

 private:
  std::shared_ptr<S> s_;
};

// The gas a call runs with when it gives none (milliseconds).
inline constexpr int64_t kDefaultGas = 300000;

struct HandlerSettings {
  int64_t maxCalldataBytes = 0;      // node.rpc.max_calldata_bytes; 0 or less: no limit
  int64_t maxContractCodeBytes = 0;  // node.rpc.max_contract_code_bytes; 0 or less: no limit
  int64_t maxCallGas = 0;            // node.rpc.max_call_gas; 0 or less: no cap
};

class HandlerProvider final : public processor::TarnwellHandler {
 public:
  HandlerProvider(logging::CtxLoggerPtr logger, std::shared_ptr<Service> service, HandlerSettings settings);

  rt::Result<rpc::RawMessage> HandleTarnCall(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleGetContractSchema(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleGetTransactionStatus(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnGetTransactionReceipt(const rt::Context& ctx,
                                                              const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnGetContractState(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnGetContractCode(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnSyncing(const rt::Context& ctx, const processor::Params& params) override;
  // tarn_call, tarn_getContractState and tarn_getContractCode wait for their block here, not on
  // a task.
  bool Park(const rt::Context& ctx, const std::string& method, const processor::Params& params,
            std::function<void()> resume) override;

 private:
  rt::Result<rpc::RawMessage> ContractQuery(const rt::Context& ctx, const processor::Params& params, bool code);
  // The text of a service's failure as the client sees it; a failure to reach the settlement
  // chain is logged (with the chain's endpoint) and told as such.
  std::string ClientText(const rt::Context& ctx, const rt::Error& err);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Service> service_;
  HandlerSettings settings_;
};

}  // namespace tw::tarnwellrpc
