/*
 * Takes one contract run from its input to the caller's batch. RunContract picks the version to
 * read (base) and the version to write (next), builds the message and host data, calls
 * zelkor::Run, and hands the result of a state-changing run to ApplyRunResult, which writes
 * through the caller's writer. The order matters: the read points are seeded before the run
 * starts, and the result's kind is checked before anything is written. Clean-ups a run leaves
 * behind go to a shared background group that Close and the destructor wait for, and the run
 * counters sit behind their own mutex.
 */
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/node/chainfork/chainfork.hpp"
#include "internal/node/infrastructure/db/events/events.hpp"
#include "internal/platform/eth/keccak.hpp"

namespace tw::zelkorglue {

using namespace std::chrono_literals;

// The hash is computed on the first call and kept until the program ends, so callers may hold on
// to the reference. C++ initialises a function-local static once even when several threads get
// here together.
const eth::Hash& CodeSlotID() {
  static const eth::Hash id = [] {
    std::array<uint8_t, 36> input{};
    input[32] = 1;  // u32 1, little-endian
    eth::Hash h;
    h.bytes = eth::Sha3_256(input);
    return h;
  }();
  return id;
}

// The comparison is made in milliseconds, before the conversion, because the conversion itself is
// what could overflow. A limit of 30000 gives 30 s; with a 64-bit nanosecond clock, anything above
// 9223372036854 ms is cut to the maximum.
rt::Duration RunTimeBudget(int64_t gasLimitMs) {
  if (gasLimitMs <= 0) return rt::Duration::zero();
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration::max()).count();
  if (gasLimitMs > kMaxMs) return rt::Duration::max();
  return std::chrono::milliseconds(gasLimitMs);
}

rt::Result<std::vector<storage::TrieInsertEntry>> StorageDeltasToEntries(
    const std::vector<dbcommon::StorageStateItem>& deltas) {
  std::vector<storage::TrieInsertEntry> entries;
  for (const auto& d : deltas) {
    // One bad length rejects the whole list, so a caller never gets part of a run's changes. An
    // empty value passes the check and produces no entry.
    if (d.Value.size() % 32 != 0) {
      return rt::Wrapf(shared::ErrUnreachable, "storage delta value length not multiple of 32: {}", d.Value.size());
    }
    // A key is the 32-byte slot followed by a big-endian u32 page index: last bytes 00 00 01 02
    // mean page 258. The casts come before the shifts so that a high byte is not shifted into the
    // sign bit of an int.
    const uint32_t page = static_cast<uint32_t>(d.Key[32]) << 24 | static_cast<uint32_t>(d.Key[33]) << 16 |
                          static_cast<uint32_t>(d.Key[34]) << 8 | d.Key[35];
    // A value of 96 bytes at page 5 becomes three entries, for pages 5, 6 and 7 of the same slot.
    for (size_t i = 0; i * 32 < d.Value.size(); ++i) {
      storage::TrieInsertEntry e;
      std::copy_n(d.Key.begin(), 32, e.Key.begin());
      // Unsigned arithmetic is intended: the chunk after page 0xFFFFFFFF lands on page 0 of the
      // same slot, and the slot bytes are never carried into.
      const uint32_t at = page + static_cast<uint32_t>(i);  // wraps
      e.Key[32] = static_cast<uint8_t>(at >> 24);
      e.Key[33] = static_cast<uint8_t>(at >> 16);
      e.Key[34] = static_cast<uint8_t>(at >> 8);
      e.Key[35] = static_cast<uint8_t>(at);
      std::copy_n(d.Value.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, e.Val.begin());
      entries.push_back(e);
    }
  }
  return entries;
}

ZelkorProvider::ZelkorProvider(Deps deps) : d_(std::move(deps)) {}

// Joins the clean-ups before the members are destroyed, also for an owner that drops the provider
// without calling Close.
ZelkorProvider::~ZelkorProvider() { (void)background_.Wait(); }

rt::Error ZelkorProvider::Close() {
  (void)background_.Wait();
  return {};
}

threads::Worker ZelkorProvider::StartLifecycle(lifecycle::Service& service) {
  service.Add(d_.Manager);
  // A provider that has no lifecycle makes the cast yield null and is simply not registered.
  if (auto component = std::dynamic_pointer_cast<lifecycle::HasLifecycle>(d_.Provider)) service.Add(component);
  service.Ready({});
  return {};
}

// The result shares ownership with the provider and is null when the provider does not implement
// preloading, so callers have to check it.
std::shared_ptr<contracts::TransactionLatestPreloader> ZelkorProvider::GetTransactionLatestPreloader() {
  return std::dynamic_pointer_cast<contracts::TransactionLatestPreloader>(d_.Provider);
}

