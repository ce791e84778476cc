/*
 * Measures the node itself and writes the results to a metrics sink: CPU, memory, network, disk,
 * consensus progress, uptime, build information and transaction nonces. Each group is a small
 * struct with a Collect method, and its factory fills the struct from Settings and hands it to
 * NewSubCollectorOf with a name and the shared interval. NewCollector calls the factories in a
 * fixed order and joins the results in one composite. Most Collect methods hold no changing state;
 * the traffic and nonce ones keep values between calls under a mutex. A failed reading is logged,
 * and then zeros, the last known values or nothing is written, depending on the group.
 */
#include "internal/node/infrastructure/metrics/collectors/node/node.hpp"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "internal/node/buildinfo/buildinfo.hpp"
#include "internal/node/infrastructure/metrics/collectors/counters.hpp"
#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::collectors::node {
namespace {

using entities::HealthState;

// Built once, on first use, and shared by reference; the language makes that initialization
// thread-safe.
const metrics::Labels& Component() {
  static const metrics::Labels labels{{"component", std::string(kComponent)}};
  return labels;
}

// Metric values are doubles, which hold integers exactly up to 2^53; larger counts are rounded.
double F(uint64_t v) { return static_cast<double>(v); }

// Opens the process named by Pid, or the calling process when Pid is 0 or negative.
rt::Result<procstat::Process> OwnProcess(const Settings& s) {
  auto p = s.Stats->OpenProcess(s.Pid > 0 ? s.Pid : ::getpid());
  if (!p) return rt::Wrap("failed to get current process", p.error());
  return p;
}


// What every sub-collector writes with.
struct sinks {
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<MetricsSink> metrics_;
};

// The collector structs are aggregates: the factories pass the sinks base first and then the
// members in declaration order. Reordering members therefore means changing the matching
// make_shared call.
struct CPUCollector : sinks {
  std::shared_ptr<const SystemStats> stats_;
  procstat::Process process_;
  void Collect(const rt::Context& ctx);
};

struct MemoryCollector : sinks {
  std::shared_ptr<const SystemStats> stats_;
  procstat::Process process_;
  void Collect(const rt::Context& ctx);
};

// Turns the interfaces' running totals into increments, so it must remember the previous totals.
// The factory passes only stats_ and clock_; the rest start from their defaults.
struct TrafficCollector : sinks {
  std::shared_ptr<const SystemStats> stats_;
  std::shared_ptr<const rt::Clock> clock_;
  std::shared_mutex mu_{};  // guards the three below
  uint64_t lastRxBytes_ = 0;
  uint64_t lastTxBytes_ = 0;
  std::optional<rt::SteadyTime> lastUpdateTime_{};  // none until the first successful read
  void Collect(const rt::Context& ctx);
};

struct DiskCollector : sinks {
  std::shared_ptr<const SystemStats> stats_;
  StoragePaths paths_;
  void Collect(const rt::Context& ctx);
  void CollectOne(const rt::Context& ctx, const std::string& label, const std::string& path);
};

struct ConsensusCollector : sinks {
  // May be null, in which case Collect writes nothing.
  std::shared_ptr<const collectors::Consensus> consensus_;
  void Collect(const rt::Context& ctx);
};

struct UptimeCollector : sinks {
  std::shared_ptr<const rt::Clock> clock_;
  // The moment the factory ran, which is where uptime counts from, rather than the start of the
  // process.
  rt::SteadyTime startTime_;
  void Collect(const rt::Context& ctx);
};

struct InfoCollector : sinks {
  std::string addressManager_;
  std::string stakingAddress_;
  std::string rpcURL_;  // already reduced to scheme://host:port
  void Collect(const rt::Context& ctx);
};

// Reports the node's own view of its nonces beside the chain's. state_ must not be null, while
// prober_ may be: without it the chain values stay as they are.
struct NonceCollector : sinks {
  std::shared_ptr<const NonceStateReader> state_;
  std::shared_ptr<zksync::ChainNonceProber> prober_;
  eth::Address operatorAddr_;
  std::string provider_;
  std::shared_mutex chainMu_{};  // guards the two below
  // 0 until the first probe succeeds; after that a failed probe leaves the last good value in
  // place.
  uint64_t chainLatestNonce_ = 0;
  uint64_t chainPendingNonce_ = 0;
  void Collect(const rt::Context& ctx);
};

}  // namespace

