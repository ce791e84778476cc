/*
 * Puts the Prometheus C++ library behind the project's own registry, family and series interfaces
 * and renders the metrics as text. Names and labels are checked before the library sees them, and
 * exceptions thrown while registering or updating a metric are turned into errors. Families and
 * collectors draw on one set of names, so neither can take a name the other holds. Families and
 * series keep the registry alive through shared pointers, which keeps the raw library pointers
 * inside them valid. A scrape joins the library's own metrics with those the collectors produce at
 * that moment.
 */
#include "internal/platform/metrics/registry.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <exception>
#include <mutex>
#include <set>

namespace tw::metrics {
namespace {

// Digits may not come first and colons count only where allowed: "x9" passes and "9x" fails, while
// "a:b" is a metric name but not a label name.
bool NameChar(char c, bool first, bool colon) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

// Only the names are restricted; a label value may be any text.
rt::Error CheckLabels(const Labels& labels) {
  for (const auto& [name, value] : labels) {
    if (!ValidLabelName(name)) return rt::Wrap(fmt::format("label {:?}", name), ErrInvalidLabel);
  }
  return {};
}

// The library throws on some misuse it detects; nothing it throws leaves this file.
template <typename F>
rt::Error Guard(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return rt::New(e.what());
  }
}

// A counter bound to one label set. Series checks the labels and looks the counter up once, so
// later calls to Add skip both steps.
class SeriesImpl final : public CounterSeries {
 public:
  SeriesImpl(prometheus::Counter& counter, std::shared_ptr<const Family> family)
      : counter_(counter), family_(std::move(family)) {}
  void Add(double value) override {
    // There is no error to return here, so negative amounts are dropped, and NaN too, since NaN >=
    // 0 is false.
    if (value >= 0) counter_.Increment(value);
  }

 private:
  prometheus::Counter& counter_;  // lives as long as the registry, which family_ keeps
  std::shared_ptr<const Family> family_;
};

// AddFamily sets the one library pointer that matches kind_ and leaves the others null, so each
// method must test the kind before it uses a pointer.
class FamilyImpl final : public Family, public std::enable_shared_from_this<FamilyImpl> {
 public:
  FamilyImpl(std::string name, metrics::Kind kind, std::vector<double> buckets, Labels constLabels,
             std::shared_ptr<const void> registry)
      : name_(std::move(name)), kind_(kind), buckets_(std::move(buckets)), constLabels_(std::move(constLabels)),
        registry_(std::move(registry)) {}

  const std::string& Name() const override { return name_; }
  metrics::Kind Kind() const override { return kind_; }

  rt::Error Add(const Labels& labels, double value) override {
    if (kind_ != metrics::Kind::kCounter) return ErrWrongKind;
    // Written as a negation so that NaN, which fails any such comparison, is refused as well.
    if (!(value >= 0)) return ErrNegativeIncrement;
    TW_RETURN_IF_ERROR(Check(labels));
    // The library's Add returns the existing counter for a known label set and creates it
    // otherwise.
    return Guard([&] { counter_->Add(labels).Increment(value); });
  }

  rt::Result<std::shared_ptr<CounterSeries>> Series(const Labels& labels) override {
    if (kind_ != metrics::Kind::kCounter) return ErrWrongKind;
    TW_RETURN_IF_ERROR(Check(labels));
    prometheus::Counter* counter = nullptr;
    // If the lookup throws, the macro returns here, so counter is never dereferenced while null.
    TW_RETURN_IF_ERROR(Guard([&] { counter = &counter_->Add(labels); }));
    return std::shared_ptr<CounterSeries>(std::make_shared<SeriesImpl>(*counter, shared_from_this()));
  }

  rt::Error Set(const Labels& labels, double value) override {
    if (kind_ != metrics::Kind::kGauge) return ErrWrongKind;
    TW_RETURN_IF_ERROR(Check(labels));
    return Guard([&] { gauge_->Add(labels).Set(value); });
  }

  rt::Error Observe(const Labels& labels, double value) override {
    TW_RETURN_IF_ERROR(Check(labels));
    if (kind_ == metrics::Kind::kHistogram) {
      // The bucket boundaries take effect only when this label set is first seen; later calls
      // reach the existing histogram.
      return Guard([&] { histogram_->Add(labels, prometheus::Histogram::BucketBoundaries(buckets_)).Observe(value); });
    }
    if (kind_ == metrics::Kind::kSummary) {
      // With no quantiles configured, the summary exposes just its count and sum.
      return Guard([&] { summary_->Add(labels, prometheus::Summary::Quantiles{}).Observe(value); });
    }
    return ErrWrongKind;
  }

  // Filled in by AddFamily before the family is handed out and not changed afterwards, so they are
  // read without a lock.
  prometheus::Family<prometheus::Counter>* counter_ = nullptr;
  prometheus::Family<prometheus::Gauge>* gauge_ = nullptr;
  prometheus::Family<prometheus::Histogram>* histogram_ = nullptr;
  prometheus::Family<prometheus::Summary>* summary_ = nullptr;