std::map<std::string, std::shared_ptr<zelkor::Process>> ZelkorProvider::GetProcesses() {
  std::map<std::string, std::shared_ptr<zelkor::Process>> out;
  if (auto p = d_.Manager->Process()) out.emplace("manager", std::move(p));
  return out;
}

void ZelkorProvider::CountIn() {
  std::lock_guard lock(metricsMu_);
  ++currentCount_;
  maxConcurrent_ = std::max(maxConcurrent_, currentCount_);
}

// A run is counted when it ends, so one still in progress shows in the concurrency figures but not
// yet in the totals.
void ZelkorProvider::CountOut(rt::Duration elapsed) {
  std::lock_guard lock(metricsMu_);
  --currentCount_;
  ++totalExecutions_;
  totalExecutionTime_ += elapsed;
}

// Reading starts a new measuring window, so two independent readers would split the numbers
// between them. The maximum restarts from the runs still inside, not from zero: after a peak of 3
// with 1 run left, this call reports 3 and the next one at least 1.
ZelkorMetricsUpdate ZelkorProvider::GetMetricsData() {
  std::lock_guard lock(metricsMu_);
  ZelkorMetricsUpdate out{maxConcurrent_, totalExecutions_, totalExecutionTime_};
  maxConcurrent_ = currentCount_;
  totalExecutions_ = 0;
  totalExecutionTime_ = {};
  return out;
}

namespace {

std::string PointsText(const std::map<StoragePoint, dbcommon::SeqID>& points) {
  std::string out = "{";
  for (const auto& [point, seq] : points) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}//{}: {}", point.first.Hex(), static_cast<int>(point.second), seq.DebugStr());
  }
  return out + "}";
}

}  // namespace

