// The protocol steps: each sends one contract transaction through the transaction path and
// returns once it is confirmed. The steps with a phase re-check the transaction's status before
// every submission and fee replacement; a status that cannot be read lets the step go.

#include <algorithm>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {
namespace {

// Doubled braces are fmt's escape for literal ones. Data is printed as 0x hex, and the big numbers
// go through str().
std::string MessageText(const IMessagesSubmittedMessage& m) {
  return fmt::format("{{MessageType:{}, Recipient:{}, Value:{}, Data:{}, OnAcceptance:{}, SaltNonce:{}}}", m.MessageType,
                     m.Recipient.Hex(), m.Value.str(), eth::HexEncode0x(m.Data), m.OnAcceptance, m.SaltNonce.str());
}

}  // namespace

// Gives LeaderRevealVote the text for both its log field and its send description.
std::string LeaderRevealVoteParamsText(const LeaderRevealVoteParams& p) {
  std::string messages;
  // The separator depends on the text so far, so the first message gets none and an empty list
  // prints as Messages:[].
  for (const auto& m : p.Messages) messages += (messages.empty() ? "" : ", ") + MessageText(m);
  return fmt::format(
      "IConsensusMainLeaderRevealVoteParams{{TxId:{}, SaltAsAValidator:{}, TxExecutionHash:{}, "
      "MessagesAndOtherFieldsHash:{}, OtherExecutionFieldsHash:{}, ResultValue:{}, Messages:[{}]}}",
      eth::HexEncode0x(p.TxId.bytes), p.SaltAsAValidator.str(), eth::HexEncode0x(p.TxExecutionHash.bytes),
      eth::HexEncode0x(p.MessagesAndOtherFieldsHash.bytes), eth::HexEncode0x(p.OtherExecutionFieldsHash.bytes),
      p.ResultValue, messages);
}

// Gate for a step that is allowed in certain phases. It returns no error when the current status
// is in pass; otherwise it returns stale, wrapped first with the status found and then with
// phrase, so that callers can still find the sentinel with rt::Is.
rt::Error Contracts::CheckStatus(const rt::Context& ctx, const TxID& txID, const std::vector<TxStatus>& pass,
                                 const rt::Sentinel& stale, std::string_view phrase) {
  // The second is taken anew on each call, so a later fee replacement is judged by the status at
  // that later time and not by the one at the first submission.
  auto status = GetTransactionStatusWithTimestamp(ctx, txID, eth::U256(NowSeconds()));
  if (!status) {
    // A failed read says nothing about the phase. The contract then decides, and this debug line
    // is the one trace of the skipped check.
    logger_->Debug(ctx, "Transaction status unknown, sending anyway", "error", status.error());
    return {};
  }
  if (std::find(pass.begin(), pass.end(), *status) != pass.end()) return {};
  return rt::Wrap(phrase, rt::Wrapf(stale, "current status: {}", types::String(*status)));
}

// Works the other way round from CheckStatus: it names the statuses that refuse, not those that
// pass. Finalized and Canceled stop the send, each with its own sentinel; any other status, even
// Pending, goes on to the contract, which judges whether it is time to finalize.
rt::Error Contracts::CheckFinalizable(const rt::Context& ctx, const TxID& txID) {
  auto status = GetTransactionStatusWithTimestamp(ctx, txID, eth::U256(NowSeconds()));
  if (!status) {
    logger_->Debug(ctx, "Transaction status unknown, sending anyway", "error", status.error());
    return {};
  }
  // The pointer is both the choice of sentinel and the verdict: null means that nothing stands
  // against the send.
  const rt::Sentinel* stale = *status == TxStatus::Finalized  ? &ErrAlreadyFinalized
                              : *status == TxStatus::Canceled ? &ErrNotReadyToFinalize
                                                              : nullptr;
  if (!stale) return {};
  return rt::Wrap("cannot finalize transaction", rt::Wrapf(*stale, "current status: {}", types::String(*status)));
}