// ---- CPU


void CPUCollector::Collect(const rt::Context& ctx) {
  // Stays 0 when the reading fails, and the gauge is written all the same, so a failure shows as 0
  // rather than as an old value.
  double percent = 0;
  if (auto p = stats_->CPUPercent(process_)) {
    percent = *p;
  } else {
    logger_->Debug(ctx, "failed to get CPU percentage", "error", p.error());
  }
  metrics_->SetGauge("tarnwell_node_cpu_usage_percent", percent, Component());
  logger_->Debug(ctx, "collected node CPU metrics", "cpu_percent", percent);
}

// The process is opened once, here, and kept for all later readings. Failing to open it fails the
// creation of the collector.
rt::Result<std::shared_ptr<SubCollector>> NewCPUCollector(logging::CtxLoggerPtr logger,
                                                          std::shared_ptr<MetricsSink> metrics, rt::Duration interval,
                                                          const Settings& s) {
  auto process = OwnProcess(s);
  if (!process) return process.error();
  auto state = std::make_shared<CPUCollector>(sinks{logger, std::move(metrics)}, s.Stats, *process);
  return NewSubCollectorOf("node CPU", logger, interval, s.Clock, std::move(state));
}

// ---- memory


void MemoryCollector::Collect(const rt::Context& ctx) {
  auto sizes = stats_->Memory(process_);
  if (!sizes) {
    logger_->Debug(ctx, "failed to get memory info", "error", sizes.error());
    // All three gauges go to 0 together, so none keeps a value from an earlier reading.
    for (const char* name :
         {"tarnwell_node_memory_rss_bytes", "tarnwell_node_memory_vms_bytes", "tarnwell_node_memory_percent"}) {
      metrics_->SetGauge(name, 0, Component());
    }
    return;
  }
  // The percentage is a separate reading: when it alone fails, the two sizes are still written and
  // only this gauge shows 0.
  float percent = 0;
  if (auto p = stats_->MemoryPercent(process_)) {
    percent = *p;
  } else {
    logger_->Debug(ctx, "failed to get memory percentage", "error", p.error());
  }
  metrics_->SetGauge("tarnwell_node_memory_rss_bytes", F(sizes->residentBytes), Component());
  metrics_->SetGauge("tarnwell_node_memory_vms_bytes", F(sizes->virtualBytes), Component());
  metrics_->SetGauge("tarnwell_node_memory_percent", percent, Component());
  // The host's figures go only into the log line, so failing to read them changes no metric.
  if (auto host = stats_->HostMemory()) {
    logger_->Debug(ctx, "collected node memory metrics", "rss_bytes", sizes->residentBytes, "vms_bytes",
                   sizes->virtualBytes, "percent", percent, "system_total", host->totalBytes, "system_available",
                   host->availableBytes);
  } else {
    logger_->Debug(ctx, "collected node memory metrics", "rss_bytes", sizes->residentBytes, "vms_bytes",
                   sizes->virtualBytes, "percent", percent);
  }
}

// Opens its own process handle, apart from the one the CPU collector holds.
rt::Result<std::shared_ptr<SubCollector>> NewMemoryCollector(logging::CtxLoggerPtr logger,
                                                                std::shared_ptr<MetricsSink> metrics,
                                                                rt::Duration interval, const Settings& s) {
  auto process = OwnProcess(s);
  if (!process) return process.error();
  auto state = std::make_shared<MemoryCollector>(sinks{logger, std::move(metrics)}, s.Stats, *process);
  return NewSubCollectorOf("node memory", logger, interval, s.Clock, std::move(state));
}

