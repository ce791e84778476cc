#pragma once

// The node's logging interface. A line is a message followed by alternating key/value pairs:
//   logger.Info("closing lifecycle", "count", 3);
//   logger.Error("failed to close", "error", err, "lifecycle", name);
// Components receive a Logger (no context) or a CtxLogger (context first; the context's
// fields, added with AddFields, come before the call's own pairs).

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/logging/value.hpp"

namespace tw::logging {

enum class LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5 };

inline const rt::Sentinel ErrInvalidLogLevel{"invalid log level"};

// "TRACE".."FATAL" exactly; anything else is an error whose text is the name, ": " and
// "invalid log level".
rt::Result<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);

// Where a line goes: the console or the file output. Writes one whole line at a time.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

using KeyMarshaler = std::function<Value(const Value&)>;

// The message of a log call together with the place in the source that made the call; it is
// built implicitly from any text at the call site, which is what the "caller" field names.
struct Msg {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// A compile-time checked format string together with the call site (for Infof and Fatalf).
template <class... A>
struct FmtMsg {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FmtMsg(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : format(s), loc(where) {}
  fmt::format_string<A...> format;
  std::source_location loc;
};

namespace detail {

template <class K>
inline constexpr bool kIsKey = std::is_convertible_v<const std::remove_cvref_t<K>&, std::string_view>;

template <class... A>
struct KeysAreText : std::true_type {};
template <class K>
struct KeysAreText<K> : std::bool_constant<kIsKey<K>> {};
template <class K, class V, class... R>
struct KeysAreText<K, V, R...> : std::bool_constant<kIsKey<K> && KeysAreText<R...>::value> {};

}  // namespace detail

// Pairs of a log call: every key (the first, third, … argument) is text, so that a value passed
// without its key ("error", err) does not compile rather than shift every pair after it.
template <class... A>
concept KeyValuePairs = detail::KeysAreText<A...>::value;

// Levels outside TRACE..FATAL are written (at info, after a warning line) rather than dropped.
inline bool IsKnownLevel(LogLevel level) {
  return static_cast<unsigned>(level) <= static_cast<unsigned>(LogLevel::kFatal);
}

class CtxLogger;

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
    requires KeyValuePairs<A...>
  void Trace(Msg msg, A&&... kv) { Emit(LogLevel::kTrace, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Debug(Msg msg, A&&... kv) { Emit(LogLevel::kDebug, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Info(Msg msg, A&&... kv) { Emit(LogLevel::kInfo, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Warn(Msg msg, A&&... kv) { Emit(LogLevel::kWarn, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Error(Msg msg, A&&... kv) { Emit(LogLevel::kError, msg, std::forward<A>(kv)...); }
  template <class... A>
  void Infof(FmtMsg<std::type_identity_t<A>...> format, A&&... args) {
    if (IsLevelEnabled(LogLevel::kInfo)) {
      WriteAt(LogLevel::kInfo, fmt::format(format.format, std::forward<A>(args)...), {}, format.loc);
    }
  }
  // Writes the line at FATAL and ends the process with status 1 (a NoLogger returns).
  template <class... A>
    requires KeyValuePairs<A...>
  void Fatal(Msg msg, A&&... kv) {
    const Value values[] = {Value(std::forward<A>(kv))..., Value()};
    WriteFatalAt(msg.text, KV(values, sizeof...(A)), msg.loc);
  }
  template <class... A>
  void Fatalf(FmtMsg<std::type_identity_t<A>...> format, A&&... args) {
    WriteFatalAt(fmt::format(format.format, std::forward<A>(args)...), {}, format.loc);
  }
  // A line at a level chosen at run time; FATAL writes a fatal line and does not exit.
  template <class... A>
    requires KeyValuePairs<A...>
  void Log(LogLevel level, Msg msg, A&&... kv) { Emit(level, msg, std::forward<A>(kv)...); }

  // Writes one line; pairs are alternating keys and values (an odd count is completed with
  // "MISSING_VALUE").
  virtual void Write(LogLevel level, std::string_view msg, KV kv) = 0;
  virtual void WriteFatal(std::string_view msg, KV kv) = 0;
  // The same, naming the call site; loggers that record the caller override these.
  virtual void WriteAt(LogLevel level, std::string_view msg, KV kv, const std::source_location&) {
    Write(level, msg, kv);
  }
  virtual void WriteFatalAt(std::string_view msg, KV kv, const std::source_location&) { WriteFatal(msg, kv); }
  virtual bool IsLevelEnabled(LogLevel level) const = 0;

  // A derived logger whose every line carries these pairs.
  template <class... A>
    requires KeyValuePairs<A...>
  std::shared_ptr<Logger> With(A&&... kv) const {
    const Value values[] = {Value(std::forward<A>(kv))..., Value()};
    return WithFields(KV(values, sizeof...(A)));
  }
  virtual std::shared_ptr<Logger> WithFields(KV kv) const = 0;
  // A derived logger that replaces the value of every pair whose key is exactly `key`.
  virtual std::shared_ptr<Logger> WithKeyMarshaler(std::string key, KeyMarshaler marshal) const = 0;

  virtual void SetConsoleOutput(std::shared_ptr<LineWriter> writer, LogLevel level) = 0;
  virtual void SetConsoleLevel(LogLevel level) = 0;
  virtual void SetFileOutput(std::shared_ptr<LineWriter> writer, LogLevel level) = 0;
  virtual void SetFileLevel(LogLevel level) = 0;

  // The underlying structured logger; nothing in the node uses it.
  virtual const void* InternalLogger() const = 0;

  virtual std::shared_ptr<CtxLogger> ToCtxLogger() const = 0;

 protected:
  template <class... A>
    requires KeyValuePairs<A...>
  void Emit(LogLevel level, const Msg& msg, A&&... kv) {
    if (IsKnownLevel(level) && !IsLevelEnabled(level)) return;
    const Value values[] = {Value(std::forward<A>(kv))..., Value()};
    WriteAt(level, msg.text, KV(values, sizeof...(A)), msg.loc);
  }
};

class CtxLogger {
 public:
  virtual ~CtxLogger() = default;

  template <class... A>
    requires KeyValuePairs<A...>
  void Trace(const rt::Context& ctx, Msg msg, A&&... kv) { Emit(ctx, LogLevel::kTrace, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Debug(const rt::Context& ctx, Msg msg, A&&... kv) { Emit(ctx, LogLevel::kDebug, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Info(const rt::Context& ctx, Msg msg, A&&... kv) { Emit(ctx, LogLevel::kInfo, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Warn(const rt::Context& ctx, Msg msg, A&&... kv) { Emit(ctx, LogLevel::kWarn, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Error(const rt::Context& ctx, Msg msg, A&&... kv) { Emit(ctx, LogLevel::kError, msg, std::forward<A>(kv)...); }
  template <class... A>
    requires KeyValuePairs<A...>
  void Log(const rt::Context& ctx, LogLevel level, Msg msg, A&&... kv) { Emit(ctx, level, msg, std::forward<A>(kv)...); }
  template <class... A>
  void Infof(const rt::Context& ctx, FmtMsg<std::type_identity_t<A>...> format, A&&... args) {
    if (IsLevelEnabled(LogLevel::kInfo)) {
      WriteAt(ctx, LogLevel::kInfo, fmt::format(format.format, std::forward<A>(args)...), {}, format.loc);
    }
  }

  virtual void Write(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv) = 0;
  // The same, naming the call site; loggers that record the caller override it.
  virtual void WriteAt(const rt::Context& ctx, LogLevel level, std::string_view msg, KV kv,
                       const std::source_location&) {
    Write(ctx, level, msg, kv);
  }
  virtual bool IsLevelEnabled(LogLevel level) const = 0;

  template <class... A>
    requires KeyValuePairs<A...>
  std::shared_ptr<CtxLogger> With(A&&... kv) const {
    const Value values[] = {Value(std::forward<A>(kv))..., Value()};
    return WithFields(KV(values, sizeof...(A)));
  }
  virtual std::shared_ptr<CtxLogger> WithFields(KV kv) const = 0;
  virtual std::shared_ptr<CtxLogger> WithKeyMarshaler(std::string key, KeyMarshaler marshal) const = 0;

 protected:
  template <class... A>
    requires KeyValuePairs<A...>
  void Emit(const rt::Context& ctx, LogLevel level, const Msg& msg, A&&... kv) {
    if (IsKnownLevel(level) && !IsLevelEnabled(level)) return;
    const Value values[] = {Value(std::forward<A>(kv))..., Value()};
    WriteAt(ctx, level, msg.text, KV(values, sizeof...(A)), msg.loc);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;
using CtxLoggerPtr = std::shared_ptr<CtxLogger>;

// Context fields: AddFields returns a child context whose list is the parent's followed by
// these pairs; Fields returns the list (empty when the context has none).
rt::Context AddFieldsList(const rt::Context& ctx, std::vector<Value> kv);
template <class... A>
  requires KeyValuePairs<A...>
rt::Context AddFields(const rt::Context& ctx, A&&... kv) {
  return AddFieldsList(ctx, std::vector<Value>{Value(std::forward<A>(kv))...});
}
const std::vector<Value>& Fields(const rt::Context& ctx);

// Loggers that write nothing (Fatal on a NoLogger returns normally).
LoggerPtr NewNoLogger();
CtxLoggerPtr NewNoCtxLogger();

// The adapter nearly every component uses to turn the Logger it is given into a CtxLogger.
CtxLoggerPtr NewLoggerToCtxLogger(LoggerPtr logger);

// Closes the resource; on failure writes the ERROR line "failed to close resource".
void CloseLogError(Logger& logger, const std::function<rt::Error()>& close);
void CloseLogErrorCtx(const rt::Context& ctx, CtxLogger& logger, const std::function<rt::Error()>& close);

}  // namespace tw::logging
