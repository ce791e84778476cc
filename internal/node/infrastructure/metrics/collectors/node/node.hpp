#pragma once

// The node's own figures, collected at one interval by eight sub-collectors of the composite
// "node": its process's CPU and memory, the traffic of the interfaces it sees, the size and
// file-system space of its data directories, the engine's sync state and activity counts,
// its uptime, one information series and the nonce state of the transaction manager against
// the chain. No collection fails: a failing source shows as log lines and zero values.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/node/infrastructure/metrics/collectors/collector.hpp"
#include "internal/node/infrastructure/metrics/collectors/consensus.hpp"
#include "internal/node/infrastructure/metrics/collectors/sink.hpp"
#include "internal/node/infrastructure/metrics/collectors/sub_collector.hpp"
#include "internal/node/infrastructure/zksync/interfaces.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::collectors::node {

inline constexpr std::string_view kComponent = "node";

struct StoragePaths {
  std::string TarnwellDB{};
  std::string Logs{};
  std::string Keystore{};
};

// The transaction manager as the nonce collector sees it.
class NonceStateReader {
 public:
  virtual ~NonceStateReader() = default;
  virtual int64_t ActivePendingCount() const = 0;
  virtual int64_t DroppedNonceCount() const = 0;
  virtual int64_t NonceGapSize() const = 0;
  virtual uint64_t ReservedNonce() const = 0;
  virtual int64_t StuckNonceCount() const = 0;
};

struct Settings {
  StoragePaths Paths{};
  rt::Duration Interval{};
  std::shared_ptr<const collectors::Consensus> Consensus{};  // may be absent
  std::shared_ptr<const NonceStateReader> NonceState{};    // absent: no nonce sub-collector
  std::shared_ptr<zksync::ChainNonceProber> ChainProber{}; // may be absent
  eth::Address OperatorAddr{};                             // all zeros: no probe
  std::string Provider{};
  std::string AddressManager{};
  std::string StakingAddress{};
  std::string RPCURL{};  // published as scheme://host:port only
  std::shared_ptr<const SystemStats> Stats = HostStats();
  std::shared_ptr<const rt::Clock> Clock = rt::RealClockPtr();
  pid_t Pid = 0;  // the process to follow; 0: the node's own
};

// The sub-collectors, each over its own state; their names are "node CPU", "node memory",
// "node network traffic", "node disk", "consensus sync", "node uptime", "node info" and
// "transact nonce".
using SubCollectorFactory = rt::Result<std::shared_ptr<SubCollector>>(logging::CtxLoggerPtr logger,
                                                                    std::shared_ptr<MetricsSink> metrics,
                                                                    rt::Duration interval, const Settings& settings);
SubCollectorFactory NewCPUCollector, NewMemoryCollector, NewTrafficCollector, NewDiskCollector, NewConsensusCollector,
    NewUptimeCollector, NewInfoCollector, NewNonceCollector;

// The composite "node".
using Collector = collectors::Group;

// Fails only when a sub-collector cannot be built: "failed to create CPU collector",
// "failed to create memory collector" (the node's process cannot be opened), or an interval
// of zero or less.
rt::Result<std::shared_ptr<Collector>> NewCollector(logging::CtxLoggerPtr logger, std::shared_ptr<MetricsSink> metrics,
                                                    const Settings& settings);

}  // namespace tw::collectors::node
