// Idleness settings and participant selection.

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {
namespace {

// The doubled braces are fmt's escape for literal ones, so the result reads like {Activate:60
// Propose:30 Commit:30 ...}, each number printed through str().
std::string TimeoutsText(const IIdlenessTimeouts& t) {
  return fmt::format("{{Activate:{} Propose:{} Commit:{} Reveal:{} Accept:{} LeaderReveal:{}}}", t.Activate.str(),
                     t.Propose.str(), t.Commit.str(), t.Reveal.str(), t.Accept.str(), t.LeaderReveal.str());
}

std::string OutputText(const idleness::GetNextValidatorsOutput& o) {
  return fmt::format("{{Leader:{} Validators:{} Penalized:{}}}", o.Leader.str(), AddressList(o.Validators),
                     AddressList(o.Penalized));
}

// A failed selection call; a selection the contract refuses is not retried.
rt::Error SelectionFailure(const rt::Error& err, std::string_view phrase) {
  // The sentinel is looked for in the wrapped error, so WrapRPCError has to run first. Errors
  // other than ErrValidatorSelectionFailed come back unmarked and leave the retry decision to
  // Call.
  rt::Error e = WrapRPCError(err, phrase);
  if (rt::Is(e, ErrValidatorSelectionFailed)) return retry::Unrecoverable(e);
  return e;
}

}  // namespace

// Serves the timeouts from the versioned cell timeouts_ and reads the contract only while the cell
// is empty. UpdateTimeouts writes the same cell without taking idlenessLock_, so a value can
// arrive while the read is under way; the version number settles which of the two is kept.
rt::Result<IIdlenessTimeouts> Contracts::GetIdleness(const rt::Context& ctx) {
  if (auto cell = timeouts_.Get(); cell.value) return *cell.value;
  // Held across the contract read, so callers that find the cell empty together cause one read:
  // the first fills the cell and the others return at the second check below. The first check,
  // above the lock, keeps the usual case free of waiting.
  std::lock_guard lock(idlenessLock_);
  // This snapshot serves twice: its value repeats the empty check under the lock, and its version
  // is what the store below compares against. It must be taken before the contract is read, or an
  // update landing during the read would go unnoticed.
  const TimeoutsCell before = timeouts_.Get();
  if (before.value) return *before.value;
  return Call<IIdlenessTimeouts>(ctx, [&](const rt::Context& c) -> rt::Result<IIdlenessTimeouts> {
    auto t = idleness_->GetTimeouts(CallOpts{.context = c});
    if (!t) return t.error();
    logger_->Debug(c, "Idleness timeout retrieved", "timeouts", TimeoutsText(*t));
    // A value stored meanwhile (an event, a sent setting) is newer than this read.
    IIdlenessTimeouts result = *t;
    // Compare and store happen in one Apply step. If the snapshot had version 3 and an event made
    // it 4 during the read, the cell stays as it is and the caller gets the event's value; if it
    // is still 3, the value read is stored as version 4.
    timeouts_.Apply([&](TimeoutsCell cur) {
      if (cur.version != before.version) {
        // The caller gets the newer stored value, or the value just read if the cell changed
        // version but holds nothing.
        result = cur.value.value_or(result);
        return cur;
      }
      return TimeoutsCell{*t, cur.version + 1};
    });
    return result;
  });
}

// Stores unconditionally and raises the version, which is what makes a read in progress in
// GetIdleness give way. SetTimeouts calls it too, after its transaction has gone through.
void Contracts::UpdateTimeouts(const IIdlenessTimeouts& timeouts) {
  timeouts_.Apply([&](TimeoutsCell cur) { return TimeoutsCell{timeouts, cur.version + 1}; });
  logger_->Debug(rt::Context::Background(), "Timeouts updated from event", "timeouts", TimeoutsText(timeouts));
}

// Asks for a selection of one and takes the first validator returned; the Leader field of the
// answer is not used. The consumed list is passed empty, and the boolean argument is false, where
// GetNextLeader and GetNextValidators pass true.
rt::Result<eth::Address> Contracts::GetNextActivator(const rt::Context& ctx, const eth::Hash& seed, uint64_t slot,
                                                     const eth::U256& created, const eth::U256& epoch) {
  return Call<eth::Address>(ctx, [&](const rt::Context& c) -> rt::Result<eth::Address> {
    auto r = idleness_->GetNextValidators(HeadBlockOpts(c), seed, eth::U256(slot), eth::U256(1), false, created, {}, epoch);
    if (!r) return SelectionFailure(r.error(), "get next activator");
    logger_->Debug(c, "get next activator", "seed", seed.bytes, "slot", slot, "created_timestamp", created.str(), "resp",
                   OutputText(*r));
    // An answer without validators is treated like a refused selection: it gets the same sentinel
    // and is marked unrecoverable. The check also has to come before front(), which is undefined
    // on an empty vector.
    if (r->Validators.empty()) return retry::Unrecoverable(ErrValidatorSelectionFailed);
    logger_->Debug(c, "Next activator retrieved", "activator", r->Validators.front().Hex(), "slot", slot,
                   "created_timestamp", created.str());
    return r->Validators.front();
  });
}

// Unlike the activator, the leader is not simply the first entry: the contract returns a list and
// an index into it, and the address is looked up here.
rt::Result<eth::Address> Contracts::GetNextLeader(const rt::Context& ctx, const eth::Hash& seed, uint64_t slot,
                                                  const eth::U256& created, const std::vector<eth::Address>& consumed,
                                                  const eth::U256& epoch) {
  return Call<eth::Address>(ctx, [&](const rt::Context& c) -> rt::Result<eth::Address> {
    auto r = idleness_->GetNextValidators(HeadBlockOpts(c), seed, eth::U256(slot), eth::U256(1), true, created, consumed,
                                          epoch);
    if (!r) return SelectionFailure(r.error(), "get next leader");
    // The leader index is read as its low 64 bits.
    const auto index = static_cast<uint64_t>(r->Leader & eth::U256(UINT64_MAX));
    // Covers the empty list as well, since index 0 is not below size 0. With 5 validators, indexes
    // 0 to 4 pass and 5 is an error. This error is not marked unrecoverable, unlike the
    // activator's empty answer.
    if (index >= r->Validators.size()) {
      return rt::Errorf("leader index {} out of range (validators={})", index, r->Validators.size());
    }
    const eth::Address leader = r->Validators[index];
    logger_->Debug(c, "next leader retrieved", "seed", seed.bytes, "slot", slot, "created_timestamp", created.str(),
                   "consumedValidators", AddressList(consumed), "resp", OutputText(*r), "leader", leader.Hex());
    return leader;
  });
}

// Returns the whole list the contract selects. An empty list is a successful result here, so
// callers that need at least one validator must check for it.
rt::Result<std::vector<eth::Address>> Contracts::GetNextValidators(const rt::Context& ctx, const eth::Hash& seed,
                                                                   uint64_t slot, const eth::U256& created,
                                                                   int64_t numberOfValidators,
                                                                   const std::vector<eth::Address>& consumed,
                                                                   const eth::U256& epoch) {
  return Call<std::vector<eth::Address>>(ctx, [&](const rt::Context& c) -> rt::Result<std::vector<eth::Address>> {
    // A negative count becomes 0. Cast directly, -1 would turn into 18446744073709551615 and ask
    // for that many validators. The log line below still shows the number the caller passed.
    const eth::U256 n = numberOfValidators < 0 ? eth::U256(0) : eth::U256(static_cast<uint64_t>(numberOfValidators));
    auto r = idleness_->GetNextValidators(HeadBlockOpts(c), seed, eth::U256(slot), n, true, created, consumed, epoch);
    if (!r) return SelectionFailure(r.error(), "get next validators");
    logger_->Debug(c, "get next validators", "seed", seed.bytes, "slot", slot, "created_timestamp", created.str(),
                   "numberOfValidators", numberOfValidators, "consumedValidators", AddressList(consumed), "resp",
                   OutputText(*r));
    logger_->Debug(c, "Next validators retrieved", "validators", AddressList(r->Validators), "slot", slot,
                   "created_timestamp", created.str());
    return r->Validators;
  });
}

// The transaction ID is converted to a hash for the binding. An empty list is passed on as a
// success. Its result has the type that GetNextLeader and GetNextValidators take as their consumed
// argument.
rt::Result<std::vector<eth::Address>> Contracts::GetConsumedValidators(const rt::Context& ctx, const TxID& txID) {
  return Call<std::vector<eth::Address>>(ctx, [&](const rt::Context& c) -> rt::Result<std::vector<eth::Address>> {
    auto r = idleness_->GetConsumedValidators(HeadBlockOpts(c), ToHash(txID));
    if (!r) return rt::Wrap("get consumed validators", r.error());
    logger_->Debug(c, "Consumed validators retrieved", "validators", AddressList(*r));
    return r;
  });
}

// Reads with HeadBlockOpts, like the other per-transaction and selection reads, while the settings
// reads below pass options that carry only the context.
rt::Result<eth::U256> Contracts::IdlenessRecomputationCounter(const rt::Context& ctx, const TxID& txID) {
  return Call<eth::U256>(ctx, [&](const rt::Context& c) -> rt::Result<eth::U256> {
    auto r = idleness_->IdlenessRecomputationCounter(HeadBlockOpts(c), ToHash(txID));
    if (!r) return rt::Wrap("idleness recomputation counter", r.error());
    logger_->Debug(c, "Idleness recomputation counter retrieved", "counter", r->str());
    return r;
  });
}

// Asks the contract on every call. Unlike the timeouts this setting has no local copy, so
// SetStrikesMax has nothing to update after sending.
rt::Result<eth::U256> Contracts::GetStrikesMax(const rt::Context& ctx) {
  return Call<eth::U256>(ctx, [&](const rt::Context& c) -> rt::Result<eth::U256> {
    auto r = idleness_->StrikesMax(CallOpts{.context = c});
    if (!r) return rt::Wrap("get strikes max", r.error());
    logger_->Debug(c, "Strikes max retrieved", "strikesMax", r->str());
    return r;
  });
}

// Also uncached. The error is returned as it came, without the phrase the neighbouring reads add.
rt::Result<eth::U256> Contracts::GetHangingTransactionMultiple(const rt::Context& ctx) {
  return Call<eth::U256>(ctx, [&](const rt::Context& c) -> rt::Result<eth::U256> {
    auto r = idleness_->HangingTransactionMultiple(CallOpts{.context = c});
    if (!r) return r.error();
    logger_->Debug(c, "Hanging transaction multiple retrieved", "value", r->str());
    return r;
  });
}

// The one read here that goes to consensusManagerCaller_ instead of idleness_. Its failure passes
// through WrapRPCError, but not through SelectionFailure, so nothing is marked unrecoverable.
rt::Result<eth::Hash> Contracts::RecipientRandomSeed(const rt::Context& ctx, const eth::Address& recipient) {
  return Call<eth::Hash>(ctx, [&](const rt::Context& c) -> rt::Result<eth::Hash> {
    auto r = consensusManagerCaller_->RecipientRandomSeed(HeadBlockOpts(c), recipient);
    if (!r) return WrapRPCError(r.error(), "get recipient random seed");
    return r;
  });
}

// Settings transactions.

namespace {
// The fixed texts of one settings transaction: function is the ABI method name, phrase goes to
// SendWith and in front of errors, and sentMessage with argKey form the log line.
struct Setting {
  const char* function;
  const char* phrase;
  const char* sentMessage;
  const char* argKey;
};
}  // namespace

// Expands to statements in the calling method, not to a block: it uses the names ctx and signer
// from there, leaves r behind for the lines after it, and returns from the method on failure. The
// logged lambda captures the method's locals by reference, so it must not outlive the call.
// ARGTEXT is evaluated at each successful send, ARGS once.
#define TW_SETTING_TX(SETTING, ARGS, ARGTEXT, SEND)                                                          \
  Method method{.name = SETTING.function, .address = idlenessAddress_, .abi = IdlenessABI(), .critical = false}; \
  auto send = SendWith(SEND, SETTING.phrase, true);                                                          \
  auto logged = [&, send](const rt::Context& c, eth::TransactOpts& o) -> rt::Result<eth::Transaction> {     \
    auto tx = send(c, o);                                                                                   \
    if (tx) {                                                                                               \
      logger_->Debug(c, SETTING.sentMessage, SETTING.argKey, ARGTEXT, "tx",                                 \
                     eth::HexEncode0x(eth::TransactionHash(*tx).bytes));                                    \
    }                                                                                                       \
    return tx;                                                                                              \
  };                                                                                                        \
  auto r = Transact(ctx, signer, BindMethodOptsFee(method, ARGS), false, logged);                           \
  if (!r) return rt::Wrap(SETTING.phrase, r.error());

// Sends all six timeouts in one transaction. On failure the macro returns early, so the cached
// timeouts change only after Transact has succeeded.
rt::Result<eth::Transaction> Contracts::SetTimeouts(const rt::Context& ctx, const types::Signer& signer,
                                                    const IIdlenessTimeouts& t) {
  static constexpr Setting kS{"setTimeouts", "set timeouts", "SetTimeouts transaction sent", "timeouts"};
  auto idle = idleness_;
  // The order must be that of the contract method's parameters, since the values are positional.
  // The vector is built outside the macro call because the preprocessor splits arguments at commas
  // inside braces.
  std::vector<eth::abi::Value> args = {bind::ToAbi(t.Activate), bind::ToAbi(t.Propose),      bind::ToAbi(t.Commit),
                                       bind::ToAbi(t.Reveal),   bind::ToAbi(t.Accept), bind::ToAbi(t.LeaderReveal)};
  // The extra parentheses around the lambda keep the comma in its capture list from being taken as
  // a macro argument separator. The lambda holds its own copies of the handle and the timeouts.
  TW_SETTING_TX(kS, args, TimeoutsText(t), ([idle, t](const TransactOpts& o) { return idle->SetTimeouts(o, t); }));
  logger_->Info(ctx, kS.sentMessage, "tx", eth::HexEncode0x(eth::TransactionHash(r->first).bytes), "timeouts",
                TimeoutsText(t));
  // Makes the next GetIdleness return the new values without asking the contract, and outdates a
  // read that began before this point.
  UpdateTimeouts(t);
  return r->first;
}

rt::Result<eth::Transaction> Contracts::SetStrikesMax(const rt::Context& ctx, const types::Signer& signer,
                                                      const eth::U256& v) {
  static constexpr Setting kS{"setStrikesMax", "set strikes max", "SetStrikesMax transaction sent", "strikesMax"};
  auto idle = idleness_;
  // The value goes in twice: as an ABI argument for BindMethodOptsFee, and through the binding
  // call that does the sending. The two must agree.
  TW_SETTING_TX(kS, std::vector<eth::abi::Value>{bind::ToAbi(v)}, v.str(),
                ([idle, v](const TransactOpts& o) { return idle->SetStrikesMax(o, v); }));
  logger_->Info(ctx, kS.sentMessage, "tx", eth::HexEncode0x(eth::TransactionHash(r->first).bytes), "strikesMax", v.str());
  return r->first;
}

rt::Result<eth::Transaction> Contracts::SetHangingTransactionMultiple(const rt::Context& ctx, const types::Signer& signer,
                                                                      const eth::U256& v) {
  static constexpr Setting kS{"setHangingTransactionMultiple", "set hanging transaction multiple",
                              "SetHangingTransactionMultiple transaction sent", "hangingTransactionMultiple"};
  auto idle = idleness_;
  // Same pattern as SetStrikesMax, with the single value needing no separate vector since its
  // initializer has no comma.
  TW_SETTING_TX(kS, std::vector<eth::abi::Value>{bind::ToAbi(v)}, v.str(),
                ([idle, v](const TransactOpts& o) { return idle->SetHangingTransactionMultiple(o, v); }));
  logger_->Info(ctx, kS.sentMessage, "tx", eth::HexEncode0x(eth::TransactionHash(r->first).bytes),
                "hangingTransactionMultiple", v.str());
  return r->first;
}

rt::Result<eth::Transaction> Contracts::ResetStrikesForValidators(const rt::Context& ctx, const types::Signer& signer,
                                                                  const std::vector<eth::Address>& validators) {
  static constexpr Setting kS{"resetStrikesForValidators", "reset strikes for validators",
                              "Reset strikes for validators transaction sent", "validators"};
  auto idle = idleness_;
  // ToAbiList turns the addresses into one ABI value, so the argument vector has one element
  // however many validators are passed. The lambda copies the list.
  TW_SETTING_TX(kS, std::vector<eth::abi::Value>{bind::ToAbiList(validators)}, AddressList(validators),
                ([idle, validators](const TransactOpts& o) { return idle->ResetStrikesForValidators(o, validators); }));
  return r->first;
}

#undef TW_SETTING_TX

}  // namespace tw::contracts
