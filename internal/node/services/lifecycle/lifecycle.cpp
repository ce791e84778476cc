/*
 * Registers components, starts them in list order, puts their workers into one group and closes
 * them last to first. Add raises a waiter's count and Ready lowers it; Start stores the group,
 * starts what is registered, gives up a count of its own and waits for the rest. The list and the
 * group share one mutex, which is not held during calls into components, because these may call
 * Add again.
 */
#include "internal/node/services/lifecycle/lifecycle.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace tw::lifecycle {

// typeid on *this gives the dynamic type, as the class has virtual methods. The demangler
// allocates with malloc, so its text is copied before the free; if it fails, the mangled name is
// used.
std::string HasLifecycle::LifecycleName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

ServiceProvider::ServiceProvider(const logging::LoggerPtr& logger)
    : logger_(logging::NewLoggerToCtxLogger(logger ? logger : logging::NewNoLogger())),
      waiter_(threads::NewWaiter(logger ? logger : logging::NewNoLogger())) {}

std::shared_ptr<ServiceProvider> NewServiceProvider(const logging::LoggerPtr& logger) {
  return std::make_shared<ServiceProvider>(logger);
}

void ServiceProvider::Add(std::shared_ptr<HasLifecycle> component) {
  waiter_->Enter();
  bool started = false;
  {
    std::lock_guard lock(mu_);
    sub_.push_back(component);
    // Start stores the group and takes the list's size under this same lock, so a component added
    // while Start runs is not started twice.
    started = group_.has_value();
  }
  if (started) StartOne(component);
}

void ServiceProvider::StartOne(const std::shared_ptr<HasLifecycle>& component) {
  threads::Worker worker = component->StartLifecycle(*this);
  if (!worker) return;
  std::optional<threads::Group> group;
  {
    std::lock_guard lock(mu_);
    group = group_;
  }
  group->Go(std::move(worker));
}

void ServiceProvider::Ready(rt::Error err) { waiter_->Leave(std::move(err)); }

rt::Error ServiceProvider::Start(const rt::Context& ctx, const threads::Group& group) {
  size_t registered = 0;
  {
    std::lock_guard lock(mu_);
    group_ = group;
    registered = sub_.size();
  }
  // Components that register nested ones during this loop start them inside Add, before the
  // next component of the list; they are appended behind the list and not visited here.
  bool cancelled = false;
  for (size_t i = 0; i < registered; ++i) {
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    std::shared_ptr<HasLifecycle> component;
    {
      std::lock_guard lock(mu_);
      component = sub_[i];
    }
    StartOne(component);
  }
  if (cancelled) return ctx.Cause();
  // Gives up the count that no Add made; with no components this alone lets Wait return.
  waiter_->Leave({});
  rt::Error err = waiter_->Wait(ctx);
  // The same error node as the context's cause means the wait was cut short, so no "fully started"
  // line is logged.
  const bool interrupted = err && ctx.Done() && err.Node() == ctx.Cause().Node();
  if (!interrupted) logger_->Debug(ctx, "lifecycle service fully started", "error", err);
  return err;
}

rt::Error ServiceProvider::Close() {
  std::vector<std::shared_ptr<HasLifecycle>> components;
  {
    std::lock_guard lock(mu_);
    components = sub_;
  }
  std::reverse(components.begin(), components.end());
  const rt::Context ctx;
  logger_->Info(ctx, "closing lifecycle", "count", components.size());
  rt::Error first;
  for (const auto& c : components) {
    rt::Error err = c->Close();
    if (!err) continue;
    if (!first) {
      first = err;
    } else {
      logger_->Error(ctx, "failed to close", "error", err, "lifecycle", c->LifecycleName());
    }
  }
  return first;
}

}  // namespace tw::lifecycle
