/*
 * Serves the health, metrics and balance endpoints of the ops server and puts those handlers, with
 * a snapshot handler passed in, onto their routes. A request enters through a handler's Handle,
 * which asks an injected service, turns the answer into text and writes it to the response; a
 * refusal goes back as an HTTP error instead. Handlers are built once and shared by overlapping
 * requests, so what lasts between requests is kept in them: the group of running check tasks and
 * the scrape counters. JSON is assembled by hand, with Quote for the strings.
 */
#include "internal/node/api/ops/http/ops.hpp"

#include <atomic>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/node/buildinfo/buildinfo.hpp"
#include "internal/platform/logging/json_text.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::ops {
namespace {

// The result carries its own surrounding quotes, so callers join it straight into the JSON text
// and add none.
std::string Quote(std::string_view s) {
  std::string out;
  logging::json::AppendString(out, s);
  return out;
}

std::string RFC3339(rt::WallTime t) {
  // Cut to whole seconds first, or %S would print a fraction as well; the Z is literal text, not
  // taken from t.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
}

}  // namespace

namespace {

class HealthHandler final : public server::EchoHandler {
 public:
  HealthHandler(logging::CtxLoggerPtr logger, std::shared_ptr<HealthChecker> checker, std::string network,
                HealthSettings settings)
      : logger_(std::move(logger)), checker_(std::move(checker)), network_(std::move(network)), settings_(settings) {}

  rt::Error Handle(http::Request& req, http::Response& res) override {
    // The runner lives for this request, but tasks_ outlives it, which lets overlapping requests
    // wait on the same running check.
    HealthRunner runner(tasks_, checker_->Checkers(), settings_);
    HealthReport report = runner.Run(req.Ctx());
    std::string checks = "{";
    for (size_t i = 0; i < report.checks.size(); ++i) {
      const auto& c = report.checks[i];
      if (i) checks += ',';
      checks += Quote(c.name) + ":{\"status\":" + Quote(c.up ? "up" : "down") + ",\"timestamp\":" + Quote(RFC3339(c.at));
      if (!c.error.empty()) checks += ",\"error\":" + Quote(c.error);
      checks += '}';
    }
    checks += '}';
    std::string body = "{\"status\":" + Quote(report.status) + ",\"network\":" + Quote(network_) +
                       ",\"node_version\":" + Quote(buildinfo::Version) +
                       ",\"protocol_version\":" + Quote(buildinfo::ProtocolVersion) +
                       ",\"zelkor_version\":" + Quote(buildinfo::ZelkorVersion) + ",\"checks\":" + checks + "}";
    res.headers.Set("Cache-Control", "no-cache");
    res.headers.Set("Pragma", "no-cache");
    res.headers.Set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    // A status other than "up", so "unknown" too, answers 503. The handler still returns no error,
    // since the report itself was produced.
    res.Send(report.status == "up" ? 200 : 503, "application/json", body + "\n");
    return {};
  }

 private:
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<HealthChecker> checker_;
  std::string network_;
  HealthSettings settings_;
  // Declared last, so destroyed first: its destructor waits for running checks while checker_ and
  // settings_ still exist.
  HealthTasks tasks_;
};

// ---- metrics --------------------------------------------------------------------------------

class MetricsHandler final : public server::EchoHandler {
 public:
  MetricsHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Metrics> metrics)
      : logger_(std::move(logger)), metrics_(std::move(metrics)) {}

  rt::Error Handle(http::Request& req, http::Response& res) override {
    auto registry = metrics_->Registry();
    Instrument(*registry);
    // Raised before Gather and lowered after it, so a scrape counts itself: a lone one reports 1
    // in flight.
    int64_t inFlight = ++inFlight_;
    if (inFlightFamily_) (void)inFlightFamily_->Set({}, static_cast<double>(inFlight));
    std::string text = registry->Gather();
    inFlight = --inFlight_;
    if (inFlightFamily_) (void)inFlightFamily_->Set({}, static_cast<double>(inFlight));
    // Added after Gather, so the text leaves out the scrape that carries it: the second scrape
    // reports 1.
    if (requestsFamily_) (void)requestsFamily_->Add({{"code", "200"}}, 1);
    (void)req;
    res.Send(200, "text/plain; version=0.0.4; charset=utf-8", std::move(text));
    return {};
  }