// ---- traffic


void TrafficCollector::Collect(const rt::Context& ctx) {
  // A failed or empty reading returns before the baseline is touched, so the next good one counts
  // the traffic of the whole gap.
  auto devs = stats_->NetDev();
  if (!devs) {
    logger_->Debug(ctx, "failed to get network stats", "error", devs.error());
    return;
  }
  if (devs->empty()) {
    logger_->Debug(ctx, "no network stats available");
    return;
  }
  // The devices are summed first and the sum is compared with the last one, so the baseline is one
  // pair of totals and not one per device.
  uint64_t rx = 0, tx = 0;
  for (const auto& d : *devs) {
    rx += d.rxBytes;
    tx += d.txBytes;
  }
  uint64_t rxDelta = 0, txDelta = 0;
  rt::Duration elapsed{};
  {
    // Comparing and replacing the baseline happen under one lock; otherwise two overlapping
    // collections could count the same bytes twice.
    std::unique_lock lock(mu_);
    const auto now = clock_->Now();
    // The first reading only sets the baseline. Bytes moved before it are not counted, and no
    // metric is written.
    if (!lastUpdateTime_) {
      lastRxBytes_ = rx;
      lastTxBytes_ = tx;
      lastUpdateTime_ = now;
      return;
    }
    rxDelta = CounterDelta(ctx, *logger_, "rx_bytes", lastRxBytes_, rx);
    txDelta = CounterDelta(ctx, *logger_, "tx_bytes", lastTxBytes_, tx);
    elapsed = now - *lastUpdateTime_;
    // The baseline moves even when a total has fallen. Totals of 1000, 200 and 500 add 0 for the
    // fall and then 300.
    lastRxBytes_ = rx;
    lastTxBytes_ = tx;
    lastUpdateTime_ = now;
  }
  // A delta of 0 is not sent, so the counter is touched only when bytes have moved.
  if (rxDelta > 0) metrics_->IncrementCounterBy("tarnwell_node_network_rx_bytes_total", F(rxDelta), Component());
  if (txDelta > 0) metrics_->IncrementCounterBy("tarnwell_node_network_tx_bytes_total", F(txDelta), Component());
  // The rates appear only in the log. They are left out when no time has passed between two
  // readings, which would mean dividing by zero.
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (secs > 0) {
    logger_->Debug(ctx, "collected node network metrics", "rx_bytes_total", rx, "tx_bytes_total", tx, "rx_rate_bps",
                   F(rxDelta) / secs, "tx_rate_bps", F(txDelta) / secs);
  } else {
    logger_->Debug(ctx, "collected node network metrics", "rx_bytes_total", rx, "tx_bytes_total", tx);
  }
}

// Takes no process handle, since the device totals are not read for one process; nothing here can
// fail before the hand-over.
rt::Result<std::shared_ptr<SubCollector>> NewTrafficCollector(logging::CtxLoggerPtr logger,
                                                                  std::shared_ptr<MetricsSink> metrics,
                                                                  rt::Duration interval, const Settings& s) {
  auto state = std::make_shared<TrafficCollector>(sinks{logger, std::move(metrics)}, s.Stats, s.Clock);
  return NewSubCollectorOf("node network traffic", logger, interval, s.Clock, std::move(state));
}

// ---- disk


void DiskCollector::Collect(const rt::Context& ctx) {
  // The first text becomes the "directory" label of the series, so it stays the same wherever the
  // configured path points.
  CollectOne(ctx, "tarnwell.db", paths_.TarnwellDB);
  CollectOne(ctx, "logs", paths_.Logs);
  CollectOne(ctx, "keystore", paths_.Keystore);
}

