/*
 * Builds each log line as a JSON object in a per-thread buffer and hands the finished text to the
 * outputs whose level admits it. Line does the work: the write methods of both logger classes end
 * there, after MapLevel has turned a LogLevel into an output level. Settings sit in a Core shared
 * by pointer; setters and WithFields change a copy and swap the pointer, so a logger derived
 * earlier keeps what it had. The swap is a plain assignment, so finish configuring a logger before
 * several threads use it.
 */
#include "internal/platform/logging/node_logger.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/json_text.hpp"

namespace tw::logging {

struct NodeLogger::Core {
  std::vector<LevelWriter> outputs;
  // Line drops anything below this before building text. AssembleOutputs recomputes it from the
  // outputs.
  OutputLevel min = OutputLevel::kTrace;
  std::string fields;  // the With fields, encoded: ,"k":v,"k2":v2
  bool timestamp = false;
  std::shared_ptr<const rt::Clock> clock;
};

namespace {

// Indexed by the numeric value of OutputLevel, so the order must match the enum.
constexpr std::array<std::string_view, 6> kOutputNames = {"trace", "debug", "info", "warn", "error", "fatal"};
const Value kMissingValue{"MISSING_VALUE"};

// Per-task line buffer, reused between lines; a line written while another is being built in
// the same task (a marshaler that logs) gets a buffer of its own.
class LineBuffer {
 public:
  // The first buffer alive in a thread borrows the thread's slot, and a nested one sees busy and
  // allocates its own. Sharing the slot would let the inner line overwrite the half-built outer
  // one.
  LineBuffer() : slot_(Slot()) {
    if (slot_.busy) {
      own_.emplace();
      buf_ = &*own_;
    } else {
      slot_.busy = true;
      buf_ = &slot_.buf;
      // Clearing keeps the capacity, so later lines of ordinary size need no allocation.
      buf_->clear();
    }
  }
  ~LineBuffer() {
    // An empty own_ means this object holds the slot, so only then may it release it. A buffer
    // grown past 64 KiB is swapped away, or one huge line would hold its memory for the life of
    // the thread.
    if (!own_) {
      slot_.busy = false;
      if (slot_.buf.capacity() > 64 * 1024) std::string().swap(slot_.buf);
    }
  }
  // A copy would release the slot a second time, or keep buf_ pointing into the other object's
  // own_.
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& Get() { return *buf_; }

 private:
  struct State {
    std::string buf;
    bool busy = false;
  };
  static State& Slot() {
    thread_local State s;
    return s;
  }
  State& slot_;
  std::optional<std::string> own_;
  std::string* buf_;
};

// "2026-01-01T10:00:00.123456789+01:00" in the local zone ("Z" for UTC).
void AppendTime(std::string& out, rt::WallTime t) {
  // The text of the last formatted second, kept per thread so that lines within one second skip
  // localtime_r and strftime. A change of time zone therefore shows only once the second changes.
  struct Cache {
    std::time_t sec = -1;
    char prefix[24] = {};
    char zone[16] = {};
    size_t zoneLen = 0;
  };
  thread_local Cache cache;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1,500,000,000 ns
  // gives sec -1 and frac -500,000,000, which becomes sec -2 and frac 500,000,000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  if (sec != cache.sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    std::strftime(cache.prefix, sizeof(cache.prefix), "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    if (off == 0) {
      cache.zone[0] = 'Z';
      cache.zoneLen = 1;
    } else {
      // The sign is printed apart so that hours and minutes come from a positive number: -19800
      // gives a = 19800, then 5 and 330 % 60 = 30, hence "-05:30".
      const long a = off < 0 ? -off : off;
      cache.zoneLen = fmt::format_to_n(cache.zone, sizeof(cache.zone), "{}{:02d}:{:02d}", off < 0 ? '-' : '+',
                                       a / 3600, (a / 60) % 60).size;
    }
    cache.sec = sec;
  }
  out += cache.prefix;
  char digits[10] = {'.', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  // Fills from the right over preset zeros, so 250 ns becomes ".000000250" and the width is fixed.
  for (int i = 9; i >= 1 && frac > 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  out.append(digits, sizeof(digits));
  out.append(cache.zone, cache.zoneLen);
}

// The result views either the key itself or scratch, so it is valid only until scratch is reused
// or the key goes away.
std::string_view KeyText(const Value& key, std::string& scratch) {
  if (key.IsString()) return std::get<std::string>(key.Get());
  scratch = key.Text();
  return scratch;
}

// The value after every marshaler registered for the key, in registration order.
const Value& Marshal(const NodeLogger::Marshalers& ms, std::string_view key, const Value& v, Value& scratch) {
  const Value* cur = &v;
  for (const auto& [k, fn] : ms) {
    if (k == key) {
      // From the second match on, cur already points at scratch. That works because fn has
      // returned its new Value before the assignment replaces the old one.
      scratch = fn(*cur);
      cur = &scratch;
    }
  }
  return *cur;
}

// The comma always leads, since a line starts with "level" and keys are appended after it. This
// also lets encoded With fields be pasted in unchanged.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  json::AppendString(out, key);
  out += ':';
}

}  // namespace