 private:
  // The handler's own two metrics, registered on the first scrape and kept.
  void Instrument(metrics::Registry& registry) {
    // Overlapping first scrapes wait here until one has registered both families, so the pointers
    // are set before use. A failed registration is not tried again: its pointer stays null and
    // Handle skips that metric.
    std::call_once(once_, [&] {
      auto requests = registry.AddFamily({.name = "promhttp_metric_handler_requests_total",
                                          .help = "Total number of scrapes by HTTP status code.",
                                          .kind = metrics::Kind::kCounter});
      if (requests) requestsFamily_ = *requests;
      auto inFlight = registry.AddFamily({.name = "promhttp_metric_handler_requests_in_flight",
                                          .help = "Current number of scrapes being served.",
                                          .kind = metrics::Kind::kGauge});
      if (inFlight) inFlightFamily_ = *inFlight;
      if (!requests || !inFlight) logger_->Warn(rt::Context::Background(), "scrape metrics not registered");
    });
  }

  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Metrics> metrics_;
  std::once_flag once_;
  std::shared_ptr<metrics::Family> requestsFamily_;
  std::shared_ptr<metrics::Family> inFlightFamily_;
  std::atomic<int64_t> inFlight_{0};
};

// ---- balance --------------------------------------------------------------------------------

class BalanceHandler final : public server::EchoHandler {
 public:
  BalanceHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Balance> balance, eth::Address address, std::string mode)
      : logger_(std::move(logger)), balance_(std::move(balance)), address_(address), mode_(std::move(mode)) {}

  rt::Error Handle(http::Request& req, http::Response& res) override {
    // Checked before the balance source is asked, so a node in another mode makes no call to it.
    if (mode_ != "validator") return http::NewHTTPError(503, fmt::format("Balance endpoint not available in {} mode", mode_));
    auto wei = balance_->GetBalance(req.Ctx(), address_, std::nullopt);
    if (!wei) {
      // The cause goes to the log; the client gets a fixed message without it.
      logger_->Error(req.Ctx(), "failed to get balance", "error", wei.error(), "address", address_.Hex());
      return http::NewHTTPError(500, "Failed to retrieve balance");
    }
    auto bytes = eth::U256ToBytes(*wei);
    // Drops leading zero bytes, not single hex digits: 256 gives 0x0100, 1 gives 0x01, and 0
    // leaves no bytes and gives 0x.
    size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) ++first;
    std::string hex = eth::HexEncode0x(std::span<const uint8_t>(bytes).subspan(first));
    res.JSONText(200, "{\"balance_hex\":" + Quote(hex) + ",\"balance_wei\":" + Quote(wei->str()) +
                          ",\"balance_tarn\":" + Quote(FormatTarn(*wei)) + "}");
    return {};
  }

 private:
  logging::CtxLoggerPtr logger_;
  std::shared_ptr<Balance> balance_;
  eth::Address address_;
  std::string mode_;
};

// round(num / den), ties to even.
eth::BigInt RoundHalfEven(const eth::BigInt& num, const eth::BigInt& den) {
  // Expects num >= 0 and den > 0. Doubling the remainder compares it with one half without
  // fractions: 5/2 has q = 2, even, and stays 2; 7/2 has q = 3, odd, and becomes 4.
  eth::BigInt q = num / den;
  eth::BigInt r = num % den;
  if (2 * r > den || (2 * r == den && (q & 1) != 0)) ++q;
  return q;
}

size_t BitLength(const eth::BigInt& v) { return v == 0 ? 0 : eth::Msb(v) + 1; }

}  // namespace