void DiskCollector::CollectOne(const rt::Context& ctx, const std::string& label, const std::string& path) {
  // An unconfigured directory writes no series at all, unlike a failed reading, which writes
  // zeros.
  if (path.empty()) {
    logger_->Debug(ctx, "skipping empty path", "label", label);
    return;
  }
  // Problems met during the walk are logged at debug level with the path concerned, and whatever
  // size the walk returns is still used.
  const uint64_t size = procstat::WalkSize(path, [&](procstat::WalkIssue issue, const std::string& at,
                                                     const rt::Error& err) {
    logger_->Debug(ctx, issue == procstat::WalkIssue::kAccess ? "error accessing path" : "error getting file info",
                   "path", at, "error", err);
  });
  uint64_t total = 0, free = 0;
  double percent = 0;
  // The size above belongs to the directory, while these figures describe the disk that holds it,
  // so directories on one disk report the same totals.
  auto usage = stats_->DiskUsage(path);
  if (usage) {
    total = usage->totalBytes;
    free = usage->freeBytes;
    // The percentage is taken of used plus free, not of the total, which can be larger. With a
    // total of 100, 60 used and 30 free it is 60 / 90 * 100 = 66.7. An empty sum gives 0 instead
    // of a division by zero.
    const double denom = F(usage->usedBytes) + F(usage->freeBytes);
    percent = denom > 0 ? F(usage->usedBytes) / denom * 100 : 0;
  } else {
    logger_->Debug(ctx, "failed to get disk usage", "error", usage.error(), "path", path, "label", label);
  }
  const metrics::Labels labels{{"component", std::string(kComponent)}, {"directory", label}};
  metrics_->SetGauge("tarnwell_node_disk_usage_bytes", F(size), labels);
  metrics_->SetGauge("tarnwell_node_disk_total_bytes", F(total), labels);
  metrics_->SetGauge("tarnwell_node_disk_free_bytes", F(free), labels);
  metrics_->SetGauge("tarnwell_node_disk_usage_percent", percent, labels);
  // A failed disk reading has already been logged above, so the summary is left out for it.
  if (usage) {
    logger_->Debug(ctx, "collected disk metrics", "label", label, "path", path, "size_bytes", size, "total_bytes",
                   total, "free_bytes", free, "used_percent", percent);
  }
}

// Copies the configured paths into the collector, so they are fixed from here on.
rt::Result<std::shared_ptr<SubCollector>> NewDiskCollector(logging::CtxLoggerPtr logger,
                                                            std::shared_ptr<MetricsSink> metrics, rt::Duration interval,
                                                            const Settings& s) {
  auto state = std::make_shared<DiskCollector>(sinks{logger, std::move(metrics)}, s.Stats, s.Paths);
  return NewSubCollectorOf("node disk", logger, interval, s.Clock, std::move(state));
}

// ---- consensus