// Common path of the steps. It folds precheck and call into one send function and gives that to
// Transact along with the fee binding made from method and args. The arguments in args and those
// inside call are written separately and must stay the same, in the same order: the first describe
// the call for the fee options, the second make the transaction. A null precheck means no status
// check. On success the transaction and its receipt both come back.
rt::Result<std::pair<eth::Transaction, transact::Receipt>> Contracts::Step(const rt::Context& ctx,
                                                                          const types::Signer& signer,
                                                                          const Method& method,
                                                                          std::vector<eth::abi::Value> args,
                                                                          std::function<rt::Error(const rt::Context&)> precheck,
                                                                          TransactionFunc call) {
  // The manager may call the send again (a fee replacement) under a context of its own: the
  // pre-check keeps the step's read floor.
  TransactionFunc send = [precheck = std::move(precheck), call = std::move(call), floor = ReadFloor(ctx)](
                             const rt::Context& c, eth::TransactOpts& opts) -> rt::Result<eth::Transaction> {
    // The check sits inside the send, not ahead of Transact, so that a repeated send runs it too.
    // Its error returns before call is reached, and that attempt then makes no transaction.
    if (precheck) TW_RETURN_IF_ERROR(precheck(WithReadFloor(c, floor)));
    return call(c, opts);
  };
  return Transact(ctx, signer, BindMethodOptsFee(method, std::move(args)), method.critical, send);
}

// Describes a call on the validator wallet, which is always critical. The wallet steps test
// validatorWallet_ before they come here.
Method Contracts::WalletMethod(std::string name) const {
  return Method{.name = std::move(name), .address = validatorWalletAddress_, .abi = ValidatorWalletABI(), .critical = true};
}

// Describes a call on consensus main. The caller picks critical, which Step hands to Transact:
// true for leaderIdleness and submitAppeal, false for finalizeTransaction, addTransaction and
// processIdleness.
Method Contracts::MainMethod(std::string name, bool critical) const {
  return Method{.name = std::move(name), .address = mainAddress_, .abi = MainABI(), .critical = critical};
}

// The fields live in the returned context, not in the logger, so a step has to pass that context
// on for its log lines to carry them.
rt::Context Contracts::StepFields(const rt::Context& ctx, const Method& m) {
  return logging::AddFields(ctx, "method.name", m.name, "method.address", m.address.Hex());
}

// Shows the shape of all wallet steps: refuse without a wallet, describe the method, attach log
// fields, then give Step the arguments, the status gate and the wallet call. A failure is joined
// under the step's own sentinel, so callers can test for ErrActivateTx and for the cause beneath
// it.
rt::Result<eth::Transaction> Contracts::ActivateTransaction(const rt::Context& ctx, const types::Signer& signer,
                                                            const TxID& txID, const eth::Bytes& vrfProof) {
  if (!validatorWallet_) return rt::Join(ErrActivateTx, ErrNoValidatorWallet);
  const Method m = WalletMethod("activateTransaction");
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "vrfProof", eth::HexEncode0x(vrfProof));
  // The send lambda holds its own copy of the pointer and does not read the member when it runs.
  // The pre-check does capture this, so the client must outlive the step.
  auto wallet = validatorWallet_;
  auto r = Step(c, signer, m, {bind::ToAbi(ToHash(txID)), bind::ToAbi(vrfProof)},
                [this, txID](const rt::Context& x) {
                  // Once an activation is mined the transaction is past Pending, so a repeated
                  // call ends here, provided that the status can be read.
                  return CheckStatus(x, txID, {TxStatus::Pending}, ErrNotInPendingState, "cannot activate transaction");
                },
                SendWith([wallet, txID, vrfProof](const TransactOpts& o) { return wallet->ActivateTransaction(o, ToHash(txID), vrfProof); },
                         fmt::format("activate transaction via validator wallet {}, vrfProof {}", eth::HexEncode(txID.bytes),
                                     eth::HexEncode(vrfProof)),
                         true));
  if (!r) return rt::Join(ErrActivateTx, r.error());
  // The receipt in second is dropped; AddTransaction is the step that hands it on.
  return r->first;
}

