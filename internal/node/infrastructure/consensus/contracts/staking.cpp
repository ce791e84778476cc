// Staking and epoch access.

#include <limits>

#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

namespace tw::contracts {
namespace {

// Seconds held by the contract as nanoseconds, saturating instead of overflowing.
Duration FromSeconds(const eth::U256& seconds) {
  const auto low = static_cast<uint64_t>(seconds & eth::U256(UINT64_MAX));
  const auto s = static_cast<int64_t>(low);  // the low 64 bits as a signed number
  // The largest whole number of seconds that fits in 64-bit nanoseconds: 9223372036. That many
  // seconds is 9223372036000000000 ns, which still fits, while one second more would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kMax) return Duration(std::numeric_limits<int64_t>::max());
  if (s < -kMax) return Duration(std::numeric_limits<int64_t>::min());
  // The conversion to Duration multiplies by a billion, which cannot overflow after the two range
  // checks above.
  return std::chrono::seconds(s);
}

// "1h0m0s", "1m30s", "45s", "0s": hours, minutes and whole seconds.
std::string DurationText(Duration d) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // For 3725 seconds: h is 1, the remaining 125 seconds give m = 2, and sec is 5, so the text is
  // "1h2m5s". Fractions were already dropped, so 1500 ms prints as "1s".
  const auto h = total / 3600, m = (total % 3600) / 60, sec = total % 60;
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace

// Takes the contract's own yes or no; GetBanDetails below works its flag out from the stored ban
// record instead.
rt::Result<bool> Contracts::IsBanned(const rt::Context& ctx, const eth::Address& validator) {
  return Call<bool>(ctx, [&](const rt::Context& c) -> rt::Result<bool> {
    auto r = staking_->IsValidatorBanned(HeadBlockOpts(c), validator);
    if (!r) return rt::Wrap("getting validator banned", r.error());
    return r;
  });
}

rt::Result<entities::BanDetails> Contracts::GetBanDetails(const rt::Context& ctx, const eth::Address& validator) {
  return Call<entities::BanDetails>(ctx, [&](const rt::Context& c) -> rt::Result<entities::BanDetails> {
    auto r = staking_->ValidatorBanned(HeadBlockOpts(c), validator);
    if (!r) return rt::Wrap("getting validator ban details", r.error());
    // Either mark is enough to count as banned, and the current epoch is not consulted. An
    // until-epoch of 12 without the permanent flag gives IsBanned true, UntilEpoch 12 and
    // IsPermanent false; a record with neither gives IsBanned false.
    return entities::BanDetails{.IsBanned = r->UntilEpochBanned != 0 || r->PermanentlyBanned,
                                .UntilEpoch = static_cast<uint64_t>(r->UntilEpochBanned & eth::U256(UINT64_MAX)),
                                .IsPermanent = r->PermanentlyBanned};
  });
}

// Forms the whole body of a getter without arguments: it needs ctx in scope and returns from the
// enclosing method. Name is the binding method to call, and the user of the macro adds the closing
// semicolon.
#define TW_STAKING_READ(Ret, Name, Phrase)                                    \
  return Call<Ret>(ctx, [&](const rt::Context& c) -> rt::Result<Ret> {        \
    auto r = staking_->Name(CallOpts{.context = c});                          \
    if (!r) return rt::Wrap(Phrase, r.error());                               \
    return r;                                                                 \
  })

rt::Result<eth::U256> Contracts::GetCurrentEpoch(const rt::Context& ctx) { TW_STAKING_READ(eth::U256, Epoch, "get current epoch"); }
rt::Result<eth::U256> Contracts::GetCurrentFinalizedEpoch(const rt::Context& ctx) {
  TW_STAKING_READ(eth::U256, Finalized, "get finalized epoch");
}
rt::Result<bool> Contracts::CanAdvance(const rt::Context& ctx) { TW_STAKING_READ(bool, CanAdvance, "check can advance"); }
#undef TW_STAKING_READ

rt::Result<itarnwellstaking::ITarnwellStakingValidatorView> Contracts::GetValidatorViewPrimed(const rt::Context& ctx,
                                                                                             const eth::Address& v) {
  using View = itarnwellstaking::ITarnwellStakingValidatorView;
  // Read from the contract on each call and not cached, so ValidatorNeedsPriming can see a new
  // EPrimed as soon as the contract reports it.
  return Call<View>(ctx, [&](const rt::Context& c) -> rt::Result<View> {
    auto r = staking_->ValidatorViewPrimed(CallOpts{.context = c}, v);
    if (!r) return rt::Wrap("get validator view primed", r.error());
    return r;
  });
}

// Returns the cached minimum epoch duration and reads the contract only while the cache is zero,
// which stands for "not known yet". UpdateEpochDuration replaces the cached value when the setting
// changes.
rt::Result<Duration> Contracts::GetEpochDuration(const rt::Context& ctx) {
  // This first look takes no lock, so callers do not queue behind a running contract read once the
  // value is known.
  if (Duration d = epochDuration_.Get(); d != Duration::zero()) return d;
  std::lock_guard lock(epochDurationLock_);
  // Looks again under the lock: another caller may have filled the cache while this one waited,
  // and then no second contract read is needed.
  if (Duration d = epochDuration_.Get(); d != Duration::zero()) return d;
  auto r = Call<Duration>(ctx, [&](const rt::Context& c) -> rt::Result<Duration> {
    auto s = staking_->EpochMinDuration(CallOpts{.context = c});
    if (!s) return rt::Wrap("get epoch min duration", s.error());
    return FromSeconds(*s);
  });
  // Errors and zero are returned but not stored, so the next call asks the contract again.
  if (r && *r != Duration::zero()) epochDuration_.Set(*r);
  return r;
}

// Unlike GetEpochDuration, this and the extra duration below are read from the contract on each
// call.
rt::Result<Duration> Contracts::GetEpochZeroMinDuration(const rt::Context& ctx) {
  return Call<Duration>(ctx, [&](const rt::Context& c) -> rt::Result<Duration> {
    auto s = staking_->EpochZeroMinDuration(CallOpts{.context = c});
    if (!s) return rt::Wrap("get epoch zero min duration", s.error());
    return FromSeconds(*s);
  });
}

rt::Result<Duration> Contracts::GetEpochExtraDuration(const rt::Context& ctx) {
  return Call<Duration>(ctx, [&](const rt::Context& c) -> rt::Result<Duration> {
    auto s = staking_->EpochExtraMinDuration(CallOpts{.context = c});
    if (!s) return rt::Wrap("get epoch extra min duration", s.error());
    return FromSeconds(*s);
  });
}

void Contracts::UpdateEpochDuration(const eth::U256& seconds) {
  const Duration d = FromSeconds(seconds);
  // Stored without taking epochDurationLock_, so an update does not wait for a contract read in
  // progress. A value of zero empties the cache, and the next GetEpochDuration goes to the
  // contract.
  epochDuration_.Set(d);
  logger_->Debug(rt::Context::Background(), "EpochDuration updated from event", "duration", DurationText(d));
}

rt::Result<bool> Contracts::ValidatorNeedsPriming(const rt::Context& ctx, const eth::Address& validator,
                                                  const eth::U256& epoch) {
  auto view = GetValidatorViewPrimed(ctx, validator);
  if (!view) return rt::Wrap("get validator primed data", view.error());
  logger_->Debug(ctx, "Validator EPrimed", "epoch", epoch.str(), "eprimed", view->EPrimed.str());
  // Strictly less: with epoch 5, an EPrimed of 4 needs priming and an EPrimed of 5 does not.
  return view->EPrimed < epoch;
}

// Returns a time and an error together. The time is filled in even on failure, so callers have to
// look at the error before trusting it as the epoch's start.
std::pair<rt::WallTime, rt::Error> Contracts::GetEpochStartTime(const rt::Context& ctx, const eth::U256& epoch) {
  auto start = Call<eth::U256>(ctx, [&](const rt::Context& c) -> rt::Result<eth::U256> {
    // The contract keeps one record for even and one for odd epochs, and parity alone picks
    // between them: epoch 6 reads EpochEven, while 5 and 7 both read EpochOdd.
    if (epoch % 2 == 0) {
      auto r = staking_->EpochEven(CallOpts{.context = c});
      if (!r) return rt::Wrap("get epoch even", r.error());
      return r->Start;
    }
    auto r = staking_->EpochOdd(CallOpts{.context = c});
    if (!r) return rt::Wrap("get epoch odd", r.error());
    return r->Start;
  });
  // On failure the time is the current wall clock, not the zero time.
  if (!start) return {clock_->WallNow(), rt::Wrap("get epoch start time", start.error())};
  // The contract's start is taken as whole seconds since the wall clock's epoch.
  const auto secs = static_cast<int64_t>(static_cast<uint64_t>(*start & eth::U256(UINT64_MAX)));
  return {rt::WallTime(std::chrono::seconds(secs)), {}};
}

rt::Result<std::vector<eth::Address>> Contracts::GetActiveValidators(const rt::Context& ctx) {
  // Held during the contract read as well, so concurrent callers wait for one read and then share
  // its list. A ResetActiveValidators that arrives meanwhile waits too and clears the list
  // afterwards.
  std::lock_guard lock(activeValidatorsLock_);
  // An empty list means "not loaded", so if the contract reports no validators, each call reads it
  // again.
  if (!activeValidators_.empty()) return activeValidators_;
  auto r = Call<std::vector<eth::Address>>(ctx, [&](const rt::Context& c) -> rt::Result<std::vector<eth::Address>> {
    auto v = staking_->ActiveValidators(HeadBlockOpts(c));
    if (!v) return rt::Wrap("get active validators", v.error());
    return v;
  });
  // Leaves before the assignment below, so a failed read stores nothing and the next call tries
  // again.
  if (!r) return r.error();
  logger_->Debug(ctx, "Active validators retrieved", "validators", AddressList(*r), "count", r->size());
  activeValidators_ = *r;
  return r;
}

// Makes the next GetActiveValidators read the contract again. It takes the same mutex, so it must
// not be called by code that already holds activeValidatorsLock_.
void Contracts::ResetActiveValidators() {
  std::lock_guard lock(activeValidatorsLock_);
  activeValidators_.clear();
  logger_->Debug(rt::Context::Background(), "Reset active validators");
}

// Staking transactions.

rt::Result<eth::Transaction> Contracts::ValidatorPrime(const rt::Context& ctx, const types::Signer& signer,
                                                       const eth::Address& validator) {
  // A local copy lets the lambda capture the binding by value, so the send step does not depend on
  // this.
  auto staking = staking_;
  Method m{.name = "validatorPrime", .address = stakingAddress_, .abi = StakingABI(), .critical = false};
  // The validator is passed twice, as the ABI argument for the method options and inside the send
  // lambda. Both have to describe the same call as the name in m, so change them together.
  auto r = Transact(ctx, signer, BindMethodOptsFee(m, {bind::ToAbi(validator)}), false,
                    SendWith([staking, validator](const TransactOpts& o) { return staking->ValidatorPrime(o, validator); },
                             fmt::format("validator prime {}", validator.Hex()), true));
  if (!r) return r.error();
  logger_->Debug(ctx, "ValidatorPrime transaction sent", "txHash", eth::HexEncode0x(eth::TransactionHash(r->first).bytes),
                 "validator", validator.Hex());
  return r->first;
}

rt::Result<eth::Transaction> Contracts::EpochAdvance(const rt::Context& ctx, const types::Signer& signer) {
  auto staking = staking_;
  Method m{.name = "epochAdvance", .address = stakingAddress_, .abi = StakingABI(), .critical = false};
  // epochAdvance takes no arguments, hence the empty list, which has to agree with the send
  // lambda.
  auto r = Transact(ctx, signer, BindMethodOptsFee(m, {}), false,
                    SendWith([staking](const TransactOpts& o) { return staking->EpochAdvance(o); }, "epoch advance", true));
  if (!r) return r.error();
  logger_->Info(ctx, "EpochAdvance transaction sent", "tx", eth::HexEncode0x(eth::TransactionHash(r->first).bytes));
  return r->first;
}

rt::Result<eth::Transaction> Contracts::RemoveBannedNode(const rt::Context& ctx, const types::Signer& signer,
                                                         const eth::Address& node) {
  auto staking = staking_;
  auto log = logger_;
  Method m{.name = "removeValidatorBan", .address = stakingAddress_, .abi = StakingABI(), .critical = false};
  auto send = SendWith([staking, node](const TransactOpts& o) { return staking->RemoveValidatorBan(o, node); }, "", false);
  // Wraps the send step so that the hash is logged as soon as a send succeeds, even if Transact
  // then returns an error. The result is passed on unchanged, so Transact sees the same outcome as
  // without the logging.
  auto r = Transact(ctx, signer, BindMethodOptsFee(m, {bind::ToAbi(node)}), false,
                    [send, log, node](const rt::Context& c, eth::TransactOpts& o) -> rt::Result<eth::Transaction> {
                      auto tx = send(c, o);
                      if (tx) {
                        log->Debug(c, "Remove banned node transaction sent", "node", node.Hex(), "tx",
                                   eth::HexEncode0x(eth::TransactionHash(*tx).bytes));
                      }
                      return tx;
                    });
  // Wrapped out here, so the phrase covers each error Transact returns, not just those of the send
  // step.
  if (!r) return rt::Wrap("remove banned node", r.error());
  return r->first;
}

rt::Result<eth::Transaction> Contracts::RemoveAllValidatorBanned(const rt::Context& ctx, const types::Signer& signer) {
  auto staking = staking_;
  auto log = logger_;
  Method m{.name = "removeAllValidatorBans", .address = stakingAddress_, .abi = StakingABI(), .critical = false};
  auto send = SendWith([staking](const TransactOpts& o) { return staking->RemoveAllValidatorBans(o); }, "", false);
  // Same shape as RemoveBannedNode, but the method has no arguments, so the argument list is empty
  // and only the hash is logged.
  auto r = Transact(ctx, signer, BindMethodOptsFee(m, {}), false,
                    [send, log](const rt::Context& c, eth::TransactOpts& o) -> rt::Result<eth::Transaction> {
                      auto tx = send(c, o);
                      if (tx) {
                        log->Debug(c, "Remove all validator banned transaction sent", "tx",
                                   eth::HexEncode0x(eth::TransactionHash(*tx).bytes));
                      }
                      return tx;
                    });
  if (!r) return rt::Wrap("remove all validator banned", r.error());
  return r->first;
}

namespace {
// Whole seconds, truncated towards zero; negative durations send 0.
eth::U256 WholeSeconds(Duration d) {
  // 1500 ms gives 1 and 900 ms gives 0. The sign is checked before the cast because -1 as uint64_t
  // would become 18446744073709551615 seconds.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? eth::U256(0) : eth::U256(static_cast<uint64_t>(s));
}
}  // namespace

// Full body of the two duration setters; it needs ctx, signer and d in scope and ends with its own
// return. The seconds are computed once, so the method options, the send and the log lines all use
// the same number, for example 90 for a duration of 90.5 s. FUNCTION is the contract's method name
// and BINDING the matching binding method, so they must be changed as a pair. MESSAGE is logged at
// debug level when a send succeeds and at info level once Transact has succeeded.
#define TW_EPOCH_DURATION_TX(FUNCTION, BINDING, PHRASE, MESSAGE)                                                      \
  auto staking = staking_;                                                                                        \
  auto log = logger_;                                                                                             \
  const eth::U256 secs = WholeSeconds(d);                                                                         \
  Method m{.name = FUNCTION, .address = stakingAddress_, .abi = StakingABI(), .critical = false};                 \
  auto send = SendWith([staking, secs](const TransactOpts& o) { return staking->BINDING(o, secs); }, PHRASE, true); \
  auto r = Transact(ctx, signer, BindMethodOptsFee(m, {bind::ToAbi(secs)}), false,                                \
                    [send, log, secs](const rt::Context& c, eth::TransactOpts& o) -> rt::Result<eth::Transaction> { \
                      auto tx = send(c, o);                                                                       \
                      if (tx) {                                                                                   \
                        log->Debug(c, MESSAGE, "duration", secs.str(), "tx",                                       \
                                   eth::HexEncode0x(eth::TransactionHash(*tx).bytes));                            \
                      }                                                                                           \
                      return tx;                                                                                  \
                    });                                                                                           \
  if (!r) return rt::Wrap(PHRASE, r.error());                                                                     \
  logger_->Info(ctx, MESSAGE, "tx", eth::HexEncode0x(eth::TransactionHash(r->first).bytes), "duration", secs.str()); \
  return r->first;

// Does not touch the cached duration: GetEpochDuration keeps returning a value it already holds
// until UpdateEpochDuration stores the new one.
rt::Result<eth::Transaction> Contracts::SetEpochMinDuration(const rt::Context& ctx, const types::Signer& signer, Duration d) {
  TW_EPOCH_DURATION_TX("setEpochMinDuration", SetEpochMinDuration, "set epoch duration",
                       "SetEpochMinDuration transaction sent")
}

// Sets the value that GetEpochZeroMinDuration reads; as that getter has no cache, nothing here
// needs refreshing.
rt::Result<eth::Transaction> Contracts::SetEpochZeroMinDuration(const rt::Context& ctx, const types::Signer& signer,
                                                                Duration d) {
  TW_EPOCH_DURATION_TX("setEpochZeroMinDuration", SetEpochZeroMinDuration, "set epoch zero duration",
                       "SetEpochZeroMinDuration transaction sent")
}
#undef TW_EPOCH_DURATION_TX

}  // namespace tw::contracts
