/*
 * Builds the consensus contracts client and serves its basic reads. Construction parses the ABIs
 * into process-wide slots, resolves eight addresses through the address manager, makes a binding
 * for each, sets up event sources and parsers, and finally checks the validator wallet when one is
 * configured. The order matters, because each stage uses what the earlier ones stored. Afterwards
 * the client answers the genesis lookup from a cached value or a log search, and pins view calls
 * to a block taken from the shared heads and the context's read floor. Close cancels the context
 * that the client's own tasks run under and waits for them.
 */
#include "internal/node/infrastructure/consensus/contracts/contracts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/node/infrastructure/consensus/bindings/consensusmain/consensusmain.hpp"
#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/node/infrastructure/consensus/contracts/caller.hpp"
#include "internal/node/infrastructure/transact/manager.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"

namespace tw::contracts {
namespace {

// One set for the whole process, shared by every client. The mutex guards the pointers, not the
// ABIs, which are immutable: a later build replaces a pointer, and a reader holding the old one
// keeps its ABI alive.
struct Abis {
  std::mutex mu;
  std::shared_ptr<const eth::abi::Abi> main, wallet, idleness, staking;
};
Abis& ProcessAbis() {
  static Abis abis;
  return abis;
}

// Runs on every client construction and refills the slots. It stops at the first ABI that fails to
// parse; slots stored before that keep their new value.
rt::Error BuildABIs() {
  struct Entry {
    bind::AbiMetadata* metadata;
    // A pointer to member, so one loop can fill four differently named fields.
    std::shared_ptr<const eth::abi::Abi> Abis::*slot;
    const char* phrase;
  };
  const Entry entries[] = {
      {&consensusmain::ConsensusMainMetaData, &Abis::main, "get consensus main abi"},
      {&validatorwallet::ValidatorWalletMetaData, &Abis::wallet, "get validator wallet abi"},
      {&idleness::IdlenessMetaData, &Abis::idleness, "get idleness abi"},
      {&itarnwellstaking::ITarnwellStakingMetaData, &Abis::staking, "get staking abi"},
  };
  auto& abis = ProcessAbis();
  for (const auto& e : entries) {
    auto parsed = e.metadata->GetAbi();
    if (!parsed) return rt::Wrap("build ABIs", rt::Wrap(e.phrase, parsed.error()));
    // Taken after the parse and only for the store, so readers in AbiOf never wait for parsing.
    std::lock_guard lock(abis.mu);
    abis.*(e.slot) = *parsed;
  }
  return {};
}

// Returns a copy of the pointer made under the lock. It is null until BuildABIs has filled the
// slot.
std::shared_ptr<const eth::abi::Abi> AbiOf(std::shared_ptr<const eth::abi::Abi> Abis::*slot) {
  auto& abis = ProcessAbis();
  std::lock_guard lock(abis.mu);
  return abis.*slot;
}

// Forwards each call unchanged and shares ownership, so the manager lives at least as long as the
// adapter.
class ManagerAdapter final : public TransactManager {
 public:
  explicit ManagerAdapter(std::shared_ptr<transact::Manager> m) : m_(std::move(m)) {}
  rt::Result<eth::Transaction> Submit(const rt::Context& ctx, eth::TransactOpts& opts,
                                      const transact::SubmitMethod& method) override {
    return m_->Submit(ctx, opts, method);
  }
  std::pair<std::optional<transact::Receipt>, rt::Error> WaitConfirmation(const rt::Context& ctx,
                                                                           const eth::Transaction& tx) override {
    return m_->WaitConfirmation(ctx, tx);
  }
  void RefreshStatus(const rt::Context& ctx) override { m_->RefreshStatus(ctx); }

