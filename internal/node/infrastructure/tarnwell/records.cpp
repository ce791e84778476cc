/*
 * Renders the node's records as JSON text, built by hand so that member order, null against empty
 * list, and number against string are fixed exactly. Each renderer chains calls on Object, whose
 * typed adders all end in Raw; lists go through Array, and nested parts are finished first and
 * inserted as ready text. Beside this sit two helpers that attach causes to an error without
 * changing its text, and a context flag that says the sync wait is over.
 */
#include "internal/node/infrastructure/tarnwell/records.hpp"

#include <fmt/format.h>

#include "internal/platform/logging/json_text.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/utils/base64.hpp"
#include "internal/utils/duration.hpp"

namespace tw::tarnwell {
namespace {

// Keys and text values all pass through here, so they share the same quoting and escaping.
std::string QuoteJSON(std::string_view text) {
  std::string out;
  logging::json::AppendString(out, text);
  return out;
}

// Builds one JSON object, members in the order they are added.
class Object {
 public:
  // The value is inserted as it stands, so it must already be valid JSON. The first member opens
  // the brace and later ones add a comma: Num("code", 0) then Str("message", "success") and Done()
  // give {"code":0,"message":"success"}. Duplicate keys are not detected.
  Object& Raw(std::string_view key, std::string_view json) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    out_ += QuoteJSON(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  Object& Str(std::string_view key, std::string_view text) { return Raw(key, QuoteJSON(text)); }
  Object& Num(std::string_view key, uint64_t v) { return Raw(key, std::to_string(v)); }
  // Written as a bare number like the 64-bit form, not as a quoted string, whatever its size.
  Object& Num(std::string_view key, const eth::U256& v) { return Raw(key, v.str()); }
  Object& Bool(std::string_view key, bool v) { return Raw(key, v ? "true" : "false"); }
  std::string Done() {
    // With no member added the opening brace was never written either, so the empty object is a
    // case of its own.
    if (first_) return "{}";
    return out_ + "}";
  }

 private:
  std::string out_;
  bool first_ = true;
};

// The callback must return finished JSON for one item, quotes included. An empty vector gives
// "[]"; callers that want null have to test for it first.
template <class T, class F>
std::string Array(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += each(items[i]);
  }
  return out + "]";
}

std::string LowerAddress(const eth::Address& a) { return eth::HexEncode0x(a.Span()); }

// Each log entry is already JSON and goes in unquoted. The flag is separate because an empty list
// alone cannot tell "null" from "[]".
std::string LogsJSON(const std::vector<std::string>& logs, bool null) {
  if (null) return "null";
  return Array(logs, [](const std::string& l) { return l; });
}

// An error with a fixed text whose causes do not show in the message but are reachable through
// Unwrap, so they can still be matched.
class Annotated final : public rt::ErrorValue {
 public:
  Annotated(std::string text, std::vector<rt::Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<rt::Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<rt::Error> causes_;
};

}  // namespace

rt::Error Annotate(std::string text, std::vector<rt::Error> causes) {
  return rt::MakeError<Annotated>(std::move(text), std::move(causes));
}

// Tags an error for matching: the message stays that of err, while both err and mark are found
// among the causes.
rt::Error Mark(const rt::Error& err, const rt::Error& mark) { return Annotate(err.Message(), {err, mark}); }

namespace {
const rt::ContextKey<bool> kSyncWaitDoneKey{"tarnwell.syncWaitDone"};
}  // namespace

rt::Context WithoutSyncWait(const rt::Context& ctx) { return rt::WithValue(ctx, kSyncWaitDoneKey, true); }
// Presence alone is the signal; the stored bool is not read, so storing false under this key would
// count as done too.
bool SyncWaitDone(const rt::Context& ctx) { return ctx.Value(kSyncWaitDoneKey) != nullptr; }

std::string_view StatusMessage(uint8_t code) {
  switch (code) {
    case 0: return "success";
    case 1: return "user error";
    case 2: return "vm error";
    case 3: return "internal error";
    // An unknown code is no error: the JSON then shows the number with an empty message.
    default: return "";
  }
}

// Lower-case hex without leading zeros: 0 gives "0x0" and 255 gives "0xff".
std::string HexQuantity(uint64_t v) { return fmt::format("0x{:x}", v); }

// Binary fields use HexEncode, without the "0x" that DebugTraceJSON puts on its own. The synced
// block is a hex quantity in a string, while the disagreement number is a plain number, or null
// when absent.
std::string TarnCallJSON(const TarnCallResponse& r) {
  // Finished beforehand because Raw takes ready JSON for the nested object.
  std::string status = Object().Num("code", r.StatusCode).Str("message", StatusMessage(r.StatusCode)).Done();
  return Object()
      .Str("data", eth::HexEncode(r.Data))
      .Raw("eqOutputs", Array(r.EqOutputs, [](const eth::Bytes& b) { return QuoteJSON(eth::HexEncode(b)); }))
      .Raw("status", status)
      .Str("stdout", r.Stdout)
      .Str("stderr", r.Stderr)
      .Raw("logs", LogsJSON(r.Logs, r.LogsNull))
      .Raw("events", Array(r.Events,
                           [](const TarnCallEvent& e) {
                             return Object()
                                 .Raw("topics", Array(e.Topics, [](const std::string& t) { return QuoteJSON(t); }))
                                 .Str("data", e.Data)
                                 .Done();
                           }))
      .Raw("messages", Array(r.Messages,
                             [](const TarnCallMessage& m) {
                               // Value and salt nonce are already text in the message and stay
                               // quoted strings; only the type is a number.
                               return Object()
                                   .Num("messageType", m.MessageType)
                                   .Str("recipient", m.Recipient)
                                   .Str("value", m.Value)
                                   .Str("data", m.Data)
                                   .Bool("onAcceptance", m.OnAcceptance)
                                   .Str("saltNonce", m.SaltNonce)
                                   .Done();
                             }))
      .Raw("nondetDisagreementCallNo",
           r.NondetDisagreementCallNo ? std::to_string(*r.NondetDisagreementCallNo) : std::string("null"))
      .Str("syncedBlock", HexQuantity(r.SyncedBlock))
      .Done();
}

// Takes the transaction, its timestamps and its rounds from one record. The timestamp and block
// range keys are capitalised, unlike those around them, and readers depend on the exact spelling.
std::string TransactionDataJSON(const TransactionData& d) {
  const auto& t = d.Tx;
  const auto& ts = d.Timestamps;
  std::string timestamps = Object()
                               .Num("Created", ts.Created)
                               .Num("Pending", ts.Pending)
                               .Num("Activated", ts.Activated)
                               .Num("Proposed", ts.Proposed)
                               .Num("Committed", ts.Committed)
                               .Num("LastVote", ts.LastVote)
                               .Num("AppealSubmitted", ts.AppealSubmitted)
                               .Num("LeaderRevealed", ts.LeaderRevealed)
                               .Done();
  // No ranges gives null rather than "[]".
  std::string ranges = "null";
  if (!t.ReadStateBlockRanges.empty()) {
    ranges = Array(t.ReadStateBlockRanges, [](const bindcommon::ITransactionsReadStateBlockRange& r) {
      return Object()
          .Num("ActivationBlock", r.ActivationBlock)
          .Num("ProcessingBlock", r.ProcessingBlock)
          .Num("ProposalBlock", r.ProposalBlock)
          .Done();
    });
  }
  // Hashes inside rounds are written without "0x", and an empty list gives "[]", unlike the
  // validators and votes below, which turn into null.
  auto hashes = [](const std::vector<eth::Hash>& hs) {
    return Array(hs, [](const eth::Hash& h) { return QuoteJSON(eth::HexEncode(h.Span())); });
  };
  std::string rounds = Array(d.RoundData, [&](const bindcommon::ITransactionsRoundData& r) {
    std::string validators = "null";
    if (!r.RoundValidators.empty()) {
      validators = Array(r.RoundValidators, [](const eth::Address& a) { return QuoteJSON(LowerAddress(a)); });
    }
    // The votes are bytes and go out as a single base64 string, not as a list of numbers.
    std::string votes = r.ValidatorVotes.empty() ? std::string("null") : QuoteJSON(utils::Base64Encode(r.ValidatorVotes));
    return Object()
        .Num("round", r.Round)
        .Num("leaderIndex", r.LeaderIndex)
        .Num("votesCommitted", r.VotesCommitted)
        .Num("votesRevealed", r.VotesRevealed)
        .Num("appealBond", r.AppealBond)
        .Num("rotationsLeft", r.RotationsLeft)
        .Num("result", r.Result)
        .Raw("roundValidators", validators)
        .Raw("validatorVotes", votes)
        .Raw("validatorVotesHash", hashes(r.ValidatorVotesHash))
        .Raw("validatorResultHash", hashes(r.ValidatorResultHash))
        .Done();
  });
  // Two hex forms are mixed here on purpose of the format: id, seed and the result and execution
  // hashes use Hex(), with "0x", whereas call data and block outputs use HexEncode, without it.
  return Object()
      .Str("id", t.Id.Hex())
      .Str("txOrigin", LowerAddress(t.TxOrigin))
      .Str("sender", LowerAddress(t.Sender))
      .Str("recipient", LowerAddress(t.Recipient))
      .Str("activator", LowerAddress(t.Activator))
      .Num("status", t.Status)
      .Num("previousStatus", t.PreviousStatus)
      .Num("txSlot", t.TxSlot)
      .Num("initialRotations", t.InitialRotations)
      .Num("numOfInitialValidators", t.NumOfInitialValidators)
      .Str("randomSeed", t.RandomSeed.Hex())
      .Str("txExecutionHash", t.TxExecutionHash.Hex())
      .Str("txCallData", eth::HexEncode(t.TxCalldata))
      .Str("eqBlocksOutputs", eth::HexEncode(t.EqBlocksOutputs))
      .Raw("timestamps", timestamps)
      .Num("result", t.Result)
      .Num("txExecutionResult", t.TxExecutionResult)
      .Num("epoch", t.Epoch)
      .Str("resultHash", t.ResultHash.Hex())
      .Num("validUntil", t.ValidUntil)
      .Raw("readStateBlockRanges", ranges)
      .Raw("roundData", rounds)
      .Done();
}

std::string TransactionStatusJSON(const GetTransactionStatusResponse& r) {
  return Object().Str("status", r.Status).Num("statusCode", r.StatusCode).Done();
}

std::string SyncingJSON(const ZelkorSyncStatusResult& r) {
  // The synced block may be ahead of the latest one known, and an unsigned subtraction would then
  // wrap to a huge number. Latest 100 and synced 90 give 10; latest 100 and synced 105 give 0.
  uint64_t behind = r.LatestBlock > r.SyncedBlock ? r.LatestBlock - r.SyncedBlock : 0;
  return Object()
      .Str("syncedBlock", HexQuantity(r.SyncedBlock))
      .Str("latestBlock", HexQuantity(r.LatestBlock))
      .Num("blocksBehind", behind)
      .Done();
}

// Uses snake_case keys and "0x" on every binary field, unlike the call result above. An empty log
// list is always written as null here, since emptiness itself is passed as the flag, and the run
// time is formatted text, not a number.
std::string DebugTraceJSON(const DebugTraceTransactionResponse& r) {
  const auto& v = r.Result;
  return Object()
      .Str("transaction_id", r.TransactionID.String())
      .Num("result_code", v.Kind)
      .Str("return_data", eth::HexEncode0x(v.ReturnData))
      .Str("stdout", v.Stdout)
      .Str("stderr", v.Stderr)
      .Raw("zelkor_log", LogsJSON(v.ZelkorLog, v.ZelkorLog.empty()))
      .Str("storage_proof", eth::HexEncode0x(v.StorageProof))
      .Str("run_time", utils::FormatDuration(v.RunTime))
      .Raw("eq_outputs", Array(v.EqOutputs, [](const eth::Bytes& b) { return QuoteJSON(eth::HexEncode0x(b)); }))
      .Done();
}

}  // namespace tw::tarnwell
