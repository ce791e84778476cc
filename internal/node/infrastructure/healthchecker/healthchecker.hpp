#pragma once

// The list of the node's health checks, built once; the ops API's runner runs it on every
// health request.

#include <memory>
#include <vector>

#include "internal/node/infrastructure/healthchecker/checks/checks.hpp"

namespace tw::healthchecker {

using namespace std::chrono_literals;

struct ZkSyncConnectivityConfig {
  rt::Duration Timeout{};
  // The configured time-out, or 10 s when it is zero or negative.
  rt::Duration GetTimeout() const { return Timeout > rt::Duration::zero() ? Timeout : rt::Duration(10s); }
};

struct ConsensusConfig {
  rt::Duration Timeout{};
  // The configured time-out, or 20 s when it is zero or negative.
  rt::Duration GetTimeout() const { return Timeout > rt::Duration::zero() ? Timeout : rt::Duration(20s); }
};

struct Config {
  ZkSyncConnectivityConfig ZkSyncConnectivity;
  ConsensusConfig Consensus;
};

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual std::vector<checks::Check> Checkers() const = 0;
};

class DefaultHealthChecker final : public HealthChecker {
 public:
  explicit DefaultHealthChecker(std::vector<checks::Check> list) : checks_(std::move(list)) {}
  // "zksync-connectivity", then "validating"; the same functions on every call.
  std::vector<checks::Check> Checkers() const override { return checks_; }

 private:
  const std::vector<checks::Check> checks_;
};

std::shared_ptr<DefaultHealthChecker> NewDefaultHealthChecker(
    const Config& config, std::shared_ptr<zksync::ZkSyncConnectivityChecker> zkSyncConnectivityChecker,
    std::shared_ptr<checks::ConsensusChecker> consensusChecker);

}  // namespace tw::healthchecker
