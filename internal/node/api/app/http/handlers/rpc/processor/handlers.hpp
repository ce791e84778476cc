#pragma once

// What the processor calls for the node's own methods. Each operation takes the call's
// context (with its deadline and client address) and the positional parameters as received,
// and returns the result as JSON text. A handler chooses a JSON-RPC error by returning an
// rpc::NodeError (possibly wrapped); any other error is answered as an internal error.

#include <functional>
#include <string>
#include <vector>

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

namespace tw::processor {

using Params = std::vector<rpc::RawMessage>;

// Marks the context of calls whose waits (Park) are done before they were given a task: a
// handler then does not wait again on the task, it answers from what there is.
rt::Context WithWaitsDone(const rt::Context& ctx);
bool WaitsDone(const rt::Context& ctx);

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
  // Asked before a call that the front end would give a task: true when the call waits first
  // for something still to come (a block not yet synced), without a task; resume then runs once,
  // from another task, when it has come or the wait's time is up. False: the call runs now.
  virtual bool Park(const rt::Context&, const std::string& /*method*/, const Params&, std::function<void()> /*resume*/) {
    return false;
  }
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