void ConsensusCollector::Collect(const rt::Context& ctx) {
  if (!consensus_) {
    logger_->Debug(ctx, "consensus provider not available, skipping metrics collection");
    return;
  }
  // Four separate calls, not one snapshot: the engine may move on between them, so figures from
  // different calls can be slightly out of step.
  const auto sync = consensus_->SyncStatus();
  const auto transitions = consensus_->HealthTransitions();
  const auto tx = consensus_->TransactionCounts();
  const auto bloom = consensus_->BloomMismatchStats();
  const metrics::Labels none;
  // The series set through this helper carry no labels, not even the component label used by the
  // other groups.
  auto set = [&](const char* name, double v) { metrics_->SetGauge(name, v, none); };
  set("tarnwell_node_synced", sync.Synced ? 1 : 0);
  set("tarnwell_node_health_state", static_cast<double>(static_cast<uint8_t>(sync.HealthState)));
  set("tarnwell_node_synced_block", F(sync.SyncedBlockNumber));
  set("tarnwell_node_latest_block", F(sync.LatestBlockNumber));
  set("tarnwell_node_processing_block", F(sync.ProcessingBlockNumber));
  set("tarnwell_node_blocks_behind", F(sync.BlocksBehind));
  // Writes one series for each ordered pair of different states: 4 * 4 - 4 = 12. The bound must
  // match the number of health states and the size of Counts.
  for (size_t from = 0; from < 4; ++from) {
    for (size_t to = 0; to < 4; ++to) {
      if (from == to) continue;
      // The engine keeps the running count, so the value is set as a gauge; adding it to a counter
      // on each collection would count old transitions again.
      metrics_->SetGauge("tarnwell_node_health_state_transitions_total", F(transitions.Counts[from][to]),
                         {{"from", std::string(entities::String(static_cast<HealthState>(from)))},
                          {"to", std::string(entities::String(static_cast<HealthState>(to)))}});
    }
  }
  set("tarnwell_node_transactions_activated_total", F(tx.ActivatedCount));
  set("tarnwell_node_transactions_leader_proposed_total", F(tx.LeaderProposedCount));
  set("tarnwell_node_transactions_leader_revealed_total", F(tx.LeaderRevealedCount));
  set("tarnwell_node_transactions_validator_commit_total", F(tx.ValidatorCommitCount));
  set("tarnwell_node_transactions_validator_reveal_total", F(tx.ValidatorRevealCount));
  set("tarnwell_node_transactions_accepted_synced_total", F(tx.AcceptedSyncedCount));
  set("tarnwell_node_transactions_invalid_skipped_total", F(tx.InvalidSyncedCount));
  set("tarnwell_node_bloom_mismatch_entered_slow_retry_total", F(bloom.EnteredSlowRetry));
  set("tarnwell_node_bloom_mismatch_slow_retry_attempts_total", F(bloom.SlowRetryAttempts));
  set("tarnwell_node_bloom_mismatch_resolved_by_logs_total", F(bloom.ResolvedByLogs));
  set("tarnwell_node_bloom_mismatch_accepted_total", F(bloom.Accepted));
  logger_->Debug(ctx, "collected consensus sync metrics", "synced", sync.Synced, "synced_block", sync.SyncedBlockNumber,
                 "latest_block", sync.LatestBlockNumber, "blocks_behind", sync.BlocksBehind, "activated_count",
                 tx.ActivatedCount, "leader_proposed_count", tx.LeaderProposedCount, "leader_revealed_count",
                 tx.LeaderRevealedCount, "validator_commit_count", tx.ValidatorCommitCount, "validator_reveal_count",
                 tx.ValidatorRevealCount, "accepted_synced_count", tx.AcceptedSyncedCount,
                 "invalid_skipped_count", tx.InvalidSyncedCount,
                 "bloom_mismatch_entered_slow_retry", bloom.EnteredSlowRetry, "bloom_mismatch_slow_retry_attempts",
                 bloom.SlowRetryAttempts, "bloom_mismatch_resolved_by_logs", bloom.ResolvedByLogs,
                 "bloom_mismatch_accepted", bloom.Accepted);
}

// A null consensus engine is accepted here; the check is made at each collection instead.
rt::Result<std::shared_ptr<SubCollector>> NewConsensusCollector(logging::CtxLoggerPtr logger,
                                                                      std::shared_ptr<MetricsSink> metrics,
                                                                      rt::Duration interval, const Settings& s) {
  auto state = std::make_shared<ConsensusCollector>(sinks{logger, std::move(metrics)}, s.Consensus);
  return NewSubCollectorOf("consensus sync", logger, interval, s.Clock, std::move(state));
}

// ---- uptime


void UptimeCollector::Collect(const rt::Context& ctx) {
  // The difference of two readings of the same steady clock, so changes to the system time do not
  // affect it.
  const double secs = std::chrono::duration<double>(clock_->Now() - startTime_).count();
  metrics_->SetGauge("tarnwell_node_uptime_seconds", secs, Component());
  logger_->Debug(ctx, "collected node uptime metrics", "uptime_seconds", secs);
}

