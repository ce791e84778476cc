/*
 * Builds the consensus engine, keeps its view of the chain head and epochs current, and starts and
 * stops validation. Construction goes through NewConsensus and Init, which reads the head and both
 * epochs before it starts the task that follows new heads. StartValidating then waits for the
 * watchers, primes the node and starts the event router at the latest block. The head task and the
 * periodic prime check share the primed flag: the first clears it when the head moves back, the
 * second primes again. Close cancels the engine context and joins the tasks.
 */
#include "internal/node/infrastructure/consensus/consensus.hpp"

#include "internal/platform/eth/rpc/types.hpp"
#include "internal/utils/duration.hpp"

namespace tw::consensus {

// The order is fixed: WaitReady pairs name i with signal i of watching_. A missing entry would
// still compile and leave an empty name at the end.
const std::array<std::string_view, kWatcherCount> kWatcherNames = {
    "watchingNewTransaction",           "watchingTransactionActivated",    "watchingTransactionReceiptProposed",
    "watchingVoteCommitted",            "watchingTransactionLeaderRevealed", "watchingVoteRevealed",
    "watchingTransactionFinalized",     "watchingTransactionAccepted",     "watchingTransactionUndetermined",
    "watchingTransactionLeaderRotated", "watchingTransactionLeaderTimeout", "watchingLeaderIdlenessProcessed",
    "watchingAppealStarted",            "watchingTransactionLeaderChanged", "watchingEpochAdvance",
    "watchingEpochFinalize",            "watchingTimeoutsSet",             "watchingSetEpochMinDuration",
};

// Empty and unreadable text both give zero, which the constructor replaces with the default
// buffer, as it does a negative duration. A bad setting therefore does not stop the node.
Duration ParseChainSubmitBuffer(std::string_view text) {
  if (text.empty()) return Duration::zero();
  auto d = utils::ParseDuration(text);
  return d ? *d : Duration::zero();
}

// Members are initialised in the order they are declared, not the order of this list. The clock is
// read from the settings before they are moved away, so clock_ has to be declared before
// settings_.
Consensus::Consensus(Private p)
    : logger_(std::move(p.logger)),
      client_(std::move(p.client)),
      contracts_(std::move(p.contracts)),
      validatorWalletAddress_(p.validatorWalletAddress),
      signer_(std::move(p.signer)),
      zelkor_(std::move(p.zelkor)),
      db_(std::move(p.db)),
      permits_(p.permits),
      syncPermits_(p.syncPermits),
      txs_(p.txs ? std::move(p.txs) : std::make_shared<TransactionTable>()),
      mode_(std::move(p.mode)),
      chainSubmitBuffer_(p.chainSubmitBuffer > Duration::zero() ? p.chainSubmitBuffer : kDefaultChainSubmitBuffer),
      upgrade_(p.upgrade),
      broker_(std::move(p.broker)),
      stop_(std::move(p.stop)),
      eventRouter_(std::move(p.eventRouter)),
      clock_(p.settings.clock ? p.settings.clock : rt::RealClockPtr()),
      settings_(std::move(p.settings)) {}

Consensus::~Consensus() { Close(); }

void Consensus::Close() {
  {
    // ---- finalization and epochs ----: no owned task starts once closing began.
    std::lock_guard lock(ownedMu_);
    closed_ = true;
  }
  // There is no group if Init failed before creating it or if Close has already run, so a second
  // call, such as the destructor's, ends at this point.
  if (!group_) return;
  // Cancelling must come before the wait: the head task blocks on its queue until its context
  // ends, and Wait would otherwise not return.
  cancel_();
  (void)group_->Wait();
  group_.reset();
}

// The time comes from the configured clock and is cut to whole seconds, so 10.9 seconds counts as
// 10.
eth::U256 Consensus::NowSeconds() const {
  return eth::U256(std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count());
}

rt::Result<std::shared_ptr<Consensus>> NewConsensus(
    const rt::Context& ctx, logging::CtxLoggerPtr logger, std::shared_ptr<ZkSyncClient> client,
    std::shared_ptr<Contracts> contracts, const eth::Address& validatorWalletAddress,
    std::shared_ptr<const types::Signer> signer, std::shared_ptr<Zelkor> zelkor, std::shared_ptr<SyncMarkStore> db,
    std::shared_ptr<TransactionTable> txs, std::shared_ptr<pubsub::PubSub> broker, std::string mode, bool upgrade,
    rt::Signal stop, std::shared_ptr<EventRouter> eventRouter, int permits, int syncPermits, Duration chainSubmitBuffer,
    ConsensusSettings settings) {
  logger->Info(ctx, "Consensus Contract loaded");
  auto c = std::make_shared<Consensus>(Consensus::Private{
      .logger = logger,
      .client = std::move(client),
      .contracts = std::move(contracts),
      .validatorWalletAddress = validatorWalletAddress,
      .signer = std::move(signer),
      .zelkor = std::move(zelkor),
      .db = std::move(db),
      .txs = std::move(txs),
      .broker = std::move(broker),
      .mode = std::move(mode),
      .upgrade = upgrade,
      .stop = std::move(stop),
      .eventRouter = std::move(eventRouter),
      .permits = permits,
      .syncPermits = syncPermits,
      .chainSubmitBuffer = chainSubmitBuffer,
      .settings = std::move(settings),
  });
  // On failure the new object is dropped. Init creates the task group after its last step that can
  // fail, so there is no task to join then.
  if (auto err = c->Init(ctx)) return err;
  return c;
}

// Loads the state that later calls rely on, then starts the head task. Validation itself is not
// started.
rt::Error Consensus::Init(const rt::Context& ctx) {
  auto head = client_->BlockNumber(ctx);
  if (!head) return rt::Wrap("get latest block number", head.error());
  latestBlockNumber_.Set(*head);
  // Until the first new head the contract client knows no head either: its log filter would
  // then re-check every empty block of a catch-up, header by header, as if it were near the head.
  contracts_->HeadValues().blockNumber.Set(*head);
  healthState_.Set(HealthState::kCatchingUp);

  auto finalized = contracts_->GetCurrentFinalizedEpoch(ctx);
  if (!finalized) {
    logger_->Error(ctx, "Failed to get initial finalized epoch", "error", finalized.error());
    return rt::Wrap("get finalized epoch", finalized.error());
  }
  SetCurrentFinalizedEpoch(*finalized);
  logger_->Info(ctx, "Current finalized epoch", "finalizedEpoch", finalized->str());

  auto epoch = contracts_->GetCurrentEpoch(ctx);
  if (!epoch) {
    logger_->Error(ctx, "Failed to get initial epoch", "error", epoch.error());
    return rt::Wrap("get current epoch", epoch.error());
  }
  SetCurrentEpoch(*epoch);
  logger_->Info(ctx, "Current epoch", "epoch", epoch->str());

  // The engine context is a child of the caller's, so ending either one stops the tasks. The
  // cancel function is kept for Close.
  auto [engineCtx, cancel] = rt::WithCancel(ctx);
  cancel_ = cancel;
  group_ = threads::NewGroupNamed(engineCtx, "consensus-engine");
  // Subscribed before construction returns, so no head published afterwards is missed.
  auto heads = broker_->Subscribe(pubsub::kTopicNewHeader, "subscribeNewHeader");
  // The tasks use `this`: Close (also run by the destructor) joins them first.
  group_->Go([this, heads](const rt::Context& gctx) -> rt::Error {
    subscribeNewHeader(gctx, heads);
    return {};
  });
  return {};
}

// Runs until the queue gives nothing more, then unsubscribes. Each header updates the engine's own
// head and the values the contract client reads.
void Consensus::subscribeNewHeader(const rt::Context& ctx, const pubsub::Queue& heads) {
  auto unsubscribe = [&] {
    broker_->Unsubscribe(pubsub::kTopicNewHeader, heads);
    logger_->Info(ctx, "Unsubscribed from NewHeader events.");
  };
  for (;;) {
    auto m = heads.Recv(ctx);
    if (!m) {
      // An ended context is a normal shutdown and stays quiet; the warning is for a queue that
      // closed while the engine was still running.
      if (!ctx.Done()) {
        logger_->Warn(ctx, "Stop syncing latest block number. Channel closed.", "source", "zksync", "topic",
                      "new-header");
      }
      unsubscribe();
      return;
    }
    const auto* header = m->As<ethrpc::Header>();
    if (!header) {
      logger_->Warn(ctx, "Failed to convert ethtypes.Header.", "source", "consensus", "topic", "new-header");
      continue;
    }
    const uint64_t number = header->number.value_or(0);
    const uint64_t current = latestBlockNumber_.Get();
    // A lower number than the last means the chain went back. With the head at 100 and a new
    // header 98, the primed flag is cleared and the head is set back to 98; the periodic check
    // then primes again.
    if (number < current) {
      logger_->Warn(ctx, "Reorg detected, resetting primed state", "current", current, "new", number);
      primed_.Set(false);
    }
    latestBlockNumber_.Set(number);
    auto& h = contracts_->HeadValues();
    h.timestampSeconds.Set(header->time);
    h.blockNumber.Set(number);
  }
}

rt::Error Consensus::StartValidating(const rt::Context& ctx) {
  // Upgrade mode returns success although nothing was started, so the caller cannot tell the two
  // apart by the result.
  if (upgrade_) {
    logger_->Warn(ctx, "Node is running in upgrade mode, skipping validation until further notice");
    return {};
  }
  return StartValidatingFrom(ctx, eth::U256(latestBlockNumber_.Get()));
}

// Starts validation once: checks, claim, watchers, priming, router, then the periodic check. Init
// must have run, because the engine context and the task group are used.
rt::Error Consensus::StartValidatingFrom(const rt::Context& ctx, const eth::U256& startBlock) {
  if (!IsValidator()) return ErrNotValidator;
  // The router takes a 64-bit block number, so the range is checked before the cast further down.
  if (startBlock > eth::U256(UINT64_MAX)) return rt::New("start block out of range");
  // Claimed before anything starts, so two concurrent starts cannot both pass.
  bool expected = false;
  if (!startedValidating_.compare_exchange_strong(expected, true)) return ErrAlreadyValidating;

  // The broker drops what a topic without a subscriber is sent: the router starts only once
  // every watcher listens, or the first blocks' events could be lost.
  if (auto err = waitWatchersReady(ctx)) {
    // The claim is given back on failure, so that a later start is not refused as already
    // validating.
    startedValidating_.store(false);
    return rt::Wrap("wait for consensus watchers", err);
  }
  // Priming and its retries run on the engine's context: the caller's may be an admin request's.
  const auto& engineCtx = EngineContext();
  // The outcome is not examined: if priming does not succeed, the periodic check started below
  // tries again.
  Prime(engineCtx);
  if (auto err = eventRouter_->KickOff(ctx, static_cast<uint64_t>(startBlock))) {
    startedValidating_.store(false);
    return rt::Wrap("kick off event router", err);
  }
  group_->Go([this](const rt::Context& gctx) -> rt::Error {
    primedWarnCheck(gctx);
    return {};
  });
  logger_->Info(ctx, "Starting to validate from block", "from", startBlock.str());
  return {};
}

// Sleep returns an error when the context ends, and that ends the loop. The first check comes one
// full period after the start, which leaves the initial priming time to finish.
void Consensus::primedWarnCheck(const rt::Context& ctx) {
  while (!clock_->Sleep(ctx, settings_.primedCheckPeriod)) {
    if (!primed_.Get()) {
      logger_->Warn(ctx, "Validator could not prime for current epoch. It will not validate until primed. Retrying prime.");
      Prime(ctx);
    }
  }
}

rt::Error Consensus::WaitReady(const rt::Context& ctx) {
  std::vector<std::pair<std::string_view, rt::Signal>> signals{{"syncing", syncing_}};
  // A node that is not a validator waits for the syncing signal alone.
  if (IsValidator()) {
    for (size_t i = 0; i < kWatcherCount; ++i) signals.emplace_back(kWatcherNames[i], watching_[i]);
  }
  for (const auto& [name, signal] : signals) {
    if (auto err = signal.Wait(ctx)) return err;
    logger_->Debug(ctx, "Consensus watcher is ready", "watcher", name);
  }
  logger_->Debug(ctx, "All consensus watchers are ready");
  return {};
}

rt::Error Consensus::waitWatchersReady(const rt::Context& ctx) const {
  for (const auto& signal : watching_) {
    if (auto err = signal.Wait(ctx)) return err;
  }
  return {};
}

// The epoch moves forward only. With 7 stored, 6 and 7 leave it unchanged and 8 replaces it, so a
// late or repeated event does no harm. The comparison is made inside Apply, on the value it hands
// over.
void Consensus::SetCurrentEpoch(const eth::U256& epoch) {
  currentEpoch_.Apply([&](const std::optional<eth::U256>& cur) {
    return cur && *cur >= epoch ? cur : std::optional<eth::U256>(epoch);
  });
}

// Follows the same forward-only rule as the current epoch, and also tells the caller whether this
// call moved the value, so a repeated epoch gives false and no log line.
bool Consensus::SetCurrentFinalizedEpoch(const eth::U256& epoch) {
  bool replaced = false;
  currentFinalizedEpoch_.Apply([&](const std::optional<eth::U256>& cur) {
    if (cur && *cur >= epoch) return cur;
    replaced = true;
    return std::optional<eth::U256>(epoch);
  });
  if (replaced) logger_->Info(rt::Context::Background(), "Current finalized epoch updated", "finalizedEpoch", epoch.str());
  return replaced;
}

}  // namespace tw::consensus
