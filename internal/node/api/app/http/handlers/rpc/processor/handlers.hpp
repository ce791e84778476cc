#pragma once

// What the processor calls for the node's own methods. Each operation takes the call's
// context (with its deadline and client address) and the positional parameters as received,
// and returns the result as JSON text. A handler chooses a JSON-RPC error by returning an
// rpc::NodeError (possibly wrapped); any other error is answered as an internal error.

#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::processor {

using Params = std::vector<rpc::RawMessage>;

class TarnwellHandler {
 public:
  virtual ~TarnwellHandler() = default;
  virtual rt::Result<rpc::RawMessage> HandleTarnCall(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleGetContractSchema(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleGetTransactionStatus(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnGetTransactionReceipt(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnGetContractState(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnGetContractCode(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnSyncing(const rt::Context& ctx, const Params& params) = 0;
};

class DebugHandler {
 public:
  virtual ~DebugHandler() = default;
  virtual rt::Result<rpc::RawMessage> HandleTarnDbgPing(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnDbgLoadTest(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnDbgTrie(const rt::Context& ctx, const Params& params) = 0;
  virtual rt::Result<rpc::RawMessage> HandleTarnDbgTraceTransaction(const rt::Context& ctx, const Params& params) = 0;
};

}  // namespace tw::processor