 private:
  std::shared_ptr<transact::Manager> m_;
};

// Resolves the eight contract addresses, in order, stopping at the first failure.
rt::Result<std::vector<eth::Address>> ResolveContractAddresses(const rt::Context& ctx, const logging::CtxLoggerPtr& logger,
                                                               BindingFactory& factory, const std::string& managerHex) {
  auto managerAddress = eth::Address::Parse(managerHex);
  if (!managerAddress) return rt::Wrap("load address manager caller", managerAddress.error());
  auto manager = factory.NewAddressManager(*managerAddress);
  if (!manager) return rt::Wrap("load address manager caller", manager.error());
  logger->Debug(ctx, "AddressManager loaded", "address", managerAddress->Hex());
  // The order is a contract with InitConsensusContracts, which picks addresses by index: 0 main, 1
  // data, 2 manager, 3 staking, 4 idleness, 5 transaction manager, 6 tribunal, 7 queues. All
  // entries have the same type, so a reordering here would compile and bind the wrong contracts.
  // The log call below relies on the same positions.
  static const char* const kKeys[] = {"ConsensusMain", "ConsensusData", "ConsensusManager", "ITarnwellStaking",
                                      "Idleness",      "TransactionManager", "TribunalAppeal", "Queues"};
  std::vector<eth::Address> out;
  for (const char* key : kKeys) {
    auto addr = (*manager)->GetAddress(CallOpts{.context = ctx}, key);
    if (!addr) return rt::Wrapf(addr.error(), "resolve {} address from AddressManager", key);
    // A zero address counts as a missing entry. Failing here names the key, where a binding to the
    // zero address would only show up later, at its first use.
    if (*addr == eth::Address{}) return rt::Errorf("{} address not set in AddressManager", key);
    out.push_back(*addr);
  }
  logger->Info(ctx, "Contract addresses resolved from AddressManager", "consensusMain", out[0].Hex(), "consensusData",
               out[1].Hex(), "manager", out[2].Hex(), "staking", out[3].Hex(), "idleness", out[4].Hex(),
               "transactionManager", out[5].Hex(), "tribunalAppeal", out[6].Hex(), "queues", out[7].Hex());
  return out;
}

// The context hangs off Background, not off a caller's context, so the client's tasks outlive the
// call that built it and end only through stop. The cancel function leaves by reference so that
// one member initialiser can set both life_ and stopLife_.
rt::Context MakeLife(rt::CancelFunc& stop) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  stop = std::move(cancel);
  return ctx;
}

}  // namespace

// Clients built without their own heads share this pair, so one writer's update reaches all of
// them. Tests or second engines can stay separate by passing heads in the settings.
const std::shared_ptr<Heads>& ProcessHeads() {
  static const std::shared_ptr<Heads> heads = std::make_shared<Heads>();
  return heads;
}

std::shared_ptr<const eth::abi::Abi> Contracts::MainABI() { return AbiOf(&Abis::main); }
std::shared_ptr<const eth::abi::Abi> Contracts::ValidatorWalletABI() { return AbiOf(&Abis::wallet); }
std::shared_ptr<const eth::abi::Abi> Contracts::IdlenessABI() { return AbiOf(&Abis::idleness); }
std::shared_ptr<const eth::abi::Abi> Contracts::StakingABI() { return AbiOf(&Abis::staking); }

std::shared_ptr<TransactManager> NewTransactManager(std::shared_ptr<transact::Manager> manager) {
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

// Separates entries with one space and no commas: two addresses give "[A B]", an empty list gives
// "[]".
std::string AddressList(const std::vector<eth::Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].Hex();
  }
  return out + "]";
}

// Members are initialised in declaration order, not in the order of this list. MakeLife writes
// stopLife_, so that member must already be constructed, and background_ needs a finished life_.
// Moving these declarations in the class would break construction.
Contracts::Contracts(Private p)
    : logger_(std::move(p.logger)),
      client_(std::move(p.client)),
      factory_(std::move(p.settings.factory)),
      clock_(p.settings.clock ? std::move(p.settings.clock) : rt::RealClockPtr()),
      heads_(p.settings.heads ? std::move(p.settings.heads) : ProcessHeads()),
      transactPath_(std::move(p.settings.transactPath)),
      transactManager_(std::move(p.transactManager)),
      hiccupClassifier_(std::move(p.hiccupClassifier)),
      life_(MakeLife(stopLife_)),
      background_(threads::NewGroupNamed(life_, "contracts")) {
  // Uses client_ because p.client has already been moved from.
  if (!factory_) factory_ = NewBindingFactory(std::make_shared<zksync::BindBackend>(client_));
}