 private:
  rt::Error Check(const Labels& labels) const {
    TW_RETURN_IF_ERROR(CheckLabels(labels));
    for (const auto& [name, value] : labels) {
      // Constant and per-call labels end up on the same sample, where a label name may appear only
      // once.
      if (constLabels_.contains(name)) {
        return rt::Wrap(fmt::format("label {:?} is a constant label", name), ErrInvalidLabel);
      }
    }
    return {};
  }

  std::string name_;
  metrics::Kind kind_;
  std::vector<double> buckets_;
  Labels constLabels_;
  std::shared_ptr<const void> registry_;  // which holds the library's family
};

prometheus::MetricFamily ToFamily(const CollectedFamily& in, const Labels& constLabels) {
  prometheus::MetricFamily out;
  out.name = in.name;
  out.help = in.help;
  // Collected families come out as counters or gauges; a kind other than counter is written as a
  // gauge.
  out.type = in.kind == Kind::kCounter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
  for (const auto& [labels, value] : in.samples) {
    prometheus::ClientMetric m;
    Labels all = labels;
    // The constant label wins over one of the same name from the collector: {a=1, b=2} with the
    // constant b=3 gives {a=1, b=3}.
    for (const auto& [k, v] : constLabels) all[k] = v;
    for (const auto& [k, v] : all) m.label.push_back({k, v});
    if (in.kind == Kind::kCounter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    out.metric.push_back(std::move(m));
  }
  return out;
}

class RegistryImpl final : public Registry, public std::enable_shared_from_this<RegistryImpl> {
 public:
  rt::Result<std::shared_ptr<Family>> AddFamily(const FamilyOptions& o) override {
    if (!ValidMetricName(o.name)) return rt::Wrap(fmt::format("{:?}", o.name), ErrInvalidName);
    TW_RETURN_IF_ERROR(CheckLabels(o.constLabels));
    // Held from the duplicate check to the insert, so two callers cannot both claim the same name.
    std::lock_guard lock(mu_);
    if (names_.contains(o.name)) return rt::Wrap(o.name, ErrDuplicateName);
    // The family owns the registry but the registry does not own the family object, so there is no
    // ownership cycle.
    auto fam = std::make_shared<FamilyImpl>(o.name, o.kind, o.buckets, o.constLabels, shared_from_this());
    auto err = Guard([&] {
      switch (o.kind) {
        case Kind::kCounter:
          fam->counter_ = &prometheus::BuildCounter().Name(o.name).Help(o.help).Labels(o.constLabels).Register(registry_);
          break;
        case Kind::kGauge:
          fam->gauge_ = &prometheus::BuildGauge().Name(o.name).Help(o.help).Labels(o.constLabels).Register(registry_);
          break;
        case Kind::kHistogram:
          fam->histogram_ =
              &prometheus::BuildHistogram().Name(o.name).Help(o.help).Labels(o.constLabels).Register(registry_);
          break;
        case Kind::kSummary:
          fam->summary_ = &prometheus::BuildSummary().Name(o.name).Help(o.help).Labels(o.constLabels).Register(registry_);
          break;
      }
    });
    if (err) return rt::Wrap(fmt::format("register {}", o.name), err);
    // Recorded only after success, so a name whose registration failed can be tried again.
    names_.insert(o.name);
    return std::shared_ptr<Family>(fam);
  }

  // The collector must not be null. All its names are checked before the first is reserved, so a
  // refused collector leaves the registry unchanged.
  rt::Error Register(std::shared_ptr<const Collector> collector, const Labels& constLabels) override {
    TW_RETURN_IF_ERROR(CheckLabels(constLabels));
    auto names = collector->Names();
    std::lock_guard lock(mu_);
    for (const auto& n : names) {
      if (!ValidMetricName(n)) return rt::Wrap(fmt::format("{:?}", n), ErrInvalidName);
      if (names_.contains(n)) return rt::Wrap(n, ErrDuplicateName);
    }
    names_.insert(names.begin(), names.end());
    collectors_.emplace_back(std::move(collector), constLabels);
    return {};
  }

  std::string Gather() const override {
    std::vector<prometheus::MetricFamily> families = registry_.Collect();
    std::vector<std::pair<std::shared_ptr<const Collector>, Labels>> collectors;
    {
      std::lock_guard lock(mu_);
      // Works on a copy so that Collect runs without mu_: a slow collector does not block
      // registration, and one that calls back into the registry does not deadlock.
      collectors = collectors_;
    }
    for (const auto& [c, constLabels] : collectors) {
      for (const auto& f : c->Collect()) families.push_back(ToFamily(f, constLabels));
    }
    return prometheus::TextSerializer().Serialize(families);
  }

 private:
  // Does its own locking, which is why Gather reads it without taking mu_.
  prometheus::Registry registry_;
  mutable std::mutex mu_;  // guards names_ and collectors_
  std::set<std::string, std::less<>> names_;
  std::vector<std::pair<std::shared_ptr<const Collector>, Labels>> collectors_;
};

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kHistogram: return "histogram";
    case Kind::kSummary: return "summary";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // Prometheus reserves names starting with two underscores for internal use; a single one, as in
  // "_x", is fine.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

// The registry must live in a shared_ptr, because AddFamily calls shared_from_this.
std::shared_ptr<Registry> NewRegistry() { return std::make_shared<RegistryImpl>(); }

}  // namespace tw::metrics
