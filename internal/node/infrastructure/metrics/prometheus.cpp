/*
 * Turns metric calls made by name into samples of registry families, and runs the collectors that
 * feed them periodically. The recording methods funnel into Apply, which adds the node's labels,
 * takes mu_, lets FamilyLocked find or make the family and then records the value; CounterSeriesOf
 * goes the same way but hands out the series. AddCollector fills a map until StartCollectors sets
 * started_, and StopCollectors clears that flag again. Start and stop walk a copy of the map
 * without mu_, because a collector reporting a metric through this object needs that same mutex.
 */
#include "internal/node/infrastructure/metrics/prometheus.hpp"

#include <fmt/format.h>

namespace tw::metrics {
namespace {

struct GroupInfo {
  std::string_view name;
  Kind kind;
  std::string_view help;  // appended to the name
};

// Two groups can share a kind: kGauges and kGaugesVecs are both gauges to the registry and differ
// here only in name and help text. The return after the switch answers for a value outside the
// enum.
GroupInfo Info(Prometheus::Group g) {
  using G = Prometheus::Group;
  switch (g) {
    case G::kCounters: return {"counters", Kind::kCounter, "counter"};
    case G::kGauges: return {"gauges", Kind::kGauge, "gauge"};
    case G::kHistograms: return {"histograms", Kind::kHistogram, "histogram"};
    case G::kSummaries: return {"summaries", Kind::kSummary, "summary"};
    case G::kCounterVecs: return {"simple counters", Kind::kCounter, "simple counter"};
    case G::kGaugesVecs: return {"simple gauges", Kind::kGauge, "simple gauge"};
  }
  return {"unknown", Kind::kGauge, ""};
}

// "[a b c]": the texts of the errors separated by blanks.
std::string List(const std::vector<rt::Error>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += " ";
    out += errs[i].Message();
  }
  return out + "]";
}

}  // namespace

Prometheus::Prometheus(logging::CtxLoggerPtr logger, std::shared_ptr<metrics::Registry> registry, std::string node,
                       std::string network)
    : logger_(std::move(logger)), node_(std::move(node)), network_(std::move(network)), registry_(std::move(registry)) {}

std::shared_ptr<Prometheus> NewPrometheusService(logging::CtxLoggerPtr logger,
                                                 std::shared_ptr<metrics::Registry> registry, std::string node,
                                                 std::string network) {
  return std::make_shared<Prometheus>(std::move(logger), std::move(registry), std::move(node), std::move(network));
}

void Prometheus::DropLocked(const std::string& name, const std::string& reason) {
  // insert reports false for a name already in the set, so a later drop of that name is silent
  // even when its reason is a new one. Nothing removes names from the set.
  if (!dropped_.insert(name).second) return;
  logger_->Warn(rt::Context::Background(), "metric call dropped", "name", name, "reason", reason);
}

Labels Prometheus::WithNodeLabels(const Labels& callerLabels) const {
  Labels labels = callerLabels;
  // Assignment through operator[] replaces a label the caller passed under the same name: {"node",
  // "caller"} comes out as the service's own node.
  labels["node"] = node_;
  labels["network"] = network_;
  return labels;
}

// The name, labels and value are checked before the lookup, so a bad first call leaves no family
// behind. The returned pointer is kept alive by the entry in families_, which is never erased.
metrics::Family* Prometheus::FamilyLocked(Group group, const std::string& name, const Labels& labels, double value) {
  const GroupInfo info = Info(group);
  if (!ValidMetricName(name)) {
    DropLocked(name, "invalid metric name");
    return nullptr;
  }
  for (const auto& [k, v] : labels) {
    if (!ValidLabelName(k)) {
      DropLocked(name, fmt::format("invalid label name {:?}", k));
      return nullptr;
    }
  }
  // Written as a negated >= so that NaN, which compares false with everything, is dropped along
  // with negative values. Zero passes, and CounterSeriesOf relies on that.
  if (info.kind == Kind::kCounter && !(value >= 0)) {
    DropLocked(name, "negative counter increment");
    return nullptr;
  }
  auto it = families_.find(name);
  if (it == families_.end()) {
    FamilyOptions opts{.name = name, .help = fmt::format("{} {}", name, info.help), .kind = info.kind};
    if (info.kind == Kind::kHistogram) opts.buckets = kHistogramBuckets;
    auto fam = registry_->AddFamily(opts);
    // The registry may refuse a name that families_ doesn't know, such as process_open_fds from a
    // process collector. No entry is stored then, so the next call for the name asks the registry
    // again.
    if (!fam) {
      DropLocked(name, fam.error().Message());
      return nullptr;
    }
    std::set<std::string> names;
    for (const auto& [k, v] : labels) names.insert(k);
    // The label names of this first call, node and network included, become the rule for later
    // calls with the name.
    it = families_.emplace(name, Family{group, *fam, std::move(names)}).first;
  } else if (it->second.group != group) {
    // Groups are compared, not kinds, so SetSimpleGauge on a name first used by SetGauge is
    // dropped although both are gauges.
    DropLocked(name, fmt::format("name belongs to the {} group", Info(it->second.group).name));
    return nullptr;
  } else {
    // Equal size plus every name contained means equal sets. With {k, network, node} stored,
    // {network, node, other} has the right size of 3 but fails on "other".
    bool same = labels.size() == it->second.labelNames.size();
    for (auto a = labels.begin(); same && a != labels.end(); ++a) same = it->second.labelNames.contains(a->first);
    if (!same) {
      DropLocked(name, "label names differ from the family's");
      return nullptr;
    }
  }
  return it->second.family.get();
}