// The caller computes the hash and the proof. The proof has to be over the random seed as it
// stands after the activation, because the activation replaces the seed.
rt::Result<eth::Transaction> Contracts::ProposeReceipt(const rt::Context& ctx, const types::Signer& signer,
                                                       const TxID& txID, const eth::Hash& txExecutionHash,
                                                       const eth::U256& block, const eth::Bytes& eqBlocksOutputs,
                                                       const eth::Bytes& vrfProof) {
  if (!validatorWallet_) return rt::Join(ErrProposeReceiptTx, ErrNoValidatorWallet);
  const Method m = WalletMethod("proposeReceipt");
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "txExecutionHash", eth::HexEncode0x(txExecutionHash.bytes),
                                           "block", block.str(), "eqBlocksOutputs", eth::HexEncode0x(eqBlocksOutputs),
                                           "vrfProof", eth::HexEncode0x(vrfProof));
  auto wallet = validatorWallet_;
  auto r = Step(c, signer, m,
                {bind::ToAbi(ToHash(txID)), bind::ToAbi(txExecutionHash), bind::ToAbi(block), bind::ToAbi(eqBlocksOutputs),
                 bind::ToAbi(vrfProof)},
                [this, txID](const rt::Context& x) {
                  // If the transaction leaves Proposing between two submissions, the replacement
                  // stops here with ErrNotInProposingState.
                  return CheckStatus(x, txID, {TxStatus::Proposing}, ErrNotInProposingState, "cannot propose receipt");
                },
                SendWith(
                    [wallet, txID, txExecutionHash, block, eqBlocksOutputs, vrfProof](const TransactOpts& o) {
                      return wallet->ProposeReceipt(o, ToHash(txID), txExecutionHash, block, eqBlocksOutputs, vrfProof);
                    },
                    "propose receipt via validator wallet", true));
  if (!r) return rt::Join(ErrProposeReceiptTx, r.error());
  return r->first;
}

// The wallet method takes one struct, so the arguments are gathered first. The same params object
// feeds the fee arguments, the log text and the call, which keeps the three from drifting apart.
rt::Result<eth::Transaction> Contracts::LeaderRevealVote(const rt::Context& ctx, const types::Signer& signer,
                                                         const TxID& txID, const eth::U256& saltAsAValidator,
                                                         const eth::Hash& txExecutionHash,
                                                         const eth::Hash& messagesAndOtherFieldsHash,
                                                         const eth::Hash& otherExecutionFieldsHash, uint8_t resultValue,
                                                         const std::vector<IMessagesSubmittedMessage>& messages) {
  if (!validatorWallet_) return rt::Join(ErrLeaderRevealVote, ErrNoValidatorWallet);
  const LeaderRevealVoteParams params{.TxId = ToHash(txID),
                                      .SaltAsAValidator = saltAsAValidator,
                                      .TxExecutionHash = txExecutionHash,
                                      .MessagesAndOtherFieldsHash = messagesAndOtherFieldsHash,
                                      .OtherExecutionFieldsHash = otherExecutionFieldsHash,
                                      .ResultValue = resultValue,
                                      .Messages = messages};
  const std::string text = LeaderRevealVoteParamsText(params);
  const Method m = WalletMethod("leaderRevealVote");
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "leaderRevealVoteParams", text);
  auto wallet = validatorWallet_;
  auto r = Step(c, signer, m, {bindcommon::ToAbi(params)},
                [this, txID](const rt::Context& x) {
                  return CheckStatus(x, txID, {TxStatus::LeaderRevealing}, ErrNotInLeaderRevealingState,
                                     "cannot leader reveal vote");
                },
                SendWith([wallet, params](const TransactOpts& o) { return wallet->LeaderRevealVote(o, params); },
                         "leader reveal vote via validator wallet " + text, true));
  if (!r) return rt::Join(ErrLeaderRevealVote, r.error());
  return r->first;
}

// Used in the first round and in appeal rounds alike. The hash sent here is presented again in
// RevealVote together with the values it was made from, so the caller has to keep those until
// then.
rt::Result<eth::Transaction> Contracts::CommitVote(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                                   const eth::Hash& voteHash, int64_t validatorIndex) {
  if (!validatorWallet_) return rt::Join(ErrCommitVote, ErrNoValidatorWallet);
  // The index is signed here but goes out as an unsigned number. Without this test the cast below
  // would turn -1 into 18446744073709551615.
  if (validatorIndex < 0) return rt::Join(ErrCommitVote, rt::Errorf("negative validator index {}", validatorIndex));
  const eth::U256 index(static_cast<uint64_t>(validatorIndex));
  const Method m = WalletMethod("commitVote");
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "voteHash", eth::HexEncode0x(voteHash.bytes),
                                           "validatorIndex", validatorIndex);
  auto wallet = validatorWallet_;
  auto r = Step(c, signer, m, {bind::ToAbi(ToHash(txID)), bind::ToAbi(voteHash), bind::ToAbi(index)},
                [this, txID](const rt::Context& x) {
                  // The two statuses are the commit phases of an ordinary round and of an appeal
                  // round; naming just the first would block every appeal vote.
                  return CheckStatus(x, txID, {TxStatus::Committing, TxStatus::AppealCommitting}, ErrNotInCommitingState,
                                     "cannot commit vote");
                },
                SendWith([wallet, txID, voteHash, index](const TransactOpts& o) { return wallet->CommitVote(o, ToHash(txID), voteHash, index); },
                         fmt::format("commit vote via validator wallet for validator index {}", validatorIndex), true));
  if (!r) return rt::Join(ErrCommitVote, r.error());
  return r->first;
}

