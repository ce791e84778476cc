/*
 * Answers the debug methods: each decodes its parameters where it needs them, calls the debug or
 * tarnwell service and returns the result as raw JSON text. Errors from decoding go back as they
 * are, while those of the trie and trace lookups pass through Classify, which logs them and picks
 * the code the client sees.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/debug/handler.hpp"

#include "internal/node/api/app/http/handlers/rpc/processor/errortext.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/params/params.hpp"

namespace tw::debugrpc {

rt::Result<rpc::RawMessage> RequestHandler::HandleTarnDbgPing(const rt::Context&, const processor::Params&) {
  return rpc::RawMessage("\"pong\"");
}

// Success has no data to report and is answered with JSON null; an error is returned without going
// through Classify.
rt::Result<rpc::RawMessage> RequestHandler::HandleTarnDbgLoadTest(const rt::Context& ctx, const processor::Params&) {
  TW_RETURN_IF_ERROR(debug_->ProcessTarnDbgLoadTest(ctx));
  return rpc::RawMessage("null");
}

rt::Result<rpc::RawMessage> RequestHandler::HandleTarnDbgTrie(const rt::Context& ctx, const processor::Params& params) {
  auto req = params::DecodeDebugTx(params);
  if (!req) return req.error();
  auto id = params::DebugTrieID(req->TxID);
  if (!id) return id.error();
  auto dump = debug_->ProcessTarnDbgTrie(ctx, dbcommon::NewTxUID(dbcommon::TxID::FromBytes(id->Span()), req->Round));
  if (!dump) return Classify(ctx, dump.error(), req->TxID, "failed to dump debug trie");
  // The dump is plain text and must be quoted to become a JSON string.
  return rpc::QuoteJSON(*dump);
}

rt::Result<rpc::RawMessage> RequestHandler::HandleTarnDbgTraceTransaction(const rt::Context& ctx,
                                                                         const processor::Params& params) {
  auto req = params::DecodeDebugTx(params);
  if (!req) return req.error();
  auto id = params::DebugTraceID(req->TxID);
  if (!id) return id.error();
  auto trace = tarnwell_->DebugTraceTransaction(ctx, dbcommon::TxID::FromBytes(id->Span()), req->Round);
  if (!trace) return Classify(ctx, trace.error(), req->TxID, "failed to get transaction trace");
  return records::DebugTraceJSON(*trace);
}

// Known causes are looked for first, through any wrapping, and become kNotFound with a warning in
// the log; the rest become kInternalError.
rt::Error RequestHandler::Classify(const rt::Context& ctx, const rt::Error& err, const std::string& txID,
                                   std::string_view action) {
  // The id comes from the client, so the cut form is used in both the log and the reply.
  const std::string id = rpc::Cut(txID);
  if (rt::Is(err, records::ErrTransactionNotFound)) {
    logger_->Warn(ctx, "transaction not found", "error", err, "txID", id);
    return rpc::NewNodeError(rpc::kNotFound, "transaction not found: " + id);
  }
  if (rt::Is(err, records::ErrRoundNotFound)) {
    logger_->Warn(ctx, "round not found", "error", err, "txID", id);
    return rpc::NewNodeError(rpc::kNotFound, err.Message());
  }
  // action serves twice, as the log message and as the start of the client's text.
  logger_->Error(ctx, action, "error", err, "txID", id);
  return rpc::NewNodeError(rpc::kInternalError, std::string(action) + ": " + processor::ClientErrorText(err));
}

}  // namespace tw::debugrpc