zelkor::RunOutcome ZelkorProvider::RunContract(const rt::Context& ctx, dbcommon::Writer& w, const Transaction& tx) {
  const auto started = std::chrono::steady_clock::now();
  CountIn();
  // Built before the first return, so refused and failed runs are counted out too. As the earliest
  // guard it is destroyed after the others, and the measured time includes closing the accessor.
  struct CountOnExit {
    ZelkorProvider& self;
    std::chrono::steady_clock::time_point started;
    ~CountOnExit() { self.CountOut(std::chrono::steady_clock::now() - started); }
  } countOut{*this, started};

  // Checked before the accessor is opened: a sync run replays the leader's outputs and has nothing
  // to replay without them.
  if (tx.IsSync && !tx.LeaderData) return {{}, shared::NewErrUnreachable("can not sync without leader data")};
  const eth::U256 extraSelf = tx.AddValueToBalance ? tx.Value : eth::U256{0};
  auto log = d_.Logger->With("currentTxUID", tx.Tx.UID.String());

  // Only time is limited here; storage and receipt costs are tracked without a ceiling. A gas
  // limit of 0 or less leaves a time budget of zero.
  const fees::Fees budget{.Time = RunTimeBudget(tx.GasLimit),
                          .Storage = fees::kUnlimited,
                          .ChainReceipt = fees::kUnlimited};
  std::shared_ptr<fees::Tracker> tracker;
  if (tx.IsSync) {
    tracker = fees::NewSyncTracker(budget);
  } else {
    tracker = fees::NewTracker(budget, 1);
  }

  // Every read goes through the caller's batch when it has one: a run sees what earlier runs
  // of the same batch wrote (versions, records, storage).
  const kv::Reader* pending = dbcommon::PendingReader(w);
  std::unique_ptr<storage::Accessor> accessor = pending ? d_.Storage->OpenOver(*pending) : d_.Storage->OpenRO();
  // Declared after the accessor, so it closes it before the unique_ptr frees it. A failed close is
  // logged and does not change the outcome of the run.
  struct CloseOnExit {
    storage::Accessor& accessor;
    const logging::CtxLoggerPtr& log;
    const rt::Context& ctx;
    ~CloseOnExit() {
      if (auto err = accessor.Close()) log->Error(ctx, "failed to close storage accessor", "error", err);
    }
  } closeAccessor{*accessor, log, ctx};

  auto node = std::make_shared<NodeInterface>(NodeInterfaceSettings{.RunningAddress = tx.ToAddress,
                                                                    .Type = tx.Type,
                                                                    .TxUID = tx.Tx.UID,
                                                                    .ActivationBlock = tx.Tx.ActivationBlock,
                                                                    .ExtraSelfValue = extraSelf,
                                                                    .Logger = log,
                                                                    .Accounts = d_.Accounts,
                                                                    .Pending = pending,
                                                                    .Chain = d_.Chain,
                                                                    .Provider = d_.Provider},
                                              *accessor);

  // The version the run reads (base) and the one it writes (next).
  auto info = ReadAccInfo(*d_.Accounts, pending, tx.ToAddress);
  if (!info) return {{}, rt::Wrap("discovering initial seqIDs", rt::Wrap("getting accInfo", info.error()))};
  // next follows the highest version ever written, while base below follows the latest accepted
  // one, so they can be more than one apart. With a highest version of 2 and version 1 accepted,
  // the run reads 1 and writes 3, and version 2 stays as it is.
  dbcommon::SeqID next = info->MaxSeqID.Next();
  dbcommon::SeqID base = dbcommon::SeqIDZero;
  // A deploy has no earlier state to look up and keeps base at version zero.
  if (tx.Type != kTransactionDeploy) {
    auto seq = node->PointAsSeqID(ctx, tx.ToAddress, kStorageLatestAccepted);
    if (!seq) {
      return {{}, rt::Wrap("discovering initial seqIDs", rt::Wrap("discovering point in time as seqID", seq.error()))};
    }
    base = *seq;
    if (tx.Type == kTransactionNoApply) next = base;
  }
  // Both points get the same base, so the contract's own default and latest-accepted state agree
  // during the run. This has to happen before zelkor::Run receives the node.
  node->Seed(tx.ToAddress, kStorageLatestAccepted, base);
  node->Seed(tx.ToAddress, kStorageDefault, base);
  log->Debug(ctx, "run contract points", "latestNonFinal", base.DebugStr());
  if (tx.Type == kTransactionDeploy) node->Seed(tx.ToAddress, kStorageLatestFinalized, dbcommon::SeqIDZero);
  // The level is checked first to spare building the text of the points when it would not be
  // logged.
  if (log->IsLevelEnabled(logging::LogLevel::kDebug)) {
    log->Debug(ctx, "points in time before contract run", "points", PointsText(node->Points()));
  }

  zelkor::Message msg;
  msg.IsInit = tx.Type == kTransactionDeploy;
  msg.ContractAddress = tx.ToAddress;
  msg.SenderAddress = tx.FromAddress;
  msg.OriginAddress = tx.OriginAddress;
  // The switch depends on the transaction's own time, not on the node's clock, so running the same
  // transaction again later builds the same message.
  msg.Value = chainfork::TxValueInMessage(tx.CreatedAt) ? tx.Value : eth::U256{0};
  msg.ChainID = 1;
  msg.Calldata = tx.Calldata;
  msg.Date = tx.CreatedAt;

  zelkor::RunData data;
  data.IsSync = tx.IsSync;
  // Leader data, even with an empty output list, makes this a validator's run that is given the
  // leader's outputs. With none at all the node runs as leader and makes its own values.
  if (tx.LeaderData) data.NonDetResults = tx.LeaderData->EqOutputs;
  data.IsLeader = !tx.LeaderData;
  if (!tx.Code.empty()) data.Code = tx.Code;
  data.NetListener = d_.Listeners;
  data.Logger = log;
  data.FeeTracker = tracker;
  data.NodeOperatorAddress = d_.Host.NodeOperatorAddress.Hex();
  data.TxID = tx.Tx.UID.TxId().String();
  if (tx.WithSigning) {
    data.SignURL = fmt::format("http://127.0.0.1:{}/admin/zelkor/sign", d_.Host.AdminPort);
    data.AdminAuthToken = d_.Host.AdminAuthToken;
  }
  data.StoragePagesLimit = chainfork::StoragePagesLimit(tx.CreatedAt);
  data.Manager = d_.Manager;
  data.OnSyncCleanup = tx.OnSyncCleanup;
  // Clean-ups may go on after this call has returned; putting them in this group is what lets
  // Close wait for them.
  data.Background = background_;

  auto out = zelkor::Run(ctx, node, msg, data);
  if (out.Err) {
    // A run that ran out of its time or returned more than its result may decode to failed
    // for its contract, not for the node.
    if (rt::Is(out.Err, zelkor::ErrTimedOut) || rt::Is(out.Err, zelkor::ErrResultTooLarge)) {
      log->Warn(ctx, "contract run failed", "error", out.Err);
    } else {
      log->Error(ctx, "internal error", "error", out.Err);
    }
    return {std::move(out.Result), rt::Wrap("running Zelkor", out.Err)};
  }
  auto& result = out.Result;
  // The run itself ended without an error here, but its result reports an internal one. It is
  // turned into an error before anything reaches the batch.
  if (result.Kind == zelkor::kResultInternalError) {
    log->Error(ctx, "Zelkor internal error", "Transaction", tx.Tx.UID.String(), "result", static_cast<int>(result.Kind),
               "error", std::string(result.ReturnData.begin(), result.ReturnData.end()));
    return {std::move(result), rt::Wrap("running contract", ErrInternalError)};
  }
  if (tx.Type == kTransactionNoApply) {
    log->Debug(ctx, "Run transaction done", "result", static_cast<int>(result.Kind));
    return {std::move(result), {}};
  }
  log->Debug(ctx, "Pre-commit transaction result", "result", static_cast<int>(result.Kind));
  // A failed deploy is a valid outcome, not an error, but it leaves no version and no records: the
  // contract stays undeployed. A call that fails goes on and gets its version.
  if (tx.Type == kTransactionDeploy && result.Kind != zelkor::kResultSuccess) {
    log->Debug(ctx, "Deploy transaction successfully failed");
    return {std::move(result), {}};
  }
  auto err = ApplyRunResult(ctx, *log, *d_.Storage, *d_.Accounts, w, *accessor, tx, base, next, result);
  return {std::move(result), err};
}