Contracts::~Contracts() { Close(); }

// The flag makes repeated calls harmless: the destructor calls this again after an explicit
// shutdown. The lock is released before the wait, so a task that needs lifeLock_ to finish is not
// blocked by it.
void Contracts::Close() {
  {
    std::lock_guard lock(lifeLock_);
    if (closed_) return;
    closed_ = true;
  }
  // Cancelling has to precede the wait, since tasks that run until life_ ends would otherwise
  // never return.
  stopLife_();
  (void)background_.Wait();
}

// Any failed stage returns its error and drops the half-built client, so callers never see one
// with missing bindings.
rt::Result<std::shared_ptr<Contracts>> NewContracts(const rt::Context& ctx, logging::CtxLoggerPtr logger,
                                                    std::shared_ptr<zksync::ZkSynClient> client,
                                                    const config::ConsensusConfig& cfg,
                                                    const eth::Address& validatorWalletAddress,
                                                    const eth::Address& operatorWalletAddress,
                                                    std::shared_ptr<rpc::HiccupClassifier> hiccupClassifier,
                                                    std::shared_ptr<TransactManager> transactManager,
                                                    ContractsSettings settings) {
  if (!logger) logger = logging::NewNoCtxLogger();
  // The logger is copied, not moved, because it is used again below. The client pointer is moved,
  // which is why later lines read c->client_.
  auto c = std::make_shared<Contracts>(Contracts::Private{
      .logger = logger, .client = std::move(client), .hiccupClassifier = std::move(hiccupClassifier),
      .transactManager = std::move(transactManager), .settings = std::move(settings)});
  // Must come before the event sources, which are handed the parsed ABIs by value of the pointer.
  TW_RETURN_IF_ERROR(BuildABIs());
  TW_RETURN_IF_ERROR(rt::Wrap("initialize consensus contracts", c->InitConsensusContracts(ctx, cfg)));
  // Reads mainAddress_ and stakingAddress_, which are still zero until InitConsensusContracts has
  // run.
  auto sources = NewEventSources(logger, c->client_, c->mainAddress_, c->stakingAddress_, Contracts::MainABI(),
                                 Contracts::ValidatorWalletABI(), c->clock_);
  if (!sources) return rt::Wrap("bind event subscriptions", sources.error());
  c->SetEventSources(std::move(*sources));
  TW_RETURN_IF_ERROR(rt::Wrap("initialize consensus contracts", c->InitParsers()));
  logger->Debug(ctx, "consensus contracts initialized");
  // Both addresses are required. If either is zero the client is built without a wallet and
  // HasValidatorWallet() stays false.
  if (validatorWalletAddress != eth::Address{} && operatorWalletAddress != eth::Address{}) {
    TW_RETURN_IF_ERROR(rt::Wrap("initialize validator wallet",
                                c->InitValidatorWallet(ctx, validatorWalletAddress, operatorWalletAddress)));
    logger->Info(ctx, "validator wallet initialized");
  }
  return c;
}