rt::Result<std::shared_ptr<SubCollector>> NewUptimeCollector(logging::CtxLoggerPtr logger,
                                                                std::shared_ptr<MetricsSink> metrics,
                                                                rt::Duration interval, const Settings& s) {
  // The same clock gives the start time here and the current time in Collect; the two must not
  // come from different clocks.
  auto state = std::make_shared<UptimeCollector>(sinks{logger, std::move(metrics)}, s.Clock, s.Clock->Now());
  return NewSubCollectorOf("node uptime", logger, interval, s.Clock, std::move(state));
}

// ---- info


void InfoCollector::Collect(const rt::Context&) {
  // The value is a constant 1 and the information is in the labels. They do not change while the
  // node runs, so each collection sets the same series again.
  metrics_->SetGauge("tarnwell_node_info", 1,
                     {{"version", std::string(buildinfo::Version)},
                      {"protocol_version", std::string(buildinfo::ProtocolVersion)},
                      {"zelkor_version", std::string(buildinfo::ZelkorVersion)},
                      {"commit", std::string(buildinfo::Commit)},
                      {"address_manager", addressManager_},
                      {"staking_address", stakingAddress_},
                      {"rpc_url", rpcURL_}});
}

rt::Result<std::shared_ptr<SubCollector>> NewInfoCollector(logging::CtxLoggerPtr logger,
                                                            std::shared_ptr<MetricsSink> metrics, rt::Duration interval,
                                                            const Settings& s) {
  // The configured URL usually carries an API key in its path or query, and /metrics is
  // served without authentication.
  auto state = std::make_shared<InfoCollector>(sinks{logger, std::move(metrics)}, s.AddressManager, s.StakingAddress,
                                               httpclient::RedactURL(s.RPCURL));
  // The state already holds the reduced URL, so the full one never reaches the labels.
  return NewSubCollectorOf("node info", logger, interval, s.Clock, std::move(state));
}

// ---- nonce


void NonceCollector::Collect(const rt::Context& ctx) {
  // Without a prober or an operator address there is nothing to ask the chain, but the gauges
  // below are still written.
  if (prober_ && !operatorAddr_.IsZero()) {
    // The pending nonce is asked for only after the latest one succeeded, and both are stored only
    // when both succeeded, so the cached pair comes from one round.
    if (auto latest = prober_->NonceAt(ctx, operatorAddr_, std::nullopt); !latest) {
      logger_->Warn(ctx, "chain nonce probe: NonceAt(latest) failed; keeping cached values", "address",
                    operatorAddr_.Hex(), "error", latest.error());
    } else if (auto pending = prober_->PendingNonceAt(ctx, operatorAddr_); !pending) {
      logger_->Warn(ctx, "chain nonce probe: PendingNonceAt failed; keeping cached values", "address",
                    operatorAddr_.Hex(), "error", pending.error());
    } else {
      // Taken only after both network calls have returned, so a slow endpoint does not hold up a
      // reader of the cached values.
      std::unique_lock lock(chainMu_);
      chainLatestNonce_ = *latest;
      chainPendingNonce_ = *pending;
    }
  }
  uint64_t chainLatest = 0, chainPending = 0;
  {
    // Copies the pair under one lock, so that a latest nonce is not combined with a pending one
    // from another round.
    std::shared_lock lock(chainMu_);
    chainLatest = chainLatestNonce_;
    chainPending = chainPendingNonce_;
  }
  // These come from the node's own state in separate calls, so they may belong to slightly
  // different moments.
  const uint64_t reserved = state_->ReservedNonce();
  const int64_t gap = state_->NonceGapSize();
  const int64_t dropped = state_->DroppedNonceCount();
  const int64_t stuck = state_->StuckNonceCount();
  const int64_t active = state_->ActivePendingCount();
  metrics_->SetGauge("tarnwell_node_transact_nonce_gap_size", static_cast<double>(gap), Component());
  metrics_->SetGauge("tarnwell_node_transact_dropped_nonce_count", static_cast<double>(dropped), Component());
  metrics_->SetGauge("tarnwell_node_transact_stuck_nonce_count", static_cast<double>(stuck), Component());
  metrics_->SetGauge("tarnwell_node_transact_active_pending_count", static_cast<double>(active), Component());
  metrics_->SetGauge("tarnwell_node_transact_reserved_nonce", F(reserved), Component());
  // The chain's answers depend on which endpoint was asked, so these series, and the delta
  // computed from them, also name the provider.
  const metrics::Labels withProvider{{"component", std::string(kComponent)}, {"provider", provider_}};
  metrics_->SetGauge("tarnwell_node_transact_chain_latest_nonce", F(chainLatest), withProvider);
  metrics_->SetGauge("tarnwell_node_transact_chain_pending_nonce", F(chainPending), withProvider);
  // Reserved 12 and latest 10 give 2. Reserved 5 and latest 7 wrap to 2^64 - 2, which the cast
  // reads as -2. Until a probe succeeds latest is 0, so the delta equals the reserved nonce.
  const int64_t delta = static_cast<int64_t>(reserved - chainLatest);  // a signed difference, modulo 2^64
  metrics_->SetGauge("tarnwell_node_transact_nonce_desync_delta", static_cast<double>(delta), withProvider);
}