std::string_view OutputLevelName(OutputLevel level) { return kOutputNames[static_cast<size_t>(level)]; }

Option WithTimestamp(bool on) {
  return [on](NodeLogger& l) { l.SetTimestampHook(on); };
}

Option WithExitFunc(std::function<void(int)> exitFunc) {
  return [exitFunc = std::move(exitFunc)](NodeLogger& l) { l.SetExitFunc(exitFunc); };
}

Option WithClock(std::shared_ptr<const rt::Clock> clock) {
  return [clock = std::move(clock)](NodeLogger& l) { l.SetClock(clock); };
}

std::vector<Option> DefaultOptions() { return {WithTimestamp(true)}; }

// The marshaler list starts empty but not null, because Line and WithFields dereference it
// unchecked.
NodeLogger::NodeLogger(std::shared_ptr<const Core> core, std::function<void(int)> exitFunc)
    : logger_(std::move(core)),
      exitFunc_(std::move(exitFunc)),
      keyMarshaler_(std::make_shared<const Marshalers>()),
      callerEnabled_(std::make_shared<std::atomic<bool>>(false)),
      stackEnabled_(std::make_shared<std::atomic<bool>>(false)) {}

LoggerPtr NewNodeLogger(LogLevel level, std::vector<Option> options) {
  auto core = std::make_shared<NodeLogger::Core>();
  core->clock = rt::RealClockPtr();
  // The default exit flushes the stdio streams itself because _Exit runs no atexit handlers or
  // static destructors.
  auto logger = std::make_shared<NodeLogger>(core, [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });
  // Must come before the options: they replace the logger's Core with copies, after which this
  // pointer no longer reaches the one in use.
  core->min = logger->MapLevel(level);
  for (const auto& opt : options) opt(*logger);
  return logger;
}

// The copy shares the Core until one side changes a setting. The flags get new atomics with the
// current values, so switching one on here leaves the other logger's flag alone.
std::shared_ptr<NodeLogger> NodeLogger::Clone() const {
  auto c = std::make_shared<NodeLogger>(logger_, exitFunc_);
  c->keyMarshaler_ = keyMarshaler_;  // immutable; derived lists are fresh copies
  c->callerSkip_ = callerSkip_;
  c->callerEnabled_ = std::make_shared<std::atomic<bool>>(callerEnabled_->load());
  c->stackEnabled_ = std::make_shared<std::atomic<bool>>(stackEnabled_->load());
  c->fileLevelWriter_ = fileLevelWriter_;
  c->consoleLevelWriter_ = consoleLevelWriter_;
  return c;
}

OutputLevel NodeLogger::MapLevel(LogLevel level, const std::source_location& loc) const {
  // The cast relies on known LogLevel values having the same numbers as OutputLevel.
  if (IsKnownLevel(level)) return static_cast<OutputLevel>(static_cast<int>(level));
  const Value pair[] = {Value("level"), Value(static_cast<int>(level))};
  Line(OutputLevel::kError, "Invalid loglevel, defaulting to Info", {}, pair, loc);
  return OutputLevel::kInfo;
}