// Resolves all addresses before making any binding, so a missing entry fails before members are
// touched. After that, members are filled one by one and an error leaves the earlier ones set;
// NewContracts then discards the object.
rt::Error Contracts::InitConsensusContracts(const rt::Context& ctx, const config::ConsensusConfig& cfg) {
  auto addrs = ResolveContractAddresses(ctx, logger_, *factory_, cfg.AddressManager);
  if (!addrs) return addrs.error();
  const auto& a = *addrs;
  mainAddress_ = a[0];
  auto main = factory_->NewConsensusMain(mainAddress_);
  if (!main) return rt::Wrap("load contract consensus transactor", main.error());
  consensusMain_ = *main;
  logger_->Debug(ctx, "Contract consensus transactor loaded", "contract", "consensusMainTransactor", "address",
                 mainAddress_.Hex());
  // No second binding is made: consensusMain_ is logged under both roles.
  logger_->Debug(ctx, "Contract consensus filterer loaded", "contract", "consensusMainFilterer", "address",
                 mainAddress_.Hex());
  auto manager = factory_->NewConsensusManager(a[2]);
  if (!manager) return rt::Wrap("load contract consensus manager caller", manager.error());
  consensusManagerCaller_ = *manager;
  logger_->Debug(ctx, "Contract consensus manager loaded", "contract", "consensusManagerCaller", "address", a[2].Hex());
  auto data = factory_->NewConsensusData(a[1]);
  if (!data) return rt::Wrap("load contract consensus data", data.error());
  consensusData_ = *data;
  logger_->Debug(ctx, "Contract consensus data loaded", "contract", "consensusData", "address", a[1].Hex());
  idlenessAddress_ = a[4];
  auto idle = factory_->NewIdleness(idlenessAddress_);
  if (!idle) return rt::Wrap("load contract idleness", idle.error());
  idleness_ = *idle;
  logger_->Debug(ctx, "Contract idleness loaded", "contract", "idleness", "address", idlenessAddress_.Hex());
  stakingAddress_ = a[3];
  auto staking = factory_->NewStaking(stakingAddress_);
  if (!staking) return rt::Wrap("load contract staking", staking.error());
  staking_ = *staking;
  logger_->Debug(ctx, "Contract staking loaded", "address", stakingAddress_.Hex());
  transactionManagerAddress_ = a[5];
  auto tm = factory_->NewTransactionManager(transactionManagerAddress_);
  if (!tm) return rt::Wrap("load contract transaction manager", tm.error());
  transactionManager_ = *tm;
  logger_->Debug(ctx, "Contract transaction manager loaded", "contract", "transactionManager", "address",
                 transactionManagerAddress_.Hex());
  auto tribunal = factory_->NewTribunalAppeal(a[6]);
  if (!tribunal) return rt::Wrap("load contract tribunal appeal caller", tribunal.error());
  tribunalAppealCaller_ = *tribunal;
  logger_->Debug(ctx, "Contract tribunal appeal caller loaded", "contract", "tribunalAppealCaller", "address", a[6].Hex());
  queuesAddress_ = a[7];
  auto queues = factory_->NewQueues(queuesAddress_);
  if (!queues) return rt::Wrap("load contract queues caller", queues.error());
  queues_ = *queues;
  logger_->Debug(ctx, "Contract queues caller loaded", "contract", "queuesCaller", "address", queuesAddress_.Hex());
  // A configured genesis above zero fills the cache, so Genesis() answers without touching the
  // chain. Absent or zero leaves it empty and the log search decides.
  if (cfg.Genesis && *cfg.Genesis > 0) {
    genesis_.Set(eth::U256(*cfg.Genesis));
    logger_->Info(ctx, "Using genesis from config", "genesis", *cfg.Genesis);
  }
  return {};
}

// The two wallet members are set only after the operator check passes, so a failure leaves the
// client without a wallet.
rt::Error Contracts::InitValidatorWallet(const rt::Context& ctx, const eth::Address& wallet,
                                         const eth::Address& operatorAddress) {
  auto binding = factory_->NewValidatorWallet(wallet);
  if (!binding) return rt::Wrap("load validator wallet transactor", binding.error());
  logger_->Debug(ctx, "Validator wallet transactor loaded", "contract", "validatorWalletAddress", "address", wallet.Hex());
  auto op = (*binding)->Operator(CallOpts{.context = ctx});
  if (!op) return rt::Wrap("get operator wallet address", op.error());
  // Catches a configuration that pairs a wallet with an account the wallet does not name as its
  // operator.
  if (*op != operatorAddress) {
    return rt::Errorf("operator wallet address mismatch, please check your config: {} != {}", op->Hex(),
                      operatorAddress.Hex());
  }
  validatorWallet_ = *binding;
  validatorWalletAddress_ = wallet;
  return {};
}