std::string FormatTarn(const eth::U256& weiValue) {
  const eth::BigInt wei(weiValue);
  // Must return before the scaling: zero stays below low at any k, so the first loop would not
  // end.
  if (wei == 0) return "0.000";
  const eth::BigInt unit = eth::Pow(eth::BigInt(10), 18);
  const int64_t precision = std::max<int64_t>(64, static_cast<int64_t>(BitLength(wei)));
  // The scale k for which wei * 2^k / unit has exactly `precision` bits before rounding.
  int64_t k = precision - (static_cast<int64_t>(BitLength(wei)) - static_cast<int64_t>(BitLength(unit))) - 1;
  auto scaled = [&](int64_t s) {
    return s >= 0 ? eth::BigInt((wei << s) / unit) : eth::BigInt(wei / (unit << -s));
  };
  // The bit lengths give k to within a step and the loops settle it. For 1.5 * 10^18 wei the
  // lengths are 61 and 60, so k starts at 64 - 1 - 1 = 62; 1.5 * 2^62 is below low = 2^63, and k
  // becomes 63.
  const eth::BigInt low = eth::BigInt(1) << (precision - 1);
  while (scaled(k) < low) ++k;
  while (scaled(k) >= (low << 1)) --k;
  const eth::BigInt mantissa =
      k >= 0 ? RoundHalfEven(wei << k, unit) : RoundHalfEven(wei, unit << -k);  // the binary value is mantissa / 2^k
  // Rounding in whole thousandths lets a carry reach the integer part: 999999999999999999 wei
  // becomes 1000 thousandths, split below into 1 and 0 and printed as 1.000.
  const eth::BigInt thousandths =
      k >= 0 ? RoundHalfEven(mantissa * 1000, eth::BigInt(1) << k) : eth::BigInt((mantissa * 1000) << -k);
  eth::BigInt whole = thousandths / 1000;
  int frac = static_cast<int>(thousandths % 1000);
  return fmt::format("{}.{:03d}", whole.str(), frac);
}

std::shared_ptr<server::EchoHandler> NewHealthHandler(logging::CtxLoggerPtr logger, std::shared_ptr<HealthChecker> checker,
                                                      std::string network, HealthSettings settings) {
  return std::make_shared<HealthHandler>(std::move(logger), std::move(checker), std::move(network), settings);
}

std::shared_ptr<server::EchoHandler> NewMetricsHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Metrics> metrics) {
  return std::make_shared<MetricsHandler>(std::move(logger), std::move(metrics));
}

std::shared_ptr<server::EchoHandler> NewBalanceHandler(logging::CtxLoggerPtr logger, std::shared_ptr<Balance> balance,
                                                       eth::Address address, std::string mode) {
  return std::make_shared<BalanceHandler>(std::move(logger), std::move(balance), address, std::move(mode));
}

rt::Error RegisterRoutes(server::EchoServer& s, std::shared_ptr<server::EchoHandler> health,
                         std::shared_ptr<server::EchoHandler> metrics, std::shared_ptr<server::EchoHandler> balance,
                         std::shared_ptr<server::EchoHandler> snapshot, std::vector<http::Middleware> snapshotMiddleware) {
  // The first failure returns at once, so a clash on /metrics also leaves /balance and /snapshot
  // unregistered.
  TW_RETURN_IF_ERROR(server::AddUnique(s, "GET", "/health", server::ToHandler(std::move(health))));
  TW_RETURN_IF_ERROR(server::AddUnique(s, "GET", "/metrics", server::ToHandler(std::move(metrics))));
  TW_RETURN_IF_ERROR(server::AddUnique(s, "GET", "/balance", server::ToHandler(std::move(balance))));
  return server::AddUnique(s, "POST", "/snapshot", server::ToHandler(std::move(snapshot)), std::move(snapshotMiddleware));
}

}  // namespace tw::ops
