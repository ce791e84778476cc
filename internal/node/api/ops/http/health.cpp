#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "internal/node/api/ops/http/ops.hpp"
#include "internal/platform/rt/signal.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::ops {

inline constexpr std::string_view kCheckTimedOut = "check timed out";

// ---- the check tasks ------------------------------------------------------------------------

struct HealthTasks::State {
  std::mutex mu;
  bool closed = false;
  std::set<std::string> running;  // checks whose task has not returned
  rt::CancelFunc cancel;
  std::optional<threads::Group> group;

  // A check's task: it calls release once the check has returned, before it reports, so a run
  // that follows the report may start the check again.
  using Task = std::function<void(const rt::Context&, const std::function<void()>& release)>;

  // Starts the task unless the check's earlier task still runs (or the tasks are closed).
  bool Start(const std::string& name, Task task, const std::shared_ptr<State>& self) {
    std::lock_guard lock(mu);
    if (closed || running.contains(name)) return false;
    running.insert(name);
    group->Go([self, name, task = std::move(task)](const rt::Context& ctx) {
      bool released = false;
      auto release = [&] {
        if (released) return;
        released = true;
        std::lock_guard l(self->mu);
        self->running.erase(name);
      };
      task(ctx, release);
      release();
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
      auto clk = clock;
      auto recorded = settings.recorded;
      const bool started = tasks->Start(
          c.name,
          [pass, i, c, clk, recorded](const rt::Context& gctx, const std::function<void()>& release) {
            rt::SteadyTime until = pass->deadline;
            if (c.timeout.count() > 0) until = std::min(until, clk->Now() + c.timeout);
            auto [cctx, cancel] = rt::WithClockDeadline(gctx, clk, until);
            rt::Error err = c.fn ? c.fn(cctx) : rt::Error{};
            const bool timedOut = cctx.Done() && rt::Is(cctx.Err(), rt::ErrDeadlineExceeded);
            cancel();
            release();
            CheckResult r{c.name, !err && !timedOut, "", clk->WallNow()};
            if (timedOut) r.error = kCheckTimedOut;
            else if (err) r.error = err.Message();
            if (pass->Record(i, r, clk->Now()) && recorded) recorded(r);
          },
          tasks);
      if (!started) {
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
