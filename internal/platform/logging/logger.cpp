/*
 * Holds the parts of logging that are not tied to one output: level names, loggers that write
 * nothing, the context's field list, the adapter from Logger to CtxLogger, and the text form of
 * values. AddFieldsList stores a flat key/value list in the context; the adapter reads it back
 * through Fields on each call and hands it to WithFields before writing. The caller skip is
 * adjusted in NewLoggerToCtxLogger, not in the adapter's constructor, so adapters derived from an
 * existing one do not add it again.
 */
#include "internal/platform/logging/logger.hpp"

#include <array>

#include "internal/platform/logging/node_logger.hpp"

namespace tw::logging {
namespace {

// The position of a name is the numeric value of its LogLevel. ParseLogLevel and LogLevelName both
// rely on that, so a change to the enum must be matched here.
constexpr std::array<std::string_view, 6> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

const rt::ContextKey<std::vector<Value>> kFieldsKey{"logging.fields"};

// Since IsLevelEnabled is false, the log methods return before building any values for a known
// level. Fatal does not ask it, but ends in the empty WriteFatal and so returns to its caller.
class NoLogger final : public Logger, public std::enable_shared_from_this<NoLogger> {
 public:
  void Write(LogLevel, std::string_view, KV) override {}
  void WriteFatal(std::string_view, KV) override {}
  bool IsLevelEnabled(LogLevel) const override { return false; }
  LoggerPtr WithFields(KV) const override { return Self(); }
  LoggerPtr WithKeyMarshaler(std::string, KeyMarshaler) const override { return Self(); }
  void SetConsoleOutput(std::shared_ptr<LineWriter>, LogLevel) override {}
  void SetConsoleLevel(LogLevel) override {}
  void SetFileOutput(std::shared_ptr<LineWriter>, LogLevel) override {}
  void SetFileLevel(LogLevel) override {}
  const void* InternalLogger() const override { return this; }
  CtxLoggerPtr ToCtxLogger() const override { return NewNoCtxLogger(); }

 private:
  // Inside a const method shared_from_this gives a pointer to const, hence the cast. It throws
  // unless a shared_ptr owns the object, as it does when NewNoLogger makes it.
  LoggerPtr Self() const { return std::const_pointer_cast<NoLogger>(shared_from_this()); }
};

class NoCtxLogger final : public CtxLogger {
 public:
  void Write(const rt::Context&, LogLevel, std::string_view, KV) override {}
  bool IsLevelEnabled(LogLevel) const override { return false; }
  CtxLoggerPtr WithFields(KV) const override { return NewNoCtxLogger(); }
  CtxLoggerPtr WithKeyMarshaler(std::string, KeyMarshaler) const override { return NewNoCtxLogger(); }
};

// Reads the context's fields on each call and writes through the held logger.
class LoggerToCtxLogger final : public CtxLogger {
 public:
  explicit LoggerToCtxLogger(LoggerPtr l) : logger_(std::move(l)) {}
  void Write(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv) override {
    WriteAt(ctx, level, msg, kv, std::source_location::current());
  }
  void WriteAt(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv,
               const std::source_location& loc) override {
    const auto& fields = Fields(ctx);
    if (fields.empty()) {
      logger_->WriteAt(level, msg, kv, loc);
      return;
    }
    // The derived logger serves this one line, so one context's fields do not carry over to calls
    // with another.
    logger_->WithFields(fields)->WriteAt(level, msg, kv, loc);
  }
  bool IsLevelEnabled(LogLevel level) const override { return logger_->IsLevelEnabled(level); }
  CtxLoggerPtr WithFields(KV kv) const override {
    return std::make_shared<LoggerToCtxLogger>(logger_->WithFields(kv));
  }
  CtxLoggerPtr WithKeyMarshaler(std::string key, KeyMarshaler marshal) const override {
    return std::make_shared<LoggerToCtxLogger>(logger_->WithKeyMarshaler(std::move(key), std::move(marshal)));
  }

 private:
  LoggerPtr logger_;
};

}  // namespace

rt::Result<LogLevel> ParseLogLevel(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (name == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return rt::Wrap(name, ErrInvalidLogLevel);
}

std::string_view LogLevelName(LogLevel level) {
  // A negative level turns into a huge index and so also ends as UNKNOWN.
  auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("UNKNOWN");
}

rt::Context AddFieldsList(const rt::Context& ctx, std::vector<Value> kv) {
  // Works on a copy, so the parent context keeps its own list. A parent with (a, 1) and new pairs
  // (b, 2) gives (a, 1, b, 2); repeated keys are all kept.
  std::vector<Value> all = Fields(ctx);
  all.insert(all.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
  return rt::WithValue(ctx, kFieldsKey, std::move(all));
}

const std::vector<Value>& Fields(const rt::Context& ctx) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<Value> kEmpty;
  const auto* f = ctx.Value(kFieldsKey);
  return f ? *f : kEmpty;
}

LoggerPtr NewNoLogger() { return std::make_shared<NoLogger>(); }
CtxLoggerPtr NewNoCtxLogger() { return std::make_shared<NoCtxLogger>(); }
CtxLoggerPtr NewLoggerToCtxLogger(LoggerPtr logger) {
  // The adapter adds one frame between the caller and a NodeLogger.
  if (auto node = std::dynamic_pointer_cast<NodeLogger>(logger)) logger = node->WithCallerSkip(1);
  return std::make_shared<LoggerToCtxLogger>(std::move(logger));
}

void CloseLogError(Logger& logger, const std::function<rt::Error()>& close) {
  if (auto err = close()) logger.Error("failed to close resource", "error", err);
}

void CloseLogErrorCtx(const rt::Context& ctx, CtxLogger& logger, const std::function<rt::Error()>& close) {
  if (auto err = close()) logger.Error(ctx, "failed to close resource", "error", err);
}

// Unlike the JSON form this adds no quotes or escapes, gives <nil> for an empty value or a
// success, and puts spaces between list items, as in [0x01 0x02].
std::string Value::Text() const {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const rt::Error& e) const { return e ? e.Message() : "<nil>"; }
    std::string operator()(const Bytes& b) const {
      std::string out = "0x";
      for (uint8_t c : b.data) out += fmt::format("{:02x}", c);
      return out;
    }
    std::string operator()(const RawJson& j) const { return j.text; }
    std::string operator()(const BytesList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.items.size(); ++i) {
        if (i > 0) out += " ";
        out += (*this)(Bytes{l.items[i]});
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v_);
}

// Durations print as "1.5s", "250ms", "2m0s", "1h2m3s".
std::string Value::FormatNanos(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing; its magnitude, 2^63,
  // fits only the unsigned type.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Strips zeros after the decimal point, then a bare point: 250.000000 becomes 250. Zeros of the
  // whole part survive because the loop stops at the point.
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim(fmt::format("{:.3f}", u / 1e3)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{:.6f}", u / 1e6)) + "ms";
  uint64_t h = u / 3600000000000ULL;
  uint64_t m = (u / 60000000000ULL) % 60;
  // Seconds are what remains below a full minute. For 120000000000 ns, h is 0, m is 2 and s is 0,
  // which gives 2m0s. With hours present the minutes are printed even when 0, as in 1h0m5s.
  double s = static_cast<double>(u % 60000000000ULL) / 1e9;
  std::string secs = trim(fmt::format("{:.9f}", s)) + "s";
  if (h) return sign + fmt::format("{}h{}m", h, m) + secs;
  if (m) return sign + fmt::format("{}m", m) + secs;
  return sign + secs;
}

}  // namespace tw::logging
