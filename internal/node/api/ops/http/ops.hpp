#pragma once

// The ops API: GET "/health" (the health checks), GET "/metrics" (the Prometheus scrape),
// GET "/balance" (the operator account's balance) and POST "/snapshot" (a store checkpoint into
// a directory, or streamed as a gzip-compressed tar archive).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/logging/logger.hpp"
#include "internal/platform/rt/clock.hpp"

namespace tw::metrics {
class Registry;
}

namespace tw::ops {

// ---- health ---------------------------------------------------------------------------------

// One named check with its own time-out.
struct Check {
  std::string name;
  std::function<rt::Error(const rt::Context&)> fn;
  rt::Duration timeout{};
};

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual std::vector<Check> Checkers() = 0;
};

struct CheckResult {
  std::string name;
  bool up = false;
  std::string error;  // empty when up
  rt::WallTime at{};
};

struct HealthReport {
  std::string status;  // "up", "down" or "unknown"
  std::vector<CheckResult> checks;
};

struct HealthSettings {
  rt::Duration overall = std::chrono::seconds(5);  // one run of all checks
  rt::Duration reuse = std::chrono::seconds(1);    // a run this young answers the next one
  std::shared_ptr<const rt::Clock> clock = nullptr;  // none: the real clock
  // Called on the check's task once its result is in the run, so the run's report will show it
  // (a result that comes after the run has ended is not). None by default; an observer such as a
  // test waits on it before it lets the overall limit pass.
  std::function<void(const CheckResult&)> recorded = nullptr;
};

// The check tasks of every runner: each check runs as a task of one group, and a check that
// ignores its context keeps only its own task, never the request that started it. A check has
// at most one task at a time: a run that wants a check whose task is running waits for that
// task's result (within its own limits), so overlapping requests share one call of the check;
// a task that has run past its limit without returning is not waited for (the check shows
// "check timed out" at once), so a hanging check holds one task, however often health is asked
// for. Close (also the destructor) cancels every check and waits for all of them.
class HealthTasks {
 public:
  HealthTasks();
  ~HealthTasks();
  HealthTasks(const HealthTasks&) = delete;
  HealthTasks& operator=(const HealthTasks&) = delete;
  void Close();

  using Waiter = std::function<void(const CheckResult&)>;
  struct Flight;
  struct State;

 private:
  friend class HealthRunner;
  std::shared_ptr<State> s_;
};

// One runner per request. Building it starts a first run of all checks in the background; runs
// are serialised, and a run that finds results younger than `reuse` answers them, so a request
// runs each check once or twice. In a run every check runs at once, each under its own time-out
// and all within `overall`; a check that has not answered by then is "check timed out".
class HealthRunner {
 public:
  HealthRunner(HealthTasks& tasks, std::vector<Check> checks, HealthSettings settings);
  HealthRunner(const HealthRunner&) = delete;
  HealthRunner& operator=(const HealthRunner&) = delete;
  // Returns at the latest when the run's overall limit or ctx ends.
  HealthReport Run(const rt::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<server::EchoHandler> NewHealthHandler(logging::CtxLoggerPtr logger, std::shared_ptr<HealthChecker> checker,
                                                      std::string network, HealthSettings settings = {});

// ---- metrics --------------------------------------------------------------------------------

class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual std::shared_ptr<metrics::Registry> Registry() const = 0;
};

std::shared_ptr<server::EchoHandler> NewMetricsHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Metrics> metrics);

// ---- balance --------------------------------------------------------------------------------

class Balance {
 public:
  virtual ~Balance() = default;
  virtual rt::Result<eth::U256> GetBalance(const rt::Context& ctx, const eth::Address& address,
                                           const std::optional<eth::BigInt>& block) = 0;
};

// wei / 10^18 rounded to a binary mantissa of max(64, bit length of wei) bits (ties to even),
// then written with exactly three decimals (ties to even).
std::string FormatTarn(const eth::U256& wei);

std::shared_ptr<server::EchoHandler> NewBalanceHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Balance> balance,
                                                       eth::Address address, std::string mode);

// ---- snapshot -------------------------------------------------------------------------------

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // A consistent copy of the store in a new directory at path.
  virtual rt::Error Checkpoint(const std::string& path) = 0;
};

struct SnapshotSettings {
  // Opens a file of the checkpoint for reading (a file descriptor, or -1 with errno set).
  std::function<int(const std::string& path)> openFile{};  // none: open(2)
  std::chrono::milliseconds writeTimeout{30'000};
  // Where a streamed snapshot is staged: the node's data folder, on the store's file system,
  // so that the checkpoint links the store's table files instead of copying them (none: the
  // system's temporary directory).
  std::string stageDir{};
  // The store's folder: what a checkpoint into stageDir would copy of it must fit in the free
  // space there (none: not checked).
  std::string storeDir{};
  // The bytes free to the node under a path; none: statvfs(3).
  std::function<rt::Result<uint64_t>(const std::string& path)> freeBytes{};
};

std::shared_ptr<server::EchoHandler> NewSnapshotHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Snapshotter> db,
                                                        SnapshotSettings settings = {});

// ---- routes ---------------------------------------------------------------------------------

// GET "/health", GET "/metrics", GET "/balance", POST "/snapshot" (with the middleware), in
// this order; a route already on the server fails with server::RouteAlreadyExistsError and the
// routes added before it stay.
rt::Error RegisterRoutes(server::EchoServer& s, std::shared_ptr<server::EchoHandler> health,
                         std::shared_ptr<server::EchoHandler> metrics, std::shared_ptr<server::EchoHandler> balance,
                         std::shared_ptr<server::EchoHandler> snapshot, std::vector<http::Middleware> snapshotMiddleware);

}  // namespace tw::ops