// Works for any wallet, not just the client's own: it makes a temporary binding for the call and
// stores nothing.
rt::Result<eth::Address> Contracts::GetOperatorAddress(const rt::Context& ctx, const eth::Address& wallet) {
  auto binding = factory_->NewValidatorWallet(wallet);
  if (!binding) return rt::Wrap("load validator wallet transactor", binding.error());
  auto op = (*binding)->Operator(CallOpts{.context = ctx});
  if (!op) return rt::Wrap("get operator wallet address", op.error());
  return *op;
}

// Returns the cached block when it is above zero; otherwise searches forward from block 0 for the
// first log of the main contract and caches its block. Callers arriving during the search wait for
// it and then read the cache. A chain still at block 0, or one with no such log, gives zero
// without an error.
rt::Result<eth::U256> Contracts::Genesis(const rt::Context& ctx) {
  if (eth::U256 g = genesis_.Get(); g > 0) return g;
  rt::Error failure;
  std::call_once(genesisOnce_, [&] {
    auto latest = client_->BlockNumber(ctx);
    if (!latest) {
      failure = rt::Wrap("genesis", rt::Wrap("get latest block number", latest.error()));
      return;
    }
    // Windows of 1,000 blocks; the last one always reaches the latest block.
    for (uint64_t start = 0; start <= *latest && *latest > 0; start += 1000) {
      // Both ends are inclusive, hence 999: with the latest block at 2500 the windows are 0-999,
      // 1000-1999 and 2000-2500, without gap or overlap.
      const uint64_t end = std::min(start + 999, *latest);
      // No topics are given, so an event of any kind from the main contract counts.
      ethrpc::FilterQuery q{.blockHash = std::nullopt, .fromBlock = ethrpc::BigInt(start), .toBlock = ethrpc::BigInt(end),
                            .addresses = {mainAddress_}, .topics = {}};
      auto logs = client_->FilterLogs(ctx, q);
      if (!logs) {
        failure = rt::Wrap("genesis", rt::Wrap("filter logs", logs.error()));
        return;
      }
      // Windows go upwards and a node lists logs in chain order, so the front of the first
      // non-empty answer is the earliest log.
      if (!logs->empty()) {
        genesis_.Set(eth::U256(logs->front().blockNumber));
        return;
      }
      if (end == *latest) break;
    }
  });
  if (failure) return failure;
  return genesis_.Get();
}

namespace {
const rt::ContextKey<uint64_t> kReadFloorKey{"contracts.readFloor"};
}  // namespace

// Derives a new context and leaves ctx as it was. Under a floor of 120, asking for 100 keeps 120
// and asking for 150 gives 150.
rt::Context WithReadFloor(const rt::Context& ctx, uint64_t block) {
  return rt::WithValue(ctx, kReadFloorKey, std::max(ReadFloor(ctx), block));
}

// Zero stands for no floor, which makes it neutral in the max() of both users.
uint64_t ReadFloor(const rt::Context& ctx) {
  const uint64_t* floor = ctx.Value(kReadFloorKey);
  return floor ? *floor : 0;
}

// Pins a view call to the larger of floor and head: floor 105 with head 103 reads at 105, and with
// head 110 at 110. When both are zero the block number is left unset.
CallOpts Contracts::HeadBlockOpts(const rt::Context& ctx) const {
  CallOpts opts{.context = ctx};
  // The engine raises its head in a task of its own, unordered with the handling of a block's
  // events: the floor keeps a duty's reads at or after its event.
  if (uint64_t at = std::max(ReadFloor(ctx), heads_->blockNumber.Get()); at != 0) opts.blockNumber = at;
  return opts;
}

// Whole seconds, with the fraction dropped, the same unit as Heads::timestampSeconds. It goes
// through clock_, so an injected clock controls it.
uint64_t Contracts::NowSeconds() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
}

}  // namespace tw::contracts