void NodeLogger::Line(OutputLevel level, std::string_view msg, KV ctxFields, KV kv,
                      const std::source_location& loc) const {
  const Core& core = *logger_;
  // Checked before anything is encoded, so a dropped line runs no marshaler.
  if (level < core.min) return;
  LineBuffer lb;
  std::string& out = lb.Get();
  out += "{\"level\":\"";
  out += OutputLevelName(level);
  out += '"';
  out += core.fields;
  out += ",\"caller\":\"";
  // Source paths need no escaping in practice; keep the line valid JSON if one does.
  std::string_view file = loc.file_name();
  if (file.find_first_of("\"\\") == std::string_view::npos) {
    out += file;
  } else {
    std::string quoted;
    json::AppendString(quoted, file);
    // Drops the surrounding quotes, since the caller string is already open and the line number
    // still has to follow.
    out.append(quoted, 1, quoted.size() - 2);
  }
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", loc.line());
  out += '"';

  const size_t n = ctxFields.size() + kv.size();
  // Treats both lists as one: with two context values, index 2 is kv[0]. An odd count in ctxFields
  // would thus pair its last key with the call's first key.
  auto at = [&](size_t i) -> const Value& { return i < ctxFields.size() ? ctxFields[i] : kv[i - ctxFields.size()]; };
  const Marshalers& ms = *keyMarshaler_;
  std::string keyScratch;
  Value valueScratch;
  for (size_t i = 0; i < n; i += 2) {
    std::string_view key = KeyText(at(i), keyScratch);
    const Value& raw = i + 1 < n ? at(i + 1) : kMissingValue;
    const Value& v = ms.empty() ? raw : Marshal(ms, key, raw, valueScratch);
    // A set error goes under "error" whatever key was given, while an empty one keeps its key. The
    // test sees the marshaled value, so an error turned into text also keeps its key.
    if (v.IsError() && std::get<rt::Error>(v.Get())) {
      AppendKey(out, "error");
    } else {
      AppendKey(out, key);
    }
    json::AppendValue(out, v);
  }

  if (core.timestamp) {
    out += ",\"time\":\"";
    AppendTime(out, core.clock->WallNow());
    out += '"';
  }
  out += ",\"message\":";
  json::AppendString(out, msg);
  out += "}\n";
  // Each output gets the whole line with its newline in one call. The buffer is still busy here,
  // so a writer that logs builds its line elsewhere.
  for (const auto& w : core.outputs) {
    if (level >= w.level) w.writer->WriteLine(out);
  }
}

void NodeLogger::Write(LogLevel level, std::string_view msg, KV kv) {
  // The location names this very line; WriteAt is the way to pass the real call site.
  WriteAt(level, msg, kv, std::source_location::current());
}

void NodeLogger::WriteFatal(std::string_view msg, KV kv) { WriteFatalAt(msg, kv, std::source_location::current()); }

void NodeLogger::WriteAt(LogLevel level, std::string_view msg, KV kv, const std::source_location& loc) {
  // MapLevel runs first, so the complaint about an unknown level precedes the line itself. A fatal
  // level here does not end the process.
  Line(MapLevel(level, loc), msg, {}, kv, loc);
}

void NodeLogger::WriteFatalAt(std::string_view msg, KV kv, const std::source_location& loc) {
  Line(OutputLevel::kFatal, msg, {}, kv, loc);
  // Runs after the outputs have the line, and even when the level check dropped it. If the
  // function returns, so does this call.
  exitFunc_(1);
}

// Compares with the overall minimum, so true does not promise that an output takes the line.
// Asking about an unknown level writes the complaint line.
bool NodeLogger::IsLevelEnabled(LogLevel level) const { return MapLevel(level) >= logger_->min; }

// Encodes and marshals the pairs once, here, so later lines just copy the text. Unlike in Line, an
// error keeps the key it was given.
LoggerPtr NodeLogger::WithFields(KV kv) const {
  auto c = Clone();
  auto core = std::make_shared<Core>(*logger_);
  std::string fields;
  fields.reserve(std::max<size_t>(500, logger_->fields.size() + 64 * kv.size()));
  fields = logger_->fields;
  const Marshalers& ms = *keyMarshaler_;
  std::string keyScratch;
  Value valueScratch;
  for (size_t i = 0; i < kv.size(); i += 2) {
    std::string_view key = KeyText(kv[i], keyScratch);
    const Value& raw = i + 1 < kv.size() ? kv[i + 1] : kMissingValue;
    AppendKey(fields, key);
    json::AppendValue(fields, Marshal(ms, key, raw, valueScratch));
  }
  core->fields = std::move(fields);
  c->logger_ = std::move(core);
  return c;
}

// Affects pairs written or added from now on; fields already encoded keep their text.
LoggerPtr NodeLogger::WithKeyMarshaler(std::string key, KeyMarshaler marshal) const {
  auto c = Clone();
  auto ms = std::make_shared<Marshalers>(*keyMarshaler_);
  ms->emplace_back(std::move(key), std::move(marshal));
  c->keyMarshaler_ = std::move(ms);
  return c;
}

