/*
 * Answers the tarn_ JSON-RPC queries: decodes and checks the parameter, calls the query service,
 * and turns the outcome into JSON or a node error. Failures come in two layers, an error result
 * and a UserErr inside a response that did arrive; the methods look at the error result first,
 * since without a response there is no UserErr to read. Park can wait for a call's block ahead of
 * the call, so it repeats that call's decoding and block check and leaves reporting bad input to
 * the call itself. The block and status checks are shared by the call and contract queries, which
 * keeps their error texts the same.
 */
#include "internal/node/api/app/http/handlers/rpc/processor/tarnwell/handler.hpp"

#include <limits>

#include <fmt/format.h>

#include "internal/node/api/app/http/handlers/rpc/processor/errortext.hpp"
#include "internal/node/api/app/http/handlers/rpc/processor/params/params.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/utils/base64.hpp"
#include "internal/utils/blocknumber.hpp"

namespace tw::tarnwellrpc {
namespace {

// Builds a coded error that can be returned from a function with any rt::Result type. The data
// argument is JSON text already, so a caller with a plain string must quote it first.
rt::Error NodeErr(rpc::ErrorCode code, std::string message, std::optional<rpc::RawMessage> data = std::nullopt) {
  return rpc::NewNodeError(code, std::move(message), std::move(data));
}

// Matches the exact spelling: "Accepted" with a capital is refused, while an empty status becomes
// the accepted one. The error text is fixed and does not echo the input.
rt::Result<std::string> CheckStatus(const std::string& status) {
  if (status.empty()) return std::string(records::kStatusAccepted);
  if (status == records::kStatusAccepted || status == records::kStatusFinalized) return status;
  return NodeErr(rpc::kInvalidParams, records::ErrInvalidStatus.Message());
}

// Empty or "latest": none. The chain's blocks are numbered in 64 bits: a larger number is the
// client's error, not a block the node could look for.
rt::Result<std::optional<eth::BigInt>> CheckBlock(const std::string& text) {
  // An empty optional inside a successful result means the latest block, which is different from a
  // failed result. Callers must test the two apart: !block is an error, !*block is "no number
  // given".
  if (text.empty() || text == "latest") return std::optional<eth::BigInt>{};
  auto n = utils::ParseBlockNumber(text);
  if (!n) return NodeErr(rpc::kInvalidParams, "invalid block number format: " + n.error().Message());
  // The comparison is made on the big integer, before any narrowing: 18446744073709551615 passes
  // and 18446744073709551616 is refused. Park relies on this bound when it casts the number to 64
  // bits.
  if (*n > std::numeric_limits<uint64_t>::max()) {
    return NodeErr(rpc::kInvalidParams, "invalid block number format: block number exceeds 64 bits");
  }
  return std::optional<eth::BigInt>(*n);
}

// A failure to reach the settlement chain, or a chain read that ran out of its time.
bool ChainDown(const rt::Error& err) {
  // Both tests are needed: one recognises the failure from the error itself, the other finds the
  // service's own mark on it.
  return processor::IsChainUnavailable(err) || rt::Is(err, records::ErrChainUnavailable);
}

// The context a service call runs with: a wait done before the call had its task is not done
// again.
rt::Context ServiceContext(const rt::Context& ctx) {
  return processor::WaitsDone(ctx) ? records::WithoutSyncWait(ctx) : ctx;
}

}  // namespace

HandlerProvider::HandlerProvider(logging::CtxLoggerPtr logger, std::shared_ptr<Service> service, HandlerSettings settings)
    : logger_(std::move(logger)), service_(std::move(service)), settings_(settings) {}

// Use this for service error text that goes to a client, because the full text of a chain failure
// can name the node's endpoint. That text goes to the log as a warning and the client gets a fixed
// sentence; other errors go through ClientErrorText.
std::string HandlerProvider::ClientText(const rt::Context& ctx, const rt::Error& err) {
  if (ChainDown(err)) {
    logger_->Warn(ctx, "settlement chain unavailable", "error", err);
    return std::string(processor::kChainUnavailable);
  }
  return processor::ClientErrorText(err);
}

// Only the block decides the wait, so the other fields are left for the call to check. A false
// return means that resume was not taken and will not be run, so the call has to proceed without
// waiting.
bool HandlerProvider::Park(const rt::Context& ctx, const std::string& method, const processor::Params& params,
                           std::function<void()> resume) {
  std::string blockText;
  if (method == "tarn_call") {
    auto req = params::DecodeTarnCall(params);
    if (!req) return false;
    blockText = std::move(req->BlockNumber);
  } else if (method == "tarn_getContractState" || method == "tarn_getContractCode") {
    auto req = params::DecodeContractQuery(params);
    if (!req) return false;
    blockText = std::move(req->BlockNumber);
  } else {
    return false;
  }
  auto block = CheckBlock(blockText);
  if (!block) return false;  // answered by the call
  std::optional<uint64_t> target;
  // The first star opens the result and the second the optional, so "0x10" gives the target 16.
  // With "latest" the target stays empty and the service waits for its latest synced block
  // instead.
  if (*block) target = static_cast<uint64_t>(**block < 0 ? eth::BigInt(-**block) : **block);
  return service_->WhenSynced(ctx, target, std::move(resume));
}

// The order of the checks is visible to clients: with several bad fields, the first one checked
// here names the error. The data is decoded last, after the cheaper checks have passed.
rt::Result<rpc::RawMessage> HandlerProvider::HandleTarnCall(const rt::Context& ctx, const processor::Params& params) {
  auto req = params::DecodeTarnCall(params);
  if (!req) return req.error();
  // The limit counts characters of the hex text, prefix included, not decoded bytes:
  // "0x0123456789" counts as 12 although it holds five bytes. Measuring the text lets an oversized
  // one be refused before it is decoded.
  if (settings_.maxCalldataBytes > 0 && static_cast<int64_t>(req->Data.size()) > settings_.maxCalldataBytes) {
    return NodeErr(rpc::kInvalidParams, fmt::format("calldata length {} exceeds maximum allowed {}", req->Data.size(),
                                                    settings_.maxCalldataBytes));
  }
  records::TarnCallArgs args;
  // Addresses are read loosely here: a short one such as "0x0a" is padded on the left and an empty
  // one becomes the zero address. ContractQuery is strict instead.
  auto from = params::LooseAddress("from", req->From);
  if (!from) return from.error();
  auto to = params::LooseAddress("to", req->To);
  if (!to) return to.error();
  args.From = *from;
  args.To = *to;
  auto status = CheckStatus(req->Status);
  if (!status) return status.error();
  args.Status = *status;
  auto block = CheckBlock(req->BlockNumber);
  if (!block) return block.error();
  args.Block = *block;
  // An empty list is not the same as no list: it sets LeaderData with no outputs in it, while a
  // missing list leaves LeaderData unset. The service can tell the two apart.
  if (req->LeaderResults) {
    entities::ConsensusLeaderPublicData leader;
    for (const auto& item : *req->LeaderResults) {
      auto bytes = params::LooseHex("leader_results", item);
      if (!bytes) return bytes.error();
      leader.EqOutputs.push_back(std::move(*bytes));
    }
    args.LeaderData = std::move(leader);
  }
  if (req->Type == "read") {
    if (req->Value != 0) return NodeErr(rpc::kInvalidParams, "read calls cannot include a value (must be 0 or null)");
    args.Type = 2;
  } else if (req->Type == "write") {
    args.Type = 0;
  } else if (req->Type == "deploy") {
    args.Type = 1;
  } else {
    return NodeErr(rpc::kInvalidParams,
                   "invalid transaction type '" + rpc::Cut(req->Type) + "': must be 'read', 'write', or 'deploy'");
  }
  args.Value = req->Value;
  constexpr int64_t kMaxGas = std::numeric_limits<int64_t>::max();
  // The gas limit is a 256-bit number, so it is compared before the cast; 2^80 - 1 becomes the
  // largest int64 instead of being cut to its low bits.
  int64_t gas = req->GasLimit >= eth::U256(kMaxGas) ? kMaxGas : static_cast<int64_t>(req->GasLimit);
  // The default must come before the cap. With a cap of 1000 and no gas given, 0 becomes 300000
  // and then 1000; the other way round the call would run with 300000.
  if (gas == 0) gas = kDefaultGas;
  if (settings_.maxCallGas > 0 && gas > settings_.maxCallGas) gas = settings_.maxCallGas;
  args.Gas = gas;
  auto data = params::LooseHex("data", req->Data);
  if (!data) return data.error();
  args.Data = std::move(*data);

  auto res = service_->TarnCall(ServiceContext(ctx), args);
  if (!res) return res.error();
  // The order matters, as the last return takes whatever the earlier tests did not. The errors
  // after the block-ahead one carry the call's output as quoted hex without a prefix, for example
  // "dead", or "" when there is no output.
  if (res->UserErr) {
    const rt::Error& ue = res->UserErr;
    if (rt::Is(ue, records::ErrBlockAhead)) return NodeErr(rpc::kInvalidParams, ue.Message());
    rpc::RawMessage hexData = rpc::QuoteJSON(eth::HexEncode(res->Data));
    if (rt::Is(ue, records::ErrContractNotFound)) {
      return NodeErr(rpc::kNotFound, "contract not found at address " + rpc::Cut(req->To), hexData);
    }
    if (rt::Is(ue, records::ErrZelkorNotSynced)) return NodeErr(rpc::kServerError, ClientText(ctx, ue), hexData);
    return NodeErr(rpc::kServerError, "execution failed: " + ClientText(ctx, ue), hexData);
  }
  return records::TarnCallJSON(*res);
}

// The code and state responses are different types, so both are reduced to err, userErr and
// result, and one set of error rules serves the two methods. At most one of err and userErr is
// set.
rt::Result<rpc::RawMessage> HandlerProvider::ContractQuery(const rt::Context& ctx, const processor::Params& params,
                                                           bool code) {
  auto req = params::DecodeContractQuery(params);
  if (!req) return req.error();
  auto status = CheckStatus(req->Status);
  if (!status) return status.error();
  auto block = CheckBlock(req->BlockNumber);
  if (!block) return block.error();
  auto address = params::StrictAddress(req->Address);
  if (!address) return NodeErr(rpc::kInvalidParams, "invalid address format: " + rpc::Cut(req->Address));
  const std::string_view what = code ? "code" : "state";
  rt::Error err;
  rt::Error userErr;
  std::string result;
  const rt::Context sctx = ServiceContext(ctx);
  if (code) {
    auto r = service_->GetContractCode(sctx, *address, *block, *status);
    if (!r) err = r.error();
    else {
      userErr = r->UserErr;
      result = r->Code;
    }
  } else {
    auto r = service_->GetContractState(sctx, *address, *block, *status);
    if (!r) err = r.error();
    else {
      userErr = r->UserErr;
      result = r->State;
    }
  }
  // An answer over its size cap is told as invalid parameters and a chain failure as such. What
  // remains is logged with its cause, while the client gets a general text without it.
  if (err) {
    if (rt::Is(err, records::ErrAnswerTooLarge)) return NodeErr(rpc::kInvalidParams, err.Message());
    if (ChainDown(err)) return NodeErr(rpc::kServerError, ClientText(ctx, err));
    logger_->Error(ctx, code ? "failed to get contract code" : "failed to get contract state", "error", err, "address",
                   req->Address, "blockNumber", req->BlockNumber, "status", req->Status);
    return NodeErr(rpc::kServerError, fmt::format("failed to retrieve contract {} for address {}", what, req->Address));
  }
  // A block not synced yet is not a state that does not exist: the client is told so.
  if (rt::Is(userErr, records::ErrBlockAhead)) return NodeErr(rpc::kInvalidParams, userErr.Message());
  if (rt::Is(userErr, records::ErrZelkorNotSynced)) return NodeErr(rpc::kServerError, userErr.Message());
  // Must stay after the two block tests: a remaining UserErr, whatever its kind, is told as "not
  // found".
  if (userErr) return NodeErr(rpc::kNotFound, fmt::format("contract {} not found at address {}", what, req->Address));
  return rpc::QuoteJSON(result);
}

rt::Result<rpc::RawMessage> HandlerProvider::HandleTarnGetContractCode(const rt::Context& ctx,
                                                                      const processor::Params& params) {
  return ContractQuery(ctx, params, true);
}

rt::Result<rpc::RawMessage> HandlerProvider::HandleTarnGetContractState(const rt::Context& ctx,
                                                                       const processor::Params& params) {
  return ContractQuery(ctx, params, false);
}

rt::Result<rpc::RawMessage> HandlerProvider::HandleGetContractSchema(const rt::Context& ctx, const processor::Params& params) {
  auto req = params::DecodeContractSchema(params);
  if (!req) return req.error();
  // As with calldata, the text is measured and not the bytes: 12 base64 characters count as 12
  // though they decode to at most 9 bytes.
  if (settings_.maxContractCodeBytes > 0 && static_cast<int64_t>(req->Code.size()) > settings_.maxContractCodeBytes) {
    return NodeErr(rpc::kInvalidParams, fmt::format("contract code length {} exceeds maximum allowed {}", req->Code.size(),
                                                    settings_.maxContractCodeBytes));
  }
  auto code = utils::Base64Decode(req->Code);
  if (!code) return NodeErr(rpc::kInvalidParams, "invalid base64 code: " + code.error().Message());
  auto r = service_->GetContractSchema(ctx, *code);
  if (!r) {
    logger_->Error(ctx, "failed to get contract schema", "error", r.error());
    return r.error();
  }
  if (r->UserErr) return NodeErr(rpc::kServerError, ClientText(ctx, r->UserErr));
  // The schema is already JSON, so it is returned unquoted, unlike the code and state strings.
  return r->Schema;
}

rt::Result<rpc::RawMessage> HandlerProvider::HandleTarnGetTransactionReceipt(const rt::Context& ctx,
                                                                            const processor::Params& params) {
  auto req = params::DecodeTransactionReceipt(params);
  if (!req) return req.error();
  auto id = params::TransactionID(req->TxID);
  if (!id) return id.error();
  rt::Context lctx = logging::AddFields(ctx, "txID", req->TxID);
  auto r = service_->GetTransactionReceipt(lctx, *id);
  if (!r) logger_->Error(lctx, "failed to get transaction receipt", "error", r.error());
  // A chain that cannot be asked says nothing of whether the transaction exists.
  if (!r && ChainDown(r.error())) return NodeErr(rpc::kServerError, ClientText(lctx, r.error()));
  // Other failures of the service are told as "not found" too, so the log line above is where
  // their cause can be seen.
  if (!r || r->UserErr) return NodeErr(rpc::kNotFound, "transaction not found: " + rpc::Cut(req->TxID));
  return records::TransactionDataJSON(r->Data);
}

rt::Result<rpc::RawMessage> HandlerProvider::HandleGetTransactionStatus(const rt::Context& ctx,
                                                                       const processor::Params& params) {
  auto req = params::DecodeTransactionStatus(params);
  if (!req) return req.error();
  auto id = params::TransactionID(req->TxID);
  if (!id) return id.error();
  rt::Context lctx = logging::AddFields(ctx, "txID", req->TxID);
  // The id is encoded again from its bytes, so the service gets lower-case hex without a prefix
  // however the client wrote it. The timestamp stays optional, which keeps 0 apart from none.
  auto r = service_->GetTransactionStatus(lctx, eth::HexEncode(id->Span()), req->Timestamp);
  if (!r) {
    logger_->Error(lctx, "failed to get transaction status", "error", r.error());
    if (ChainDown(r.error())) return NodeErr(rpc::kServerError, ClientText(lctx, r.error()));
    return r.error();
  }
  if (r->UserErr) return NodeErr(rpc::kServerError, ClientText(lctx, r->UserErr));
  return records::TransactionStatusJSON(*r);
}

// The parameters are ignored, so extra ones are no error.
rt::Result<rpc::RawMessage> HandlerProvider::HandleTarnSyncing(const rt::Context& ctx, const processor::Params&) {
  auto r = service_->GetZelkorSyncStatus(ctx);
  if (!r) return NodeErr(rpc::kServerError, "failed to get sync status: " + ClientText(ctx, r.error()));
  return records::SyncingJSON(*r);
}

}  // namespace tw::tarnwellrpc
