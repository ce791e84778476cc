#pragma once

// Keeps a working Zelkor manager behind the client. Managed mode: makes sure the executor's
// precompiled code exists, starts the manager as a child, starts its LLM and Web modules,
// hands it its permit count, waits until both modules run, then polls them and restarts the
// whole manager when a poll fails; Close stops the modules and the process. External mode:
// only the readiness wait and the polling. Owns the health signal runs wait on.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "internal/node/infrastructure/zelkor/process.hpp"
#include "internal/node/infrastructure/zelkorglue/manager_client.hpp"
#include "internal/node/services/lifecycle/lifecycle.hpp"
#include "internal/platform/rt/clock.hpp"
#include "internal/platform/threads/value_cell.hpp"

namespace tw::zelkorglue {

using namespace std::chrono_literals;

struct ManagerServerSettings {
  bool StartManager = false;
  std::string RootDir;
  // Handed to the manager after each start when above 0 (the sync permit count).
  int64_t Permits = 0;
  rt::Duration StartGrace = 1s;  // a manager that exits within it died at start
  unsigned ModuleStartAttempts = 5;
  rt::Duration ModuleStartBackoff = 5s;  // doubled before each further retry
  rt::Duration ModuleStartJitter = 100ms;
  unsigned ReadinessAttempts = 30;
  rt::Duration ReadinessWait = 1s;  // between readiness attempts
  rt::Duration ReadinessPollTimeout = 30s;
  rt::Duration KeepAliveInterval = 30s;  // each poll gets the interval less 5 s (at least 1 s)
  rt::Duration StopModulesTimeout = 10s;
  rt::Duration KillWait = 10s;  // SIGINT, then SIGKILL after this
  rt::Duration CloseTimeout = 15s;
  std::shared_ptr<const rt::Clock> Clock = rt::RealClockPtr();
};

// The health signal: closed once the manager is ready.
using HealthSignal = rt::Chan<std::monostate>;

class ManagerServer final : public ManagerClient, public lifecycle::HasLifecycle {
 public:
  ManagerServer(logging::CtxLoggerPtr logger, std::string baseURL, ManagerServerSettings settings,
                std::shared_ptr<httpclient::RoundTripper> transport = nullptr);
  ~ManagerServer() override;

  threads::Worker StartLifecycle(lifecycle::Service& service) override;
  // Stops the modules and the process within the close time-out; always succeeds.
  rt::Error Close() override;
  std::string LifecycleName() const override { return "ZelkorManager"; }

  // The current health signal; none before the first successful readiness check.
  std::optional<HealthSignal> Healthy() const;
  // The manager process, or none.
  std::shared_ptr<zelkor::Process> Process() const;
  bool AreModulesRunning() const { return areModulesRunning_.Get(); }

  // Steps of the supervision, exposed for tests.
  rt::Error Start(const rt::Context& ctx);
  rt::Error Readiness(const rt::Context& ctx);
  void KeepAlive(const rt::Context& ctx);

 private:
  struct Health {
    std::optional<HealthSignal> signal;
    bool unhealthy = false;
  };
  void MarkHealthy();
  void MarkUnhealthy();
  bool IsUnhealthy() const { return health_.Get().unhealthy; }
  rt::Error StartModuleRetried(const rt::Context& ctx, std::string_view module);
  void StopModules(const rt::Context& ctx);
  void StopProcess(const rt::Context& ctx);
  // One keep-alive poll, and the restart when it fails.
  void PollOnce(const rt::Context& ctx);
  void Restart(const rt::Context& ctx);
  void ReadLog(int fd);

  ManagerServerSettings settings_;
  threads::ValueR<bool> areModulesRunning_{false};
  threads::ValueR<Health> health_;
  mutable std::mutex procMu_;
  std::shared_ptr<zelkor::Process> process_;
  std::atomic<bool> lastStartCompleted_{false};
  // The log reader of each started manager; joined at Close.
  threads::Group readers_ = threads::NewGroupNamed(rt::Context::Background(), "zelkor-manager-log");
};

// Logs one line of the manager's output: a JSON object as "manager log" with "data" at the
// level its "severity" names (upper-cased; DEBUG when missing or unknown; FATAL as ERROR, so
// that a manager never ends the node), any other text at DEBUG with "line". Blank lines are
// skipped.
void LogManagerLine(const rt::Context& ctx, logging::CtxLogger& log, std::string_view raw);

// The whole environment of a program the supervision starts (the manager, and through it
// every executor; the executor's precompile commands): of env, the node's own "NAME=value"
// entries, only what Zelkor needs. Kept: PATH, HOME, TMPDIR, TZ, the locale
// (LANG, LANGUAGE, LC_*), Zelkor's own settings (ZELKOR_*) and the variables the module
// configurations under root refer to as ${ENV[NAME]} (the LLM providers' keys). Whatever the
// list says, no TARNWELLNODE_* variable is passed on: they hold the key store's password and
// the node's tokens and keys, and the children run contract code written by outsiders.
std::vector<std::string> ChildEnvironment(const std::string& root, const char* const* env);

// Makes sure the active executor's host-specific precompiled code exists, running
// `zelkor precompile` when its folder is empty.
rt::Error EnsurePrecompileForHost(const rt::Context& ctx, logging::CtxLogger& log, const std::string& root);

}  // namespace tw::zelkorglue
