/*
 * Narrow interfaces stand between the JSON-RPC debug handler and the services that do the work, so
 * the handler can be given a real service or a test double. The two templates adapt an object
 * whose class does not derive from an interface: they share ownership of it and forward each call
 * unchanged. RequestHandler holds a logger and one object behind each interface, and implements
 * the four debug operations the processor calls.
 */
#pragma once

// The tarn_dbg_ methods: "tarn_dbg_ping" answers "pong", "tarn_dbg_load_test" null,
// "tarn_dbg_trie" the storage trie one transaction round left, "tarn_dbg_traceTransaction" the
// record of one round's run (stored, or made by running the round again).

#include <memory>

#include "internal/node/api/app/http/handlers/rpc/processor/handlers.hpp"
#include "internal/node/infrastructure/tarnwell/records.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::debugrpc {

namespace records = ::tw::tarnwell;

class Service {
 public:
  virtual ~Service() = default;
  virtual rt::Error ProcessTarnDbgLoadTest(const rt::Context& ctx) = 0;
  virtual rt::Result<std::string> ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid) = 0;
};

class TarnwellService {
 public:
  virtual ~TarnwellService() = default;
  virtual rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context& ctx,
                                                                                   const dbcommon::TxID& id,
                                                                                   uint8_t round) = 0;
};

// Any objects with those operations, seen through the interfaces.
template <class S>
class ServiceOf final : public Service {
 public:
  // The object must not be null: the forwarding calls use s_ without a check.
  explicit ServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  rt::Error ProcessTarnDbgLoadTest(const rt::Context& ctx) override { return s_->ProcessTarnDbgLoadTest(ctx); }
  rt::Result<std::string> ProcessTarnDbgTrie(const rt::Context& ctx, const dbcommon::TxUID& uid) override {
    return s_->ProcessTarnDbgTrie(ctx, uid);
  }

 private:
  std::shared_ptr<S> s_;
};

// The same adapter for the trace operation. A class that already derives from TarnwellService
// needs no wrapping and can be handed to RequestHandler directly.
template <class S>
class TarnwellServiceOf final : public TarnwellService {
 public:
  explicit TarnwellServiceOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  rt::Result<records::DebugTraceTransactionResponse> DebugTraceTransaction(const rt::Context& ctx, const dbcommon::TxID& id,
                                                                           uint8_t round) override {
    return s_->DebugTraceTransaction(ctx, id, round);
  }

 private:
  std::shared_ptr<S> s_;
};

// It takes shared ownership of its three collaborators, so they live at least as long as the
// handler. Each operation follows the contract of processor::DebugHandler: positional parameters
// in, JSON text or an error out.
class RequestHandler final : public processor::DebugHandler {
 public:
  RequestHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Service> debug, std::shared_ptr<TarnwellService> tarnwell)
      : logger_(std::move(logger)), debug_(std::move(debug)), tarnwell_(std::move(tarnwell)) {}

  rt::Result<rpc::RawMessage> HandleTarnDbgPing(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnDbgLoadTest(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnDbgTrie(const rt::Context& ctx, const processor::Params& params) override;
  rt::Result<rpc::RawMessage> HandleTarnDbgTraceTransaction(const rt::Context& ctx, const processor::Params& params) override;

 private:
  // Takes the failure together with the transaction ID as text and the name of the action that
  // failed, which gives it what it needs to word an answer.
  rt::Error Classify(const rt::Context& ctx, const rt::Error& err, const std::string& txID, std::string_view action);

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Service> debug_;
  std::shared_ptr<TarnwellService> tarnwell_;
};

}  // namespace tw::debugrpc