std::shared_ptr<NodeLogger> NodeLogger::WithCallerSkip(int n) const {
  auto c = Clone();
  c->callerSkip_ += n;
  return c;
}

CtxLoggerPtr NodeLogger::ToCtxLogger() const { return NewCtxLogger(WithCallerSkip(2)); }

// The address changes whenever a setter swaps the Core, and this raw pointer does not keep the old
// one alive.
const void* NodeLogger::InternalLogger() const { return logger_.get(); }

void NodeLogger::AssembleOutputs() {
  auto core = std::make_shared<Core>(*logger_);
  core->outputs.clear();
  // Starting at error caps the minimum there: two fatal outputs give error, debug and error give
  // debug. It also replaces the level passed to NewNodeLogger.
  OutputLevel min = OutputLevel::kError;
  for (const auto* w : {&fileLevelWriter_, &consoleLevelWriter_}) {
    if (!*w) continue;
    core->outputs.push_back(**w);
    min = std::min(min, (*w)->level);
  }
  core->min = min;
  logger_ = std::move(core);
}

void NodeLogger::SetConsoleOutput(std::shared_ptr<LineWriter> writer, LogLevel level) {
  // Other writers fail the cast and are used as they are. The filter shares the flag atomics, so
  // EnableCaller and EnableStack work after this call too. The writer must not be null, since Line
  // calls it unchecked.
  if (auto console = std::dynamic_pointer_cast<ConsoleWriter>(writer)) {
    writer = std::make_shared<ConsoleFieldFilter>(std::move(console), callerEnabled_, stackEnabled_);
  }
  consoleLevelWriter_ = LevelWriter{std::move(writer), MapLevel(level)};
  AssembleOutputs();
}

void NodeLogger::SetConsoleLevel(LogLevel level) {
  // Without a console output yet, setting a level creates one on stdout.
  std::shared_ptr<LineWriter> writer = consoleLevelWriter_ ? consoleLevelWriter_->writer : NewPlainWriter(stdout);
  consoleLevelWriter_ = LevelWriter{std::move(writer), MapLevel(level)};
  AssembleOutputs();
}

void NodeLogger::SetFileOutput(std::shared_ptr<LineWriter> writer, LogLevel level) {
  fileLevelWriter_ = LevelWriter{std::move(writer), MapLevel(level)};
  AssembleOutputs();
}

void NodeLogger::SetFileLevel(LogLevel level) {
  if (!fileLevelWriter_) return;  // no file output to re-level
  fileLevelWriter_->level = MapLevel(level);
  AssembleOutputs();
}

void NodeLogger::SetTimestampHook(bool on) {
  auto core = std::make_shared<Core>(*logger_);
  core->timestamp = on;
  logger_ = std::move(core);
}

void NodeLogger::SetClock(std::shared_ptr<const rt::Clock> clock) {
  auto core = std::make_shared<Core>(*logger_);
  // A null clock selects the real one, so Line can use the clock unchecked.
  core->clock = clock ? std::move(clock) : rt::RealClockPtr();
  logger_ = std::move(core);
}

void CtxNodeLogger::Write(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv) {
  WriteAt(ctx, level, msg, kv, std::source_location::current());
}

void CtxNodeLogger::WriteAt(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv,
                            const std::source_location& loc) {
  const auto& fields = Fields(ctx);
  logger_->Line(logger_->MapLevel(level, loc), msg, fields, kv, loc);
}

CtxLoggerPtr CtxNodeLogger::WithFields(KV kv) const {
  // The cast holds because NodeLogger::WithFields returns a Clone, which is a NodeLogger.
  return NewCtxLogger(std::static_pointer_cast<NodeLogger>(logger_->WithFields(kv)));
}

CtxLoggerPtr CtxNodeLogger::WithKeyMarshaler(std::string key, KeyMarshaler marshal) const {
  return NewCtxLogger(std::static_pointer_cast<NodeLogger>(logger_->WithKeyMarshaler(std::move(key), std::move(marshal))));
}

CtxLoggerPtr NewCtxLogger(std::shared_ptr<NodeLogger> logger) { return std::make_shared<CtxNodeLogger>(std::move(logger)); }

}  // namespace tw::logging
