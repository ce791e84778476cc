/*
 * Turns the error reply of an Ethereum JSON-RPC node into an RPCError that names the contract
 * revert behind it. FindReply searches an error chain for the reply, and DecodeRPCError reads its
 * hex data by the leading four-byte selector: a Solidity panic, a plain revert string, or a custom
 * error from a table built once out of ErrorTable. DecodeSubmitError, NewRPCError and WrapRPCError
 * all take that path and differ in what they do with the original error. The predicates at the end
 * sort errors for callers by sentinel, by contract error name or by message text.
 */
#include "internal/node/infrastructure/consensus/contracts/errors.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/node/infrastructure/transact/errors.hpp"
#include "internal/platform/eth/abi/value_int.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/rpc/client.hpp"
#include "internal/platform/rt/panic.hpp"
#include "internal/shared/helpers/retry/retry.hpp"
#include "internal/utils/quote.hpp"

namespace tw::contracts {
namespace {

// One custom error as declared in Solidity. The views point at string literals, so entries own no
// text and stay valid for the whole run.
struct ErrorEntry {
  std::string_view name;
  // The type strings go unchanged into the signature that KnownTable hashes, so they must be in
  // canonical ABI form ("uint256", not "uint"); another spelling gives another selector and the
  // error would not be recognised. The argument names do not affect the hash and serve as keys and
  // labels in decoded output.
  std::vector<std::pair<std::string_view, std::string_view>> args;  // name, type
};

// The custom errors of the consensus contracts, in the order the table is built.
const std::vector<ErrorEntry>& ErrorTable() {
  static const std::vector<ErrorEntry> entries = {
    {"NotAppealsContract", {}},
    {"NotConsensus", {}},
    {"NotConsensusOrIdleness", {}},
    {"NotConsensusOrIdlenessOrTransactions", {}},
    {"NotConsensusOrTransactions", {}},
    {"NotEnoughValidators", {}},
    {"NotTarnConsensus", {}},
    {"NotIdleness", {}},
    {"NotOperator", {}},
    {"NotStaking", {}},
    {"AppealBondTooLow", {}},
    {"AppealNotActive", {}},
    {"AppealNotAllowed", {}},
    {"AppealRoundAlreadyExists", {}},
    {"AppealRoundNotPermitted", {}},
    {"IndexOutOfBounds", {}},
    {"BatchSizeExceeded", {{"requested", "uint256"}, {"maximum", "uint256"}}},
    {"BeaconNotDeployed", {}},
    {"OperatorTransferNotReady", {}},
    {"TransferFailed", {}},
    {"WalletDeploymentFailed", {}},
    {"NoBurning", {}},
    {"ReductionFactorCannotBeZero", {}},
    {"CallerNotActivator", {}},
    {"CallerNotAuthorized", {}},
    {"CallerNotConsensus", {}},
    {"CallerNotTarnConsensus", {}},
    {"CallerNotLeader", {{"expected", "address"}, {"actual", "address"}}},
    {"CallerNotMessages", {}},
    {"CallerNotOwner", {}},
    {"CallerNotSender", {}},
    {"CallerNotTransactions", {}},
    {"CanNotAppeal", {}},
    {"UnfinishedTxCounterUnderflow", {}},
    {"DelegatorBelowMinimumStake", {}},
    {"DelegatorExitExceedsShares", {}},
    {"DelegatorExitWouldBeBelowMinimum", {}},
    {"DelegatorMayNotExitWithZeroShares", {}},
    {"DelegatorMayNotJoinTwoValidatorsSimultaneously", {}},
    {"DelegatorMayNotJoinWithZeroValue", {}},
    {"DelegatorMustExitAllWhenBelowMinimum", {}},
    {"EpochAdvanceNotReady", {}},
    {"EpochAlreadyFinalized", {}},
    {"EpochNotFinalized", {}},
    {"EpochNotFinished", {}},
    {"PendingTribunals", {{"count", "uint256"}}},
    {"PreviousEpochNotFinalizable", {}},
    {"InsufficientFees", {}},
    {"InsufficientFeesForRound", {}},
    {"OnlyFeeManager", {}},
    {"OnlyConsensusCanCall", {}},
    {"AccountsArrayEmpty", {}},
    {"AmountMustBeGreaterThan0", {}},
    {"InitialMintAlreadyCalled", {}},
    {"L2BaseGasCostQueryFailed", {}},
    {"L2MessageAlreadyInvoked", {}},
    {"L2MessageProvenFailed", {}},
    {"L2TransactionRequestFailed", {}},
    {"TotalDistributionMustBe100", {}},
    {"InvalidAddress", {}},
    {"InvalidAppealBond", {}},
    {"InvalidAppealRounds", {}},
    {"InvalidAtEpoch", {}},
    {"InvalidBanPeriod", {}},
    {"InvalidCommitHash", {}},
    {"InvalidCommittedValidators", {}},
    {"InvalidDeploymentWithSalt", {}},
    {"InvalidGhostContract", {}},
    {"InvalidInflationThresholds", {}},
    {"InvalidNonce", {}},
    {"InvalidNumber", {{"number", "uint256"}}},
    {"InvalidNumberOfEpochsToClaim", {}},
    {"InvalidNumOfValidators", {}},
    {"InvalidOffset", {}},
    {"InvalidOperatorAddress", {}},
    {"InvalidPageSize", {}},
    {"InvalidProcessingBlock", {}},
    {"InvalidRecipient", {}},
    {"InvalidRevealData", {}},
    {"InvalidRevealLeaderData", {}},
    {"InvalidSender", {}},
    {"InvalidSlashPercentage", {}},
    {"InvalidTimestampType", {}},
    {"InvalidTransactionStatus", {}},
    {"InvalidTribunalAppealStatus", {}},
    {"InvalidTxExecutionHash", {}},
    {"InvalidValidator", {}},
    {"InvalidValidatorsLength", {}},
    {"InvalidVersion", {}},
    {"InvalidVote", {}},
    {"InvalidVoteType", {}},
    {"IdlenessError", {}},
    {"CanOnlyTriggerInflationMaxEpochsInFuture", {}},
    {"CanOnlyTriggerInflationMaxTenEpochsInFuture", {}},
    {"InflationAlreadyInitialized", {}},
    {"InflationAlreadyReceived", {}},
    {"InflationInitialized", {}},
    {"InflationInvalidAmount", {}},
    {"InflationNotReadyToBeRealized", {}},
    {"InflationRequestFailed", {}},
    {"MaxNumberOfValidatorsReached", {}},
    {"MaxNumOfIterationsInPendingQueueReached", {}},
    {"MaxNumOfMessagesExceeded", {{"requested", "uint256"}, {"maximum", "uint256"}}},
    {"AddingTransactionToUndeterminedQueueFailed", {}},
    {"NumOfMessagesIssuedTooHigh", {}},
    {"QueueHeadExceedsTail", {}},
    {"RemovingTransactionFromPendingQueueFailed", {}},
    {"TransactionCanNotBeAddedToAcceptedQueue", {}},
    {"TransactionCanNotBeAddedToUndeterminedQueue", {}},
    {"TransactionNotAtAcceptedQueueHead", {}},
    {"TransactionNotAtPendingQueueHead", {}},
    {"TransactionNotAtUndeterminedQueueHead", {}},
    {"TransactionNotInPendingQueue", {}},
    {"MockZkSyncBridgeCallFailedToL2", {}},
    {"DeveloperAlreadyHasNFT", {}},
    {"DeveloperCannotBeZeroAddress", {}},
    {"DeveloperHasNoNFT", {}},
    {"DeveloperHasNoRewards", {}},
    {"GhostAlreadyHasNFT", {}},
    {"GhostCannotBeZeroAddress", {}},
    {"NotNFTOwner", {}},
    {"ArrayLengthMismatch", {}},
    {"BurnTransferFailed", {}},
    {"FacetCallFailed", {{"param1", "bytes"}}},
    {"FinalizedCountExceedsIssued", {}},
    {"FunctionNotFound", {{"param1", "bytes4"}}},
    {"IncentivePercentageTooHigh", {}},
    {"InsufficientActiveValidators", {{"param1", "uint256"}, {"param2", "uint256"}}},
    {"InsufficientInflationFunds", {}},
    {"MaxValidatorsCannotBeZero", {}},
    {"NoPendingOperator", {}},
    {"NoPreviousEpoch", {}},
    {"OperatorAlreadyAssigned", {}},
    {"OutOfGas", {}},
    {"ReconcileBeyondTail", {}},
    {"ReconcileNotAdvancing", {}},
    {"RecoverRangeBeyondIssued", {}},
    {"RecoverRangeInvalid", {}},
    {"TransactionAlreadyAccepted", {}},
    {"TransactionInRecomputation", {}},
    {"TribunalAlreadyFinalized", {}},
    {"TribunalNotFound", {}},
    {"Unauthorized", {}},
    {"UnauthorizedInflationRequest", {}},
    {"UnfinishedTransactions", {}},
    {"UnknownTarnAction", {}},
    {"ValidatorDoesNotExist", {}},
    {"ValidatorMustNotBeDelegator", {}},
    {"ValidatorWalletAlreadyDeployed", {}},
    {"WrongRecomputationTransaction", {}},
    {"ZeroAddress", {{"param1", "string"}}},
    {"ZeroTotalWeight", {}},
    {"RandomSeedAlreadySet", {}},
    {"SlashGovernanceDelayPassed", {}},
    {"SlashPercentageTooHigh", {}},
    {"SlashRevokedToRemoveTooHigh", {{"requested", "uint256"}, {"available", "uint256"}}},
    {"OnlyTARN", {}},
    {"OnlyIdleness", {}},
    {"OnlyIdlenessOrTribunal", {}},
    {"OnlyStakingContract", {}},
    {"OnlyTransactions", {}},
    {"OnlyTransactionsOrTribunal", {}},
    {"OnlyTribunal", {}},
    {"EmptyTransaction", {}},
    {"FailedTransferCall", {}},
    {"FinalizationNotAllowed", {}},
    {"FinalizationWindowForRevealingNotOpened", {}},
    {"TransactionCanNotBeFinalized", {}},
    {"TransactionNotAcceptedNorUndetermined", {}},
    {"TransactionNotFinalized", {}},
    {"TransactionNotFound", {}},
    {"TransactionNotTerminal", {}},
    {"TransactionStillValid", {}},
    {"VelmorantCallFailed", {}},
    {"FailedTransfer", {{"to", "address"}}},
    {"NFTMinterCallFailed", {}},
    {"NFTMinterNotConfigured", {}},
    {"NumberOfValidatorsExceedsAvailable", {}},
    {"ValidatorsConsumed", {}},
    {"ValidatorsUnavailable", {}},
    {"LeaderResultHashAlreadySet", {}},
    {"ValidatorAlreadyCommitted", {}},
    {"ValidatorAlreadyInTree", {}},
    {"ValidatorAlreadyJoined", {}},
    {"ValidatorAlreadyRevealed", {}},
    {"ValidatorAlreadyVoted", {}},
    {"VoteAlreadyCommitted", {}},
    {"VoteAlreadyRevealed", {}},
    {"AllValidatorsCommitted", {}},
    {"AllValidatorsConsumed", {}},
    {"ValidatorSelectionFailed", {}},
    {"ValidValidatorNotFound", {}},
    {"ValidatorBelowMinimumStake", {}},
    {"ValidatorExitExceedsShares", {}},
    {"ValidatorMayNotBeDelegator", {}},
    {"ValidatorMayNotDepositZeroValue", {}},
    {"ValidatorMayNotJoinWithZeroValue", {}},
    {"ValidatorNotActive", {}},
    {"ValidatorNotInTree", {}},
    {"ValidatorNotJoined", {}},
    {"ValidatorWithdrawalExceedsStake", {}},
    {"NoIdleValidator", {}},
    {"NonZelkorContract", {}},
    {"NoRotationsLeft", {}},
    {"NoSenderForTransaction", {}},
    {"NoValidatorsAvailable", {}},
    {"NoValidatorsFound", {}},
  };
  return entries;
}

// For type strings fixed in the source. One that does not parse is a programming mistake, so it
// panics when KnownTable is first built instead of returning an error.
eth::abi::Type MustParseType(std::string_view text) {
  auto t = eth::abi::ParseType(text);
  if (!t) rt::Panic(fmt::format("failed to parse ABI type {}: {}", text, t.error().Message()));
  return *t;
}

// The map holds positions in the vector, not pointers, so the vector may grow or the whole table
// be moved without breaking lookups. Both members must be filled together.
struct Table {
  std::vector<std::pair<std::string, ErrorInfo>> ordered;
  std::unordered_map<std::string, size_t> bySelector;
};

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// safe across threads. References and pointers into it stay valid until the program exits.
const Table& KnownTable() {
  static const Table table = [] {
    Table t;
    t.ordered.reserve(207);
    for (const auto& entry : ErrorTable()) {
      ErrorInfo info{.Name = std::string(entry.name), .Signature = {}, .Arguments = {}};
      // Rebuilds the signature Solidity hashes, with types only, commas and no spaces:
      // BatchSizeExceeded gives "BatchSizeExceeded(uint256,uint256)", and an error without
      // arguments such as NotConsensus gives "NotConsensus()".
      std::string sig = std::string(entry.name) + "(";
      for (size_t i = 0; i < entry.args.size(); ++i) {
        if (i) sig += ',';
        sig += entry.args[i].second;
        info.Arguments.push_back(eth::abi::Argument{.name = std::string(entry.args[i].first),
                                                    .type = MustParseType(entry.args[i].second)});
      }
      sig += ')';
      const auto h = eth::Keccak256(std::string_view(sig));
      // The selector is the first four hash bytes, kept as eight hex digits without "0x".
      // DecodeRPCError builds its lookup key with the same HexEncode call, so the two forms must
      // stay alike.
      std::string selector = eth::HexEncode(std::span<const uint8_t>(h.data(), 4));
      // Must run before the push below: size() is still the index the new entry will get, and
      // selector is moved from on the next line. If two entries had the same selector, emplace
      // would keep the first.
      t.bySelector.emplace(selector, t.ordered.size());
      t.ordered.emplace_back(std::move(selector), std::move(info));
    }
    return t;
  }();
  return table;
}

const std::vector<std::pair<uint64_t, std::string_view>> kPanicReasons = {
    {0x00, "Generic compiler panic"},      {0x01, "Assertion failure"},
    {0x11, "Arithmetic overflow/underflow"}, {0x12, "Division by zero"},
    {0x21, "Invalid enum conversion"},     {0x22, "Invalid storage access"},
    {0x31, "Pop on empty array"},          {0x32, "Array out-of-bounds access"},
    {0x41, "Memory allocation overflow"},  {0x51, "Invalid internal function call"},
};

// Contract error names matched exactly, including case, by IsUnrecoverableConsensusRevertError.
// Each must be spelled as in ErrorTable, since a decoded ErrorName comes from there; a misspelt
// entry would compile and never match.
const std::vector<std::string> kUnrecoverableNames = {
    "ValidatorAlreadyCommitted",
    "ValidatorAlreadyRevealed",
    "VoteAlreadyCommitted",
    "VoteAlreadyRevealed",
    "AllValidatorsCommitted",
    "LeaderResultHashAlreadySet",
    "TransactionAlreadyAccepted",
    "InvalidTransactionStatus",
    "FinalizationNotAllowed",
    "TransactionCanNotBeFinalized",
    "TransactionNotAtPendingQueueHead",
    "TransactionNotInPendingQueue",
    "FinalizationWindowForRevealingNotOpened",
    "NoRotationsLeft",
    "ValidatorsConsumed",
    "CallerNotActivator",
    "CallerNotLeader",
    "CallerNotAuthorized",
    "InvalidValidator",
    "ValidValidatorNotFound",
};

// Reads one 32-byte ABI word. The caller must have checked that offset + 32 bytes exist, because
// subspan does no bounds check of its own.
eth::U256 WordAt(std::span<const uint8_t> data, size_t offset) {
  return eth::U256FromBytes(data.subspan(offset, 32));
}

// The reply behind err: a JsonRpcError, or an ErrorCoder that carries none beneath it.
struct Reply {
  int64_t code = 0;
  std::string message;
  // Set when the reply carries data as text, which is the only form DecodeRPCError tries to
  // decode. When it is empty, dataPrinted stands in as the text to show.
  std::optional<std::string> dataText;
  std::string dataPrinted;
};

// Walks the chain depth first and returns the first reply found, or nullopt when neither kind of
// error is in it. The result owns copies of its strings, so it outlives err and callers may move
// err afterwards.
std::optional<Reply> FindReply(const rt::Error& err) {
  if (!err) return std::nullopt;
  if (const auto* rpc = dynamic_cast<const ethrpc::JsonRpcError*>(err.Value())) {
    Reply r{.code = rpc->Code(), .message = rpc->ErrorMessage(), .dataText = std::nullopt, .dataPrinted = "<nil>"};
    if (const auto& raw = rpc->Data()) {
      boost::system::error_code ec;
      // The data member arrives as raw JSON. A JSON string is unquoted into dataText, so
      // "\"0x4e48...\"" becomes 0x4e48... without the quotes. Other JSON, such as an object, is
      // kept only as printable text, and input that does not parse is printed as it came.
      auto value = boost::json::parse(*raw, ec);
      if (!ec && value.is_string()) {
        r.dataText = std::string(value.as_string());
      } else {
        r.dataPrinted = ec ? *raw : boost::json::serialize(value);
      }
    }
    return r;
  }
  if (const auto* coder = dynamic_cast<const transact::ErrorCoder*>(err.Value())) {
    // Used only as a test of whether a JsonRpcError lies further down. If so, the search goes on
    // into the children so that the node's own reply is preferred over this wrapper's summary of
    // it.
    if (const auto* rpc = rt::As<ethrpc::JsonRpcError>(err)) {
      (void)rpc;
      for (const auto& child : err.Unwrap()) {
        if (auto r = FindReply(child)) return r;
      }
    }
    Reply r{.code = coder->ErrorCode(), .message = coder->Message(), .dataText = std::nullopt, .dataPrinted = "<nil>"};
    std::string data = coder->ErrorData();
    // Empty data leaves dataText unset instead of setting it to "". The difference matters in
    // DecodeRPCError, which falls back to the message only when dataText is unset.
    if (!data.empty()) r.dataText = std::move(data);
    return r;
  }
  for (const auto& child : err.Unwrap()) {
    if (auto r = FindReply(child)) return r;
  }
  return std::nullopt;
}

}  // namespace

// Text is returned as it is; bytes are printed as decimal numbers in brackets, so the two bytes
// 0x01 0xff give "[1 255]" and no bytes give "[]".
std::string ErrorArg::String() const {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  const auto& b = std::get<eth::Bytes>(value);
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  out += ']';
  return out;
}

// Prefers the decoded text and shows the quoted raw data only when nothing was decoded. Phrase,
// when set by WrapRPCError, goes in front of either form.
std::string RPCError::Message() const {
  std::string body;
  if (!DecodedMessage.empty()) {
    body = fmt::format("json-rpc error code {}: {}", Code, DecodedMessage);
    if (ErrorArgs && !ErrorArgs->empty()) {
      body += " (args: map[";
      bool first = true;
      // ErrorArgs is a sorted map, so arguments appear here by name and not in declaration order.
      // BatchSizeExceeded with 12 requested and 10 allowed reads "Error:
      // BatchSizeExceeded(requested=12, maximum=10) (args: map[maximum:10 requested:12])".
      for (const auto& [name, value] : *ErrorArgs) {
        if (!first) body += ' ';
        first = false;
        body += name + ":" + value.String();
      }
      body += "])";
    }
  } else {
    body = fmt::format("json-rpc error code {}, data {}", Code, utils::Quote(Data));
  }
  if (!Phrase.empty()) return Phrase + ": " + body;
  return body;
}

// Exposes the decoded flags as sentinel errors, so callers can test with rt::Is instead of reading
// fields. One error can match several: ValidatorSelectionFailed yields both the general consensus
// sentinel and its own. Cause comes last and keeps the original chain reachable.
std::vector<rt::Error> RPCError::Unwrap() const {
  std::vector<rt::Error> out;
  if (IsPanic) out.push_back(ErrSolidityPanic);
  if (IsConsensus) out.push_back(ErrConsensusContract);
  if (ErrorName == "ValidatorSelectionFailed") out.push_back(ErrValidatorSelectionFailed);
  if (Cause) out.push_back(Cause);
  return out;
}

std::string TransactionFailedError::Message() const {
  if (Cause) return fmt::format("transaction {} failed: {}", eth::HexEncode0x(TxHash.bytes), Cause.Message());
  return fmt::format("transaction {} failed", eth::HexEncode0x(TxHash.bytes));
}

// Returns an empty list rather than a null error when there is no cause, so code walking the chain
// gets only real children from here.
std::vector<rt::Error> TransactionFailedError::Unwrap() const {
  if (Cause) return {Cause};
  return {};
}

const std::vector<std::pair<std::string, ErrorInfo>>& KnownConsensusContractErrors() { return KnownTable().ordered; }

// Expects the selector as eight hex digits without "0x", in the form HexEncode produces. Returns
// nullptr for an unknown one; otherwise the pointer refers into the shared table and must not be
// freed.
const ErrorInfo* GetKnownConsensusContractError(std::string_view selector) {
  const auto& t = KnownTable();
  auto it = t.bySelector.find(std::string(selector));
  return it == t.bySelector.end() ? nullptr : &t.ordered[it->second].second;
}

// A code missing from the list is not an error: 0x99 gives "Unknown panic code: 0x99".
std::string GetPanicReason(uint64_t code) {
  for (const auto& [c, reason] : kPanicReasons) {
    if (c == code) return std::string(reason);
  }
  return fmt::format("Unknown panic code: 0x{:x}", code);
}

// Expects the whole revert payload, selector included. There are three outcomes: a map of
// arguments, an empty optional when the error declares none, and an error when the payload is too
// short or does not decode. Callers have to check both layers before using the map.
rt::Result<std::optional<std::map<std::string, ErrorArg>>> DecodeErrorArguments(const ErrorInfo& info,
                                                                                std::span<const uint8_t> data) {
  if (info.Arguments.empty()) return std::optional<std::map<std::string, ErrorArg>>{};
  // subspan(4) below is undefined on a shorter span, so this check has to come first.
  if (data.size() < 4) return rt::New("data too short for error arguments");
  std::vector<eth::abi::Type> types;
  types.reserve(info.Arguments.size());
  for (const auto& a : info.Arguments) types.push_back(a.type);
  auto values = eth::abi::Decode(types, data.subspan(4));
  if (!values) return rt::Wrap("failed to unpack error arguments", values.error());
  std::map<std::string, ErrorArg> out;
  for (size_t i = 0; i < info.Arguments.size() && i < values->size(); ++i) {
    const auto& type = info.Arguments[i].type;
    const auto& v = (*values)[i];
    const std::string canonical = type.Canonical();
    ErrorArg arg;
    if (canonical == "address") {
      arg.value = eth::abi::AsAddress(v).Hex();
    } else if (canonical == "string") {
      arg.value = eth::abi::AsString(v);
    } else if (canonical == "bytes") {
      arg.value = eth::abi::AsBytes(v);
    } else if (canonical == "bytes4") {
      auto f = eth::abi::AsFixed<4>(v);
      arg.value = eth::Bytes(f.bytes.begin(), f.bytes.end());
    } else {
      // Every type not named above is read as a 256-bit integer and printed in decimal. In
      // ErrorTable that is uint256 alone, so a new entry with a type that is not an integer needs
      // a branch of its own.
      arg.value = eth::abi::AsU256(v).str();
    }
    // Keyed by argument name, and emplace keeps the first value for a repeated key, so names must
    // be unique within one error.
    out.emplace(info.Arguments[i].name, std::move(arg));
  }
  return std::optional<std::map<std::string, ErrorArg>>(std::move(out));
}

// Decodes as far as the data allows and never reports failure itself: each early return hands back
// what is known so far, at least Code and Data. A caller can tell that nothing was decoded by an
// empty DecodedMessage.
RPCError DecodeRPCError(int64_t code, std::string_view message, std::optional<std::string_view> dataText,
                        std::string_view dataPrinted) {
  RPCError e;
  e.Code = code;
  if (!dataText) {
    e.Data = std::string(dataPrinted);
    // The node's message is used only on this path. Once data text is present, DecodedMessage
    // comes from the data or stays empty, and Message() then prints the data.
    if (!message.empty()) e.DecodedMessage = std::string(message);
    return e;
  }
  e.Data = std::string(*dataText);
  const std::string_view text = *dataText;
  if (text.size() < 2 || text.substr(0, 2) != "0x") return e;
  const std::string_view digits = text.substr(2);
  // The decoder takes a prefix of its own; here one more "0x" is not a hex digit.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return e;
  auto bytes = eth::HexDecode(digits);
  // Fewer than four bytes cannot hold a selector, and the subspan below relies on this check.
  if (!bytes || bytes->size() < 4) return e;
  const std::span<const uint8_t> data(*bytes);
  const std::string selector = eth::HexEncode(data.subspan(0, 4));

  // Solidity's built-in Panic(uint256): four selector bytes plus one 32-byte word make the 36
  // bytes required. A word of 0x11 gives the reason "Arithmetic overflow/underflow". A shorter
  // payload falls through to the table lookup.
  if (selector == "4e487b71" && data.size() >= 36) {
    const eth::U256 panic = WordAt(data, 4);
    e.IsPanic = true;
    e.PanicCode = panic;
    // Only the low 64 bits select the reason, as GetPanicReason takes a uint64_t; PanicCode and
    // the printed code keep the full word.
    e.Reason = GetPanicReason(static_cast<uint64_t>(panic & eth::U256(UINT64_MAX)));
    e.DecodedMessage = fmt::format("Solidity Panic: {} (code: 0x{})", e.Reason, eth::U256ToHex(panic).substr(2));
    return e;
  }
  // Solidity's built-in Error(string): selector in bytes 0 to 3, an offset word in 4 to 35, the
  // length in 36 to 67 and the text from 68. The offset is not read; the standard layout is
  // assumed. Requiring 68 bytes also keeps the subtraction below from going under zero. With 100
  // bytes of data, a length of up to 32 is accepted.
  if (selector == "08c379a0" && data.size() >= 68) {
    const eth::U256 length = WordAt(data, 36);
    // Compared as 256 bits: a huge length never wraps around.
    if (length <= eth::U256(data.size() - 68)) {
      const auto n = static_cast<size_t>(length);
      e.DecodedMessage = "Revert: " + std::string(reinterpret_cast<const char*>(data.data() + 68), n);
      return e;
    }
  }
  // Reached by custom errors and by built-in ones whose payload was too short or whose length did
  // not fit. An unknown selector leaves just the raw data in the result.
  const ErrorInfo* info = GetKnownConsensusContractError(selector);
  if (!info) return e;
  e.ErrorName = info->Name;
  e.IsConsensus = true;
  if (!info->Arguments.empty()) {
    auto args = DecodeErrorArguments(*info, data);
    // If the arguments cannot be decoded, the error is still reported by name through the last
    // lines of the function, with ErrorArgs left unset.
    if (args && *args) {
      std::string joined;
      // Iterates over the declared arguments, not the map, to print them in declaration order.
      // This must finish before the map is moved into ErrorArgs.
      for (const auto& a : info->Arguments) {
        auto it = (*args)->find(a.name);
        if (it == (*args)->end()) continue;
        if (!joined.empty()) joined += ", ";
        joined += a.name + "=" + it->second.String();
      }
      e.ErrorArgs = std::move(**args);
      e.DecodedMessage = fmt::format("Error: {}({})", info->Name, joined);
      return e;
    }
  }
  e.DecodedMessage = "Error: " + info->Name;
  return e;
}

// For callers that want the decoded fields and not an error to pass on: Cause stays unset. An
// error with no reply in its chain gives a default RPCError, with nothing decoded.
RPCError DecodeSubmitError(const rt::Error& err) {
  auto reply = FindReply(err);
  if (!reply) return RPCError{};
  std::optional<std::string_view> text;
  // A view into reply, which must therefore live until DecodeRPCError returns. That function
  // copies what it keeps.
  if (reply->dataText) text = *reply->dataText;
  return DecodeRPCError(reply->code, reply->message, text, reply->dataPrinted);
}

// Replaces err with its decoded form and keeps err as Cause. A null error stays null, and one with
// no reply in its chain comes back unchanged, so it can be applied to any result of a call.
rt::Error NewRPCError(rt::Error err) {
  if (!err) return {};
  auto reply = FindReply(err);
  if (!reply) return err;
  std::optional<std::string_view> text;
  if (reply->dataText) text = *reply->dataText;
  auto decoded = std::make_shared<RPCError>(DecodeRPCError(reply->code, reply->message, text, reply->dataPrinted));
  decoded->Cause = std::move(err);
  return rt::WithValue(std::move(decoded));
}

// Like NewRPCError, but adds the phrase in both cases: through Phrase when a reply was decoded,
// and through rt::Wrap when there is none. A null error gains no phrase and stays null, so success
// is not turned into failure.
rt::Error WrapRPCError(rt::Error err, std::string_view phrase) {
  if (!err) return {};
  auto reply = FindReply(err);
  if (!reply) return rt::Wrap(phrase, std::move(err));
  std::optional<std::string_view> text;
  if (reply->dataText) text = *reply->dataText;
  auto decoded = std::make_shared<RPCError>(DecodeRPCError(reply->code, reply->message, text, reply->dataPrinted));
  decoded->Phrase = std::string(phrase);
  decoded->Cause = std::move(err);
  return rt::WithValue(std::move(decoded));
}

// Matches through rt::Is, so a sentinel wrapped further down the chain counts too. Null terminates
// nothing here: it is simply compared like other values.
bool IsStaleStateError(const rt::Error& err) {
  for (const rt::Sentinel* s : {&ErrNotInPendingState, &ErrNotInProposingState, &ErrNotInCommitingState,
                                &ErrNotInRevealingState, &ErrNotInLeaderRevealingState, &ErrAlreadyFinalized,
                                &ErrNotReadyToFinalize}) {
    if (rt::Is(err, *s)) return true;
  }
  return false;
}

const std::vector<std::string>& UnrecoverableConsensusRevertErrors() { return kUnrecoverableNames; }

// Takes a decoded ErrorName, which is empty when the failure was not a known contract error; that
// case answers false.
bool IsUnrecoverableConsensusRevertError(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::find(kUnrecoverableNames, name) != kUnrecoverableNames.end();
}

// A filter on top of retry::IsRecoverable: what that rejects stays rejected, and the
// missing-contract error is excluded as well. The comparison is on the whole message text and does
// not look into the chain.
bool NotErrNoContractAtGivenAddress(const rt::Error& err) {
  if (!retry::IsRecoverable(err)) return false;
  return err.Message() != ErrNoContractAtGivenAddress.Message();
}

}  // namespace tw::contracts