void Prometheus::Apply(Group group, const std::string& name, const Labels& callerLabels, double value) {
  const GroupInfo info = Info(group);
  const Labels labels = WithNodeLabels(callerLabels);

  // Held until the value is recorded, since both FamilyLocked and DropLocked need it. The labels
  // are built before it, from members that no method changes.
  std::lock_guard lock(mu_);
  metrics::Family* found = FamilyLocked(group, name, labels, value);
  if (!found) return;
  auto& fam = *found;
  rt::Error err;
  switch (info.kind) {
    case Kind::kCounter: err = fam.Add(labels, value); break;
    case Kind::kGauge: err = fam.Set(labels, value); break;
    case Kind::kHistogram:
    case Kind::kSummary: err = fam.Observe(labels, value); break;
  }
  if (err) DropLocked(name, err.Message());
}

void Prometheus::IncrementCounter(const std::string& name, const Labels& labels) {
  Apply(Group::kCounters, name, labels, 1);
}
std::shared_ptr<metrics::CounterSeries> Prometheus::CounterSeriesOf(const std::string& name, const Labels& callerLabels) {
  const Labels labels = WithNodeLabels(callerLabels);
  std::lock_guard lock(mu_);
  // The value 0 only satisfies the counter check; nothing is added to the counter by this call.
  metrics::Family* fam = FamilyLocked(Group::kCounters, name, labels, 0);
  if (!fam) return nullptr;
  auto series = fam->Series(labels);
  if (!series) {
    DropLocked(name, series.error().Message());
    return nullptr;
  }
  return *series;
}

void Prometheus::IncrementCounterBy(const std::string& name, double value, const Labels& labels) {
  Apply(Group::kCounters, name, labels, value);
}
void Prometheus::IncrementSimpleCounter(const std::string& name) { Apply(Group::kCounterVecs, name, {}, 1); }
void Prometheus::ObserveHistogram(const std::string& name, double value, const Labels& labels) {
  Apply(Group::kHistograms, name, labels, value);
}
void Prometheus::ObserveSummary(const std::string& name, double value, const Labels& labels) {
  Apply(Group::kSummaries, name, labels, value);
}
void Prometheus::SetGauge(const std::string& name, double value, const Labels& labels) {
  Apply(Group::kGauges, name, labels, value);
}
void Prometheus::SetSimpleGauge(const std::string& name, double value) { Apply(Group::kGaugesVecs, name, {}, value); }

void Prometheus::AddCollector(const rt::Context& ctx, const std::string& name,
                              std::shared_ptr<collectors::Collector> collector) {
  std::lock_guard lock(mu_);
  // A collector added after the start would be absent from the copy StartCollectors walks, and so
  // would not run.
  if (started_) {
    logger_->Warn(ctx, "cannot add collector after metrics started", "name", name);
    return;
  }
  // A second collector under the same name replaces the first.
  collectors_[name] = std::move(collector);
  logger_->Info(ctx, "registered metrics collector", "name", name);
}