// Stops at the first failure and leaves what it has already put into the batch, so a caller that
// gets an error should not commit that batch.
rt::Error ApplyRunResult(const rt::Context& ctx, logging::CtxLogger& log, const storage::Repository& storage,
                         account::Repository& accounts, dbcommon::Writer& w, storage::Accessor& accessor,
                         const Transaction& tx, dbcommon::SeqID base, dbcommon::SeqID next, zelkor::VMResult& result) {
  std::vector<storage::TrieInsertEntry> entries;
  // For a failed call the entries stay empty: next is still written, with the same content and
  // root as base.
  if (result.Kind == zelkor::kResultSuccess) {
    auto converted = StorageDeltasToEntries(result.StorageDeltas);
    if (!converted) return converted.error();
    entries = std::move(*converted);
  }
  const auto commitStart = std::chrono::steady_clock::now();
  auto root = storage.WriteChanges(w, accessor, tx.ToAddress, base, next, std::move(entries));
  log.Debug(ctx, "commit changes to batch", "elapsed",
            std::chrono::duration_cast<rt::Duration>(std::chrono::steady_clock::now() - commitStart), "error",
            root ? rt::Error{} : root.error());
  if (!root) return rt::Wrap("committing to batch", root.error());
  result.StorageProof = *root;
  // The two records point both ways: from contract and version to the transaction, and from the
  // transaction to its contract, its version and the version it read.
  if (auto err = accounts.SaveSeqID2TxUID(w, tx.ToAddress, next, tx.Tx.UID)) return rt::Wrap("saving seqID2TxId", err);
  if (auto err = accounts.SaveTxData(w, tx.Tx.UID, {tx.ToAddress, next, base})) return rt::Wrap("saving txData", err);
  if (result.Kind == zelkor::kResultSuccess && tx.EventsBuilder && !result.Events.empty()) {
    if (auto err = tx.EventsBuilder->TxAccepted(tx.ToAddress, tx.Tx.UID, result.Events)) {
      return rt::Wrap("adding events to block builder", err);
    }
  }
  // Makes next the highest version. A later run over the same batch reads this record and takes
  // the version after it.
  if (auto err = accounts.SaveAccInfo(w, tx.ToAddress, {next})) return rt::Wrap("saving accInfo", err);
  log.Debug(ctx, "Transaction executed / applied to state", "result", static_cast<int>(result.Kind));
  return {};
}

std::shared_ptr<ZelkorProvider> NewZelkor(logging::LoggerPtr logger, std::shared_ptr<netwrapper::ListenerFactory> listeners,
                                          std::shared_ptr<storage::Repository> storage,
                                          std::shared_ptr<account::Repository> accounts,
                                          std::shared_ptr<zksync::VMChain> chain,
                                          std::shared_ptr<TransactionProvider> provider, const config::ZelkorConfig& cfg,
                                          CommonHostData host, int64_t permits,
                                          std::optional<ManagerServerSettings> supervision) {
  auto log = logging::NewLoggerToCtxLogger((logger ? logger : logging::NewNoLogger())->With("component", "ZelkorManager"));
  // Supervision settings passed in are a starting point: the start flag, root folder and permits
  // are overwritten from the configuration and the argument.
  ManagerServerSettings settings = supervision.value_or(ManagerServerSettings{});
  settings.StartManager = cfg.StartManager;
  settings.RootDir = cfg.RootDir;
  settings.Permits = permits;
  auto manager = std::make_shared<ManagerServer>(log, cfg.ManagerURL, std::move(settings));
  return std::make_shared<ZelkorProvider>(ZelkorProvider::Deps{.Logger = log,
                                                               .Listeners = std::move(listeners),
                                                               .Storage = std::move(storage),
                                                               .Accounts = std::move(accounts),
                                                               .Chain = std::move(chain),
                                                               .Provider = std::move(provider),
                                                               .RootDir = cfg.RootDir,
                                                               .Host = std::move(host),
                                                               .Manager = std::move(manager)});
}

}  // namespace tw::zelkorglue