// Does not check NonceState; NewCollector calls it only when that is set.
rt::Result<std::shared_ptr<SubCollector>> NewNonceCollector(logging::CtxLoggerPtr logger,
                                                              std::shared_ptr<MetricsSink> metrics,
                                                              rt::Duration interval, const Settings& s) {
  auto state = std::make_shared<NonceCollector>(sinks{logger, std::move(metrics)}, s.NonceState, s.ChainProber,
                                                s.OperatorAddr, s.Provider);
  return NewSubCollectorOf("transact nonce", logger, interval, s.Clock, std::move(state));
}

// ---- the composite

rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<MetricsSink> metrics,
                                                    const Settings& s) {
  std::vector<std::shared_ptr<collectors::Collector>> list;
  // Appends a collector that was made, or returns its error, wrapped in the given text unless that
  // text is empty. The first failure ends NewCollector, and the collectors made so far are
  // released without having been started.
  auto add = [&](auto made, std::string_view failure) -> rt::Error {
    if (!made) return failure.empty() ? made.error() : rt::Wrap(failure, made.error());
    list.push_back(*made);
    return {};
  };
  const auto iv = s.Interval;
  // The order of these calls is the order in the composite, which names members by index in its
  // errors: CPU is 0 and memory is 1. A new collector put in between shifts the numbers after it.
  if (auto err = add(NewCPUCollector(logger, metrics, iv, s), "failed to create CPU collector")) return err;
  if (auto err = add(NewMemoryCollector(logger, metrics, iv, s), "failed to create memory collector")) return err;
  if (auto err = add(NewTrafficCollector(logger, metrics, iv, s), "failed to create traffic collector")) return err;
  if (auto err = add(NewDiskCollector(logger, metrics, iv, s), "")) return err;
  if (auto err = add(NewConsensusCollector(logger, metrics, iv, s), "")) return err;
  if (auto err = add(NewUptimeCollector(logger, metrics, iv, s), "")) return err;
  if (auto err = add(NewInfoCollector(logger, metrics, iv, s), "")) return err;
  // A node without nonce state gets no nonce collector, so those series are absent rather than 0.
  if (s.NonceState) {
    if (auto err = add(NewNonceCollector(logger, metrics, iv, s), "")) return err;
  }
  // Collector here is this namespace's own type, wrapped around the composite; the list above
  // holds the common base type.
  return std::make_shared<Collector>(NewCompositeCollector("node", logger, std::move(list)));
}

}  // namespace tw::collectors::node
