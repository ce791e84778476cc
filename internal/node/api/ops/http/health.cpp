#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <vector>

#include "internal/node/api/ops/http/ops.hpp"
#include "internal/platform/rt/signal.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::ops {

inline constexpr std::string_view kCheckTimedOut = "check timed out";

// ---- the check tasks ------------------------------------------------------------------------

// One running task of a check and the runs waiting for its result.
struct HealthTasks::Flight {
  std::shared_ptr<const rt::Clock> clock;
  rt::SteadyTime deadline;  // on clock: the check's own limit
  std::mutex mu;
  std::vector<Waiter> waiters;

  // The check has run past its limit and not returned: it ignores its context.
  bool Overdue() const { return clock->Now() >= deadline; }
};

struct HealthTasks::State {
  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Flight>> running;  // checks whose task has not returned
  rt::CancelFunc cancel;
  std::optional<threads::Group> group;

  // Hands waiter the result of check c: of its task already running, or of a new task that
  // runs it until `until` (on clock). False when the tasks are closed, or when the running task
  // is past its limit (the check hangs): the caller then reports it as timed out.
  bool Join(const Check& c, const std::shared_ptr<const rt::Clock>& clock, rt::SteadyTime until, Waiter waiter,
            const std::shared_ptr<State>& self) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (auto it = running.find(c.name); it != running.end()) {
      const auto& flight = it->second;
      if (flight->Overdue()) return false;
      std::lock_guard l(flight->mu);
      flight->waiters.push_back(std::move(waiter));
      return true;
    }
    auto flight = std::make_shared<Flight>();
    flight->clock = clock;
    flight->deadline = until;
    flight->waiters.push_back(std::move(waiter));
    running.emplace(c.name, flight);
    group->Go([self, flight, c](const rt::Context& gctx) {
      auto [cctx, cancelCheck] = rt::WithClockDeadline(gctx, flight->clock, flight->deadline);
      rt::Error err = c.fn ? c.fn(cctx) : rt::Error{};
      const bool timedOut = cctx.Done() && rt::Is(cctx.Err(), rt::ErrDeadlineExceeded);
      cancelCheck();
      CheckResult r{c.name, !err && !timedOut, "", flight->clock->WallNow()};
      if (timedOut) r.error = kCheckTimedOut;
      else if (err) r.error = err.Message();
      {
        // Released before the result is handed on, so a run that follows may start it again.
        std::lock_guard l(self->mu);
        self->running.erase(c.name);
      }
      std::vector<Waiter> waiters;
      {
        std::lock_guard l(flight->mu);
        waiters.swap(flight->waiters);
      }
      for (const auto& w : waiters) w(r);
      return rt::Error{};
    });
    return true;
  }
};

HealthTasks::HealthTasks() : s_(std::make_shared<State>()) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  s_->cancel = cancel;
  s_->group = threads::NewGroupNamed(ctx, "health-checks");
}

HealthTasks::~HealthTasks() { Close(); }

void HealthTasks::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  s_->cancel();
  (void)s_->group->Wait();
}

// ---- one runner per request -----------------------------------------------------------------

namespace {

// One run of all checks; the tasks fill its slots until it is frozen.
struct Pass {
  rt::SteadyTime deadline;
  rt::Signal allDone;
  std::mutex mu;
  std::vector<std::optional<CheckResult>> results;
  size_t pending = 0;
  std::optional<rt::SteadyTime> doneAt;
  bool frozen = false;
  rt::SteadyTime endedAt{};

  // Records check i unless the pass is frozen; the last one fires allDone. True when recorded.
  bool Record(size_t i, CheckResult r, rt::SteadyTime now) {
    std::lock_guard lock(mu);
    if (frozen || results[i]) return false;
    results[i] = std::move(r);
    if (--pending == 0) {
      doneAt = now;
      allDone.Fire();
    }
    return true;
  }
};

}  // namespace

struct HealthRunner::State {
  std::shared_ptr<HealthTasks::State> tasks;
  std::vector<Check> checks;
  HealthSettings settings;
  std::shared_ptr<const rt::Clock> clock;
  std::mutex runMu;  // one run at a time
  std::mutex mu;
  std::shared_ptr<Pass> current;

  std::shared_ptr<Pass> Start() {
    auto pass = std::make_shared<Pass>();
    pass->deadline = clock->Now() + settings.overall;
    pass->results.resize(checks.size());
    pass->pending = checks.size();
    if (checks.empty()) {
      pass->doneAt = clock->Now();
      pass->allDone.Fire();
    }
    for (size_t i = 0; i < checks.size(); ++i) {
      const Check& c = checks[i];
      rt::SteadyTime until = pass->deadline;
      if (c.timeout.count() > 0) until = std::min(until, clock->Now() + c.timeout);
      auto recorded = settings.recorded;
      auto clk = clock;
      auto waiter = [pass, i, recorded, clk](const CheckResult& r) {
        if (pass->Record(i, r, clk->Now()) && recorded) recorded(r);
      };
      if (!tasks->Join(c, clock, until, std::move(waiter), tasks)) {
        CheckResult r{c.name, false, std::string(kCheckTimedOut), clock->WallNow()};
        if (pass->Record(i, r, clock->Now()) && settings.recorded) settings.recorded(r);
      }
    }
    return pass;
  }

  // Waits until every check has answered, the pass's overall limit or ctx ends; then freezes it.
  void Finish(const rt::Context& ctx, Pass& pass) {
    auto [wctx, cancel] = rt::WithClockDeadline(ctx, clock, pass.deadline);
    (void)pass.allDone.Wait(wctx);
    cancel();
    std::lock_guard lock(pass.mu);
    if (pass.frozen) return;
    pass.frozen = true;
    pass.endedAt = pass.doneAt ? *pass.doneAt : clock->Now();
  }

  HealthReport Report(Pass& pass) {
    HealthReport report;
    std::lock_guard lock(pass.mu);
    for (size_t i = 0; i < checks.size(); ++i) {
      if (pass.results[i]) report.checks.push_back(*pass.results[i]);
      else report.checks.push_back({checks[i].name, false, std::string(kCheckTimedOut), clock->WallNow()});
    }
    report.status = "up";
    for (const auto& c : report.checks) {
      if (!c.up) report.status = "down";
    }
    return report;
  }
};

HealthRunner::HealthRunner(HealthTasks& tasks, std::vector<Check> checks, HealthSettings settings)
    : s_(std::make_shared<State>()) {
  s_->tasks = tasks.s_;
  s_->checks = std::move(checks);
  s_->settings = settings;
  s_->clock = settings.clock ? settings.clock : rt::RealClockPtr();
  s_->current = s_->Start();  // the first run starts at once, in the background
}

HealthReport HealthRunner::Run(const rt::Context& ctx) {
  std::lock_guard run(s_->runMu);
  std::shared_ptr<Pass> last;
  {
    std::lock_guard lock(s_->mu);
    last = s_->current;
  }
  s_->Finish(ctx, *last);
  bool fresh;
  {
    std::lock_guard lock(last->mu);
    fresh = s_->clock->Now() - last->endedAt < s_->settings.reuse;
  }
  if (fresh) return s_->Report(*last);
  auto pass = s_->Start();
  {
    std::lock_guard lock(s_->mu);
    s_->current = pass;
  }
  s_->Finish(ctx, *pass);
  return s_->Report(*pass);
}

}  // namespace tw::ops