// Opens a vote that CommitVote sent earlier. voteHash must be the committed one, and voteType, the
// fields hash and the nonce must be those it was computed from, since the contract checks them
// against it.
rt::Result<eth::Transaction> Contracts::RevealVote(const rt::Context& ctx, const types::Signer& signer, const TxID& txID,
                                                   const eth::Hash& voteHash, uint8_t voteType,
                                                   const eth::Hash& messagesAndOtherFieldsHash, const eth::U256& nonce,
                                                   int64_t validatorIndex) {
  if (!validatorWallet_) return rt::Join(ErrRevealVoteTx, ErrNoValidatorWallet);
  // Same guard as in CommitVote: 0 is a valid index, and a negative one is refused before the
  // cast.
  if (validatorIndex < 0) return rt::Join(ErrRevealVoteTx, rt::Errorf("negative validator index {}", validatorIndex));
  const eth::U256 index(static_cast<uint64_t>(validatorIndex));
  const Method m = WalletMethod("revealVote");
  // uint8_t is normally a character type; the cast makes sure that the log shows voteType as a
  // number.
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "voteHash", eth::HexEncode0x(voteHash.bytes), "voteType",
                                           static_cast<int>(voteType), "messagesAndOtherFieldsHash",
                                           eth::HexEncode0x(messagesAndOtherFieldsHash.bytes), "nonce", nonce.str(),
                                           "validatorIndex", validatorIndex);
  auto wallet = validatorWallet_;
  // The contract's fourth argument is named for the other execution fields; it takes the hash
  // of the messages and other fields.
  auto r = Step(c, signer, m,
                {bind::ToAbi(ToHash(txID)), bind::ToAbi(voteHash), bind::ToAbi(voteType), bind::ToAbi(messagesAndOtherFieldsHash),
                 bind::ToAbi(nonce), bind::ToAbi(index)},
                [this, txID](const rt::Context& x) {
                  return CheckStatus(x, txID, {TxStatus::Revealing, TxStatus::AppealRevealing}, ErrNotInRevealingState,
                                     "cannot reveal vote");
                },
                SendWith(
                    [wallet, txID, voteHash, voteType, messagesAndOtherFieldsHash, nonce, index](const TransactOpts& o) {
                      return wallet->RevealVote(o, ToHash(txID), voteHash, voteType, messagesAndOtherFieldsHash, nonce, index);
                    },
                    "reveal vote via validator wallet", true));
  if (!r) return rt::Join(ErrRevealVoteTx, r.error());
  return r->first;
}

// Has no status gate: the contract alone judges whether the leader is idle. The call goes straight
// to consensus main, so no wallet is required either.
rt::Result<eth::Transaction> Contracts::LeaderIdleness(const rt::Context& ctx, const types::Signer& signer,
                                                       const TxID& txID) {
  const Method m = MainMethod("leaderIdleness", true);
  auto main = consensusMain_;
  auto r = Step(StepFields(ctx, m), signer, m, {bind::ToAbi(ToHash(txID))}, nullptr,
                SendWith([main, txID](const TransactOpts& o) { return main->LeaderIdleness(o, ToHash(txID)); }, "leader idleness",
                         true));
  if (!r) return rt::Join(ErrLeaderIdleness, r.error());
  return r->first;
}