rt::Error Prometheus::StartCollectors(const rt::Context& ctx) {
  // The collectors run under this child context, so they end when either ctx or cancel_ is
  // cancelled. Each early return below cancels it.
  auto [child, cancel] = rt::WithCancel(ctx);
  std::map<std::string, std::shared_ptr<collectors::Collector>> copy;
  {
    std::lock_guard lock(mu_);
    if (started_) {
      cancel();
      return rt::New("collectors already started");
    }
    // started_ stays false here, so collectors can still be added and the start repeated.
    if (collectors_.empty()) {
      logger_->Info(ctx, "no metrics collectors registered, skipping collector startup");
      cancel();
      return {};
    }
    copy = collectors_;
    cancel_ = cancel;
    // Set before any collector runs, so a second call is refused while the first is still starting
    // them.
    started_ = true;
  }
  std::vector<rt::Error> errs;
  std::vector<std::string> startedNames;
  for (const auto& [name, c] : copy) {
    logger_->Info(ctx, "starting metrics collector", "name", name);
    // A failure doesn't end the loop; the remaining collectors are still tried, and the returned
    // error lists every one that failed.
    if (auto err = c->Start(child)) {
      auto wrapped = rt::Wrapf(err, "failed to start collector {}", name);
      errs.push_back(wrapped);
      logger_->Error(ctx, "failed to start metrics collector", "name", name, "error", err);
    } else {
      startedNames.push_back(name);
      logger_->Info(ctx, "started metrics collector", "name", name);
    }
  }
  if (!errs.empty()) {
    logger_->Warn(ctx, "some collectors failed to start, stopping all collectors");
    // Only collectors whose Start succeeded are stopped. An error from Stop is logged here but not
    // added to the returned error.
    for (const auto& name : startedNames) {
      if (auto err = copy[name]->Stop()) {
        logger_->Error(ctx, "failed to stop collector during rollback", "name", name, "error", err);
      }
    }
    {
      std::lock_guard lock(mu_);
      started_ = false;
      cancel_ = nullptr;
    }
    cancel();
    return rt::Errorf("failed to start collectors: {}", List(errs));
  }
  logger_->Info(ctx, "all metrics collectors started successfully", "count", static_cast<int64_t>(copy.size()));
  return {};
}

rt::Error Prometheus::StopCollectors() {
  auto ctx = rt::Context::Background();
  std::map<std::string, std::shared_ptr<collectors::Collector>> copy;
  {
    std::lock_guard lock(mu_);
    if (!started_) return {};
    if (cancel_) cancel_();
    cancel_ = nullptr;
    // Cleared before the collectors are stopped, so a further call returns at once even if one of
    // them failed to stop.
    started_ = false;
    copy = collectors_;
  }
  if (copy.empty()) return {};
  logger_->Info(ctx, "stopping metrics collectors", "count", static_cast<int64_t>(copy.size()));
  std::vector<rt::Error> errs;
  for (const auto& [name, c] : copy) {
    logger_->Info(ctx, "stopping metrics collector", "name", name);
    if (auto err = c->Stop()) {
      errs.push_back(rt::Wrapf(err, "failed to stop collector {}", name));
      logger_->Error(ctx, "failed to stop metrics collector", "name", name, "error", err);
    } else {
      logger_->Info(ctx, "stopped metrics collector", "name", name);
    }
  }
  if (!errs.empty()) return rt::Errorf("failed to stop some collectors: {}", List(errs));
  logger_->Info(ctx, "all metrics collectors stopped successfully");
  return {};
}

threads::Worker Prometheus::StartLifecycle(lifecycle::Service& service) {
  // The worker captures this object and the service by plain pointer, so both must outlive it.
  return [this, svc = &service](const rt::Context& ctx) -> rt::Error {
    if (auto err = StartCollectors(ctx)) {
      logger_->Error(ctx, "failed to start metrics collectors", "error", err);
      // Readiness is reported without an error even on failure; the failure itself travels through
      // the worker's return value.
      svc->Ready({});
      return err;
    }
    logger_->Info(ctx, "metrics collectors started successfully");
    svc->Ready({});
    logger_->Info(ctx, "metrics lifecycle started");
    // Blocks until the context is cancelled. The worker doesn't call Stop on the collectors; that
    // happens in Close.
    ctx.WaitDone();
    logger_->Info(ctx, "metrics lifecycle stopping");
    return {};
  };
}

rt::Error Prometheus::Close() {
  auto ctx = rt::Context::Background();
  logger_->Info(ctx, "closing metrics service");
  if (auto err = StopCollectors()) {
    logger_->Error(ctx, "failed to stop metrics collectors", "error", err);
    return err;
  }
  logger_->Info(ctx, "metrics service closed successfully");
  return {};
}

}  // namespace tw::metrics