// Looks at the status twice: inside the send, to hold back a submission that cannot succeed, and
// again after a failure, to learn whether the work is already done.
rt::Result<eth::Transaction> Contracts::FinalizeTransaction(const rt::Context& ctx, const types::Signer& signer,
                                                            const TxID& txID) {
  const Method m = MainMethod("finalizeTransaction", false);
  const rt::Context c = StepFields(ctx, m);
  auto main = consensusMain_;
  auto r = Step(c, signer, m, {bind::ToAbi(ToHash(txID))},
                [this, txID](const rt::Context& x) { return CheckFinalizable(x, txID); },
                SendWith([main, txID](const TransactOpts& o) { return main->FinalizeTransaction(o, ToHash(txID)); },
                         "finalize transaction", true));
  if (r) return r->first;
  // Someone else may have finalized it meanwhile: that is what the caller is told then.
  if (rt::Error again = CheckFinalizable(c, txID); again && rt::Is(again, ErrAlreadyFinalized)) {
    // The status error replaces the original failure here, so rt::Is finds ErrFinalizeTx and
    // ErrAlreadyFinalized. If the second look finds Canceled, or cannot read the status, the
    // original failure is reported below.
    return rt::Join(ErrFinalizeTx, again);
  }
  return rt::Join(ErrFinalizeTx, r.error());
}

// Sent without a status gate, like LeaderIdleness. If the contract refuses the appeal, its reason
// is the cause under ErrSubmitAppealTx.
rt::Result<eth::Transaction> Contracts::SubmitAppeal(const rt::Context& ctx, const types::Signer& signer, const TxID& txID) {
  const Method m = MainMethod("submitAppeal", true);
  auto main = consensusMain_;
  auto r = Step(StepFields(ctx, m), signer, m, {bind::ToAbi(ToHash(txID))}, nullptr,
                SendWith([main, txID](const TransactOpts& o) { return main->SubmitAppeal(o, ToHash(txID)); }, "submit appeal",
                         true));
  if (!r) return rt::Join(ErrSubmitAppealTx, r.error());
  return r->first;
}

// Returns the receipt too, because the id of the new transaction is known only from the
// CreatedTransaction log in it. With no id beforehand there is no status to check, hence the null
// pre-check.
rt::Result<std::pair<eth::Transaction, transact::Receipt>> Contracts::AddTransaction(
    const rt::Context& ctx, const types::Signer& signer, const eth::Address& sender, const eth::Address& recipient,
    const eth::U256& numOfInitialValidators, const eth::U256& maxRotations, const eth::Bytes& txData,
    const eth::U256& validUntil) {
  const Method m = MainMethod("addTransaction", false);
  const rt::Context c = logging::AddFields(StepFields(ctx, m), "sender", sender.Hex(), "recipient", recipient.Hex(),
                                           "numOfInitialValidators", numOfInitialValidators.str(), "maxRotations",
                                           maxRotations.str(), "txData", eth::HexEncode0x(txData), "validUntil",
                                           validUntil.str());
  auto main = consensusMain_;
  auto r = Step(c, signer, m,
                {bind::ToAbi(sender), bind::ToAbi(recipient), bind::ToAbi(numOfInitialValidators), bind::ToAbi(maxRotations),
                 bind::ToAbi(txData), bind::ToAbi(validUntil)},
                nullptr,
                SendWith(
                    [main, sender, recipient, numOfInitialValidators, maxRotations, txData, validUntil](const TransactOpts& o) {
                      return main->AddTransaction(o, sender, recipient, numOfInitialValidators, maxRotations, txData,
                                                  validUntil);
                    },
                    "add transaction", true));
  if (!r) return rt::Join(ErrAddTx, r.error());
  return r;
}

// Wraps the usual send to log the hash as soon as the transaction is out, before its receipt is
// there. A failure is headed by a plain phrase and not by a sentinel of its own, so callers have
// to test for the cause inside.
rt::Result<eth::Transaction> Contracts::ProcessIdleness(const rt::Context& ctx, const types::Signer& signer,
                                                        const TxID& txID) {
  const Method m = MainMethod("processIdleness", false);
  auto main = consensusMain_;
  auto log = logger_;
  auto send = SendWith([main, txID](const TransactOpts& o) { return main->ProcessIdleness(o, ToHash(txID)); },
                       "process idleness", true);
  auto r = Step(StepFields(ctx, m), signer, m, {bind::ToAbi(ToHash(txID))}, nullptr,
                [send, log](const rt::Context& c, eth::TransactOpts& o) -> rt::Result<eth::Transaction> {
                  // Runs once per submission, so a fee replacement logs its own hash. A failed
                  // send logs nothing here and its error passes through unchanged.
                  auto tx = send(c, o);
                  if (tx) {
                    log->Debug(c, "ProcessIdleness transaction sent", "tx",
                               eth::HexEncode0x(eth::TransactionHash(*tx).bytes));
                  }
                  return tx;
                });
  if (!r) return rt::Wrap("process idleness", r.error());
  return r->first;
}

}  // namespace tw::contracts
