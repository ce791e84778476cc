/*
 * Checks the exact text of log lines and which outputs receive them. Most tests use a fixture
 * whose logger runs on a fake clock, writes to a MemoryWriter and records exit codes instead of
 * ending the process, so whole lines can be compared. Key rules are checked at compile time with
 * concepts. The time zone is process-wide state, so the fixture sets UTC before each of its tests.
 */
#include "internal/platform/logging/node_logger.hpp"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/memory_writer.hpp"

namespace tw::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const rt::Sentinel ErrBoom{"boom"};

void SetZone(const char* tz) {
  // localtime_r need not look at TZ by itself, so tzset has to follow setenv for the change to
  // count.
  setenv("TZ", tz, 1);
  tzset();
}

// The caller text as Line writes it. Tests that use it take __LINE__ + 1 right above the logging
// call, so nothing may be inserted between those two lines.
std::string Caller(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

// A logger on a fixed clock (2026-01-01T00:00:00.000000250Z) whose file output keeps its lines.
class NodeLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetZone("UTC");
    // A small nonzero fraction shows that leading zeros are kept in the nine digits.
    clock_->Advance(250ns);
    logger_ = Make(LogLevel::kTrace);
    // Needed for any output at all, since a new logger has none. It also makes trace the overall
    // minimum.
    logger_->SetFileOutput(file_, LogLevel::kTrace);
  }

  LoggerPtr Make(LogLevel level) {
    // The exit function just records the code and returns, so a test goes on after Fatal. It
    // captures the fixture, which must outlive any Fatal call.
    return NewNodeLogger(level, {WithTimestamp(), WithClock(clock_), WithExitFunc([this](int code) {
                                   exits_.push_back(code);
                                 })});
  }

  // Shared with the logger through WithClock, so advancing it in a test moves the time of the next
  // line.
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<MemoryWriter> file_ = std::make_shared<MemoryWriter>();
  std::vector<int> exits_;
  LoggerPtr logger_;
};

// A pair whose key is not text does not compile: an error passed without its "error" key would
// otherwise take the place of the next key and shift every pair after it.
template <class L, class... A>
concept Loggable = requires(L& l, A... kv) { l.Error("x", kv...); };
template <class... A>
concept CtxLoggable = requires(CtxLogger& l, const rt::Context& ctx, A... kv) { l.Error(ctx, "x", kv...); };
// The accepted calls have text in every key position, counting from zero at 0, 2 and so on; values
// may be of mixed types.
static_assert(Loggable<Logger, const char*, rt::Error>);
static_assert(Loggable<Logger, std::string, int, std::string_view, rt::Error>);
static_assert(Loggable<Logger, const char*>);  // a last key without its value
static_assert(!Loggable<Logger, rt::Error>);
// The error is the third argument, which is a key position, so the call must be rejected even
// though the first pair is fine.
static_assert(!Loggable<Logger, const char*, int, rt::Error>);
static_assert(!Loggable<Logger, int, const char*>);
static_assert(CtxLoggable<const char*, int, const char*, rt::Error>);
static_assert(!CtxLoggable<const char*, int, rt::Error>);
// The same key rule for With, on both logger kinds, and below for AddFields on a context.
template <class L, class... A>
concept Derivable = requires(const L& l, A... kv) { l.With(kv...); };
template <class... A>
concept Fieldable = requires(const rt::Context& ctx, A... kv) { AddFields(ctx, kv...); };
static_assert(Derivable<Logger, const char*, int>);
static_assert(!Derivable<Logger, rt::Error>);
static_assert(!Derivable<CtxLogger, const char*, int, rt::Error>);
static_assert(Fieldable<const char*, int>);
static_assert(!Fieldable<const char*, int, rt::Error>);

// The fixture's time, 250 ns past midnight, padded to nine digits.
constexpr std::string_view kTime = R"("time":"2026-01-01T00:00:00.000000250Z")";

TEST_F(NodeLoggerTest, LineHasFieldsInFixedOrder) {
  auto l = logger_->With("mode", "validator", "network", "testnet");
  const int line = __LINE__ + 1;
  l->Info("hello", "attempt", 2, "ok", true);
  // Compares the entire line, so a change in member order or an extra member fails here: With
  // fields, caller, pairs, time, message.
  EXPECT_THAT(file_->Lines(), ElementsAre(R"({"level":"info","mode":"validator","network":"testnet","caller":")" +
                                          Caller(line) + R"(","attempt":2,"ok":true,)" + std::string(kTime) +
                                          R"(,"message":"hello"})"));
}

TEST_F(NodeLoggerTest, PairsAreEncodedByKind) {
  struct Case {
    std::string name;
    std::function<void(Logger&)> call;
    std::string pairs;  // the text between the caller and the time
  };
  // Among the edge cases, the largest uint64 must stay unsigned and unquoted, and an empty error
  // keeps its own key while a set one moves to "error". Invalid UTF-8 becomes an escaped
  // replacement character, yet the valid é after it passes through as its two bytes.
  const std::vector<Case> cases = {
      {"odd count completed", [](Logger& l) { l.Info("x", "a"); }, R"("a":"MISSING_VALUE")"},
      {"error under error", [](Logger& l) { l.Error("x", "reason", rt::Wrap("dial", ErrBoom)); },
       R"("error":"dial: boom")"},
      {"success error is null under its key", [](Logger& l) { l.Info("x", "reason", rt::Error{}); },
       R"("reason":null)"},
      {"numbers", [](Logger& l) { l.Info("x", "i", -3, "u", uint64_t{18446744073709551615ULL}, "f", 1.5); },
       R"("i":-3,"u":18446744073709551615,"f":1.5)"},
      {"bytes as hex", [](Logger& l) { l.Info("x", "seed", std::array<uint8_t, 3>{0x00, 0xab, 0x10}); },
       R"("seed":"0x00ab10")"},
      {"non-string key written straight to the writer",
       [](Logger& l) {
         // Builds the values by hand, because the typed calls refuse a key that is not text. The
         // number 7 then has to come out as the quoted key "7".
         const Value pairs[] = {Value(7), Value("seven")};
         l.Write(LogLevel::kInfo, "x", KV(pairs, 2));
       },
       R"("7":"seven")"},
      {"escapes but no HTML escaping", [](Logger& l) { l.Info("x", "s", "a\"b\\c\n<&>\x01"); },
       R"("s":"a\"b\\c\n<&>\u0001")"},
      {"invalid UTF-8 replaced", [](Logger& l) { l.Info("x", "s", std::string("ok\xffé")); },
       "\"s\":\"ok\\ufffd\xc3\xa9\""},
      {"duration", [](Logger& l) { l.Info("x", "took", 1500ms); }, R"("took":"1.5s")"},
      {"raw json", [](Logger& l) { l.Info("x", "obj", RawJson{R"({"a":[1,2]})"}); }, R"("obj":{"a":[1,2]})"},
      {"bytes list",
       [](Logger& l) { l.Info("x", "ids", std::vector<std::array<uint8_t, 2>>{{0x01, 0xab}, {0xff, 0x00}}); },
       R"("ids":["0x01ab","0xff00"])"},
  };
  for (const auto& c : cases) {
    // Leaves just this case's line to be counted and cut apart.
    file_->Clear();
    c.call(*logger_);
    auto lines = file_->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const auto& l = lines[0];
    // Finds the quote and comma that close the caller string and steps over both, so the slice
    // starts at the first pair's opening quote. It ends before the comma that leads "time".
    const size_t start = l.find("\",", l.find("\"caller\":")) + 2;
    const size_t end = l.find(",\"time\":");
    EXPECT_EQ(l.substr(start, end - start), c.pairs) << c.name;
  }
}

TEST_F(NodeLoggerTest, KeyMarshalersApplyToExactKeysInOrder) {
  // Order matters here: hex reads an int64 and returns text, and suffix reads text. Run the other
  // way round, std::get would throw on the integer.
  auto hex = [](const Value& v) { return Value(fmt::format("0x{:x}", std::get<int64_t>(v.Get()))); };
  auto suffix = [](const Value& v) { return Value(std::get<std::string>(v.Get()) + "!"); };
  auto l = logger_->WithKeyMarshaler("txID", hex)->WithKeyMarshaler("txID", suffix);
  l->Info("x", "txID", 255, "txId", 255);
  auto lines = file_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // 255 becomes "0xff" and then "0xff!", while "txId" differs in one letter's case and stays a
  // plain number.
  EXPECT_THAT(lines[0], HasSubstr(R"("txID":"0xff!","txId":255,)"));
  // Marshalers also shape the fields of With.
  l->With("txID", 16)->Info("y");
  // 16 passes through both marshalers when With encodes it, before any line is written.
  EXPECT_THAT(file_->Lines().back(), HasSubstr(R"({"level":"info","txID":"0x10!","caller")"));
}

TEST_F(NodeLoggerTest, WithWritesErrorsUnderTheirOwnKey) {
  logger_->With("cause", rt::Error(ErrBoom), "n", 1)->With("m", 2)->Warn("x");
  // The error stays under "cause" because WithFields does not rename errors as Line does. Fields
  // from the second With follow those of the first.
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"({"level":"warn","cause":"boom","n":1,"m":2,"caller")"));
}

TEST_F(NodeLoggerTest, InfofFormatsWithoutPairs) {
  const int line = __LINE__ + 1;
  logger_->Infof("{} of {}", 3, "five");
  EXPECT_THAT(file_->Lines(), ElementsAre(R"({"level":"info","caller":")" + Caller(line) + "\"," +
                                          std::string(kTime) + R"(,"message":"3 of five"})"));
}

TEST_F(NodeLoggerTest, UnknownLevelIsWrittenAtInfoAfterAWarningLine) {
  // 9 is no known level, so the line is preceded by a complaint, itself written at error.
  logger_->Log(static_cast<LogLevel>(9), "odd level");
  auto lines = file_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"level":"error","caller")"));
  // This is the rejected number as an ordinary pair, separate from the "level" that opens the
  // line.
  EXPECT_THAT(lines[0], HasSubstr(R"("level":9,)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"Invalid loglevel, defaulting to Info"})"));
  EXPECT_THAT(lines[1], HasSubstr(R"({"level":"info")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("message":"odd level")"));
}

TEST_F(NodeLoggerTest, LogAtFatalDoesNotExit) {
  logger_->Log(LogLevel::kFatal, "bad");
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"({"level":"fatal")"));
  // Only the fatal calls reach the exit function; the fatal level alone does not.
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(NodeLoggerTest, FatalWritesThenExitsWithOne) {
  auto l = Make(LogLevel::kFatal);
  auto out = std::make_shared<MemoryWriter>();
  l->SetFileOutput(out, LogLevel::kFatal);
  l->Fatal("stopping", "error", rt::Error(ErrBoom));
  l->Fatalf("stopped {}", 2);
  ASSERT_EQ(out->Lines().size(), 2u);
  EXPECT_THAT(out->Lines()[0], HasSubstr(R"("error":"boom")"));
  EXPECT_THAT(out->Lines()[1], HasSubstr(R"("message":"stopped 2")"));
  // Both calls exit with 1, and the second one runs because the recorded exit returns.
  EXPECT_THAT(exits_, ElementsAre(1, 1));
}

TEST(NodeLoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No exit function is given, so the real default runs. The output must go to stderr, since that
  // is the stream the pattern is matched against.
  EXPECT_EXIT(
      {
        auto l = NewNodeLogger(LogLevel::kFatal);
        l->SetConsoleOutput(NewPlainWriter(stderr), LogLevel::kError);
        l->Fatal("cannot go on", "error", rt::Error(ErrBoom));
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal".*"message":"cannot go on")");
}

TEST(NoLoggerTest, FatalReturns) {
  auto l = NewNoLogger();
  l->Fatal("ignored");
  l->Fatalf("ignored {}", 1);
  EXPECT_FALSE(l->IsLevelEnabled(LogLevel::kError));
}

TEST_F(NodeLoggerTest, EachOutputHasItsOwnLevel) {
  auto l = Make(LogLevel::kFatal);
  auto console = std::make_shared<MemoryWriter>();
  auto file = std::make_shared<MemoryWriter>();
  l->SetConsoleOutput(console, LogLevel::kError);
  l->SetFileOutput(file, LogLevel::kDebug);
  // The minimum is the lower of the two output levels, debug, and not the fatal passed to Make.
  EXPECT_TRUE(l->IsLevelEnabled(LogLevel::kDebug));
  EXPECT_FALSE(l->IsLevelEnabled(LogLevel::kTrace));
  l->Debug("d");
  l->Error("e");
  // The console takes just the error line, while the file takes both.
  EXPECT_EQ(console->Lines().size(), 1u);
  EXPECT_EQ(file->Lines().size(), 2u);

  // Outputs at FATAL only: ERROR is still "enabled" (the minimum is never above error), yet no
  // output takes the line.
  l->SetConsoleLevel(LogLevel::kFatal);
  l->SetFileLevel(LogLevel::kFatal);
  // Both writers still hold the lines from the first half, which would spoil the checks for
  // emptiness.
  console->Clear();
  file->Clear();
  EXPECT_TRUE(l->IsLevelEnabled(LogLevel::kError));
  EXPECT_FALSE(l->IsLevelEnabled(LogLevel::kWarn));
  l->Error("e");
  EXPECT_THAT(console->Lines(), IsEmpty());
  EXPECT_THAT(file->Lines(), IsEmpty());
}

TEST_F(NodeLoggerTest, LoggersDerivedEarlierKeepTheirOutputs) {
  auto parent = Make(LogLevel::kFatal);
  auto console = std::make_shared<MemoryWriter>();
  parent->SetConsoleOutput(console, LogLevel::kInfo);
  // Derived while only the console is set, so it keeps a Core without the file even after the
  // parent gains one.
  auto early = parent->With("component", "early");
  auto file = std::make_shared<MemoryWriter>();
  parent->SetFileOutput(file, LogLevel::kInfo);
  auto late = parent->With("component", "late");
  early->Info("a");
  late->Info("b");
  EXPECT_EQ(file->Lines().size(), 1u);
  EXPECT_THAT(file->Lines().at(0), HasSubstr("late"));
  // Both loggers still share the same console writer, so it sees both lines.
  EXPECT_EQ(console->Lines().size(), 2u);
}

TEST_F(NodeLoggerTest, BelowMinimumNothingIsEvaluated) {
  auto l = Make(LogLevel::kFatal);
  auto out = std::make_shared<MemoryWriter>();
  l->SetFileOutput(out, LogLevel::kWarn);
  int calls = 0;
  // Derived after SetFileOutput; a copy made earlier would have no output.
  auto counting = l->WithKeyMarshaler("k", [&calls](const Value& v) {
    ++calls;
    return v;
  });
  counting->Info("skipped", "k", 1);
  counting->Warn("kept", "k", 1);
  // The info line is below warn and returns before marshaling, so only the warn line counts.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out->Lines().size(), 1u);
}

TEST_F(NodeLoggerTest, ContextFieldsComeBeforeTheCallsPairs) {
  // The marshaler sees the context's raw bytes, whose text is "0xbeef", giving "id:0xbeef" through
  // either adapter.
  auto marshaled = logger_->WithKeyMarshaler("txId", [](const Value& v) { return Value("id:" + v.Text()); });
  rt::Context ctx = AddFields(rt::Context::Background(), "txId", std::array<uint8_t, 2>{0xbe, 0xef});

  // The node logger's own adapter: context fields join the pairs, after the caller.
  marshaled->ToCtxLogger()->Info(ctx, "m", "attempt", 2);
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"(","txId":"id:0xbeef","attempt":2,"time")"));

  // The generic adapter: context fields become With fields of a derived logger.
  file_->Clear();
  NewLoggerToCtxLogger(marshaled)->Info(ctx, "m", "attempt", 2);
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"({"level":"info","txId":"id:0xbeef","caller")"));
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"(","attempt":2,"time")"));
}

TEST_F(NodeLoggerTest, CtxInfofAddsOnlyContextFields) {
  rt::Context ctx = AddFields(rt::Context::Background(), "component", "store");
  logger_->ToCtxLogger()->With("x", 1)->Infof(ctx, "{} done", "sync");
  // A field added by With on the context logger lands before the caller, whereas the context's own
  // field is checked after it.
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"({"level":"info","x":1,"caller")"));
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"(","component":"store","time")"));
  EXPECT_THAT(file_->Lines().at(0), HasSubstr(R"("message":"sync done")"));
}

TEST_F(NodeLoggerTest, CallerSkipGrowsWithAdapters) {
  // The cast is valid because NewNodeLogger creates a NodeLogger; the skip count is not part of
  // the Logger interface used here.
  auto node = std::static_pointer_cast<NodeLogger>(logger_);
  EXPECT_EQ(node->CallerSkip(), 0);
  EXPECT_EQ(node->WithCallerSkip(3)->CallerSkip(), 3);
  // The call site is what the line names, through every adapter.
  const int line = __LINE__ + 1;
  NewLoggerToCtxLogger(logger_)->Warn(rt::Context::Background(), "w");
  EXPECT_THAT(file_->Lines().at(0), HasSubstr("\"caller\":\"" + Caller(line) + "\""));
}

TEST_F(NodeLoggerTest, CloseLogErrorWritesTheFailure) {
  CloseLogError(*logger_, [] { return rt::Error(ErrBoom); });
  CloseLogError(*logger_, [] { return rt::Error{}; });
  // The second close succeeds and must write nothing, so one line is expected from two calls.
  ASSERT_EQ(file_->Lines().size(), 1u);
  EXPECT_THAT(file_->Lines()[0], HasSubstr(R"("error":"boom",)"));
  EXPECT_THAT(file_->Lines()[0], HasSubstr(R"("message":"failed to close resource")"));
}

TEST_F(NodeLoggerTest, TimeCarriesNanosecondsAndTheLocalOffset) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings give the offset west of UTC, so the signs look reversed: "XYZ-02:00" is two
  // hours ahead and prints +02:00. The clock is never reset between cases, so the expected seconds
  // run 1, 2, 3, and the last zone falls back into the previous day.
  const std::vector<Case> cases = {
      {"UTC", R"("time":"2026-01-01T00:00:01.000000250Z")"},
      {"XYZ-02:00", R"("time":"2026-01-01T02:00:02.000000250+02:00")"},
      {"XYZ+05:30", R"("time":"2025-12-31T18:30:03.000000250-05:30")"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    clock_->Advance(1s);  // a new second, so the zone is read again
    file_->Clear();
    logger_->Info("t");
    EXPECT_THAT(file_->Lines().at(0), HasSubstr(c.want)) << c.tz;
  }
  // The zone outlives the fixture, so tests outside it would otherwise run under the last case's
  // offset.
  SetZone("UTC");
}

TEST(ParseLogLevelTest, NamesAreUpperCaseOnly) {
  EXPECT_EQ(*ParseLogLevel("WARN"), LogLevel::kWarn);
  EXPECT_EQ(static_cast<int>(*ParseLogLevel("WARN")), 3);
  EXPECT_EQ(*ParseLogLevel("TRACE"), LogLevel::kTrace);
  EXPECT_EQ(*ParseLogLevel("FATAL"), LogLevel::kFatal);
  auto bad = ParseLogLevel("info");
  ASSERT_FALSE(bad);
  // The text names the rejected input, but the sentinel must still be found inside the error, so
  // callers can test for it without parsing the message.
  EXPECT_TRUE(rt::Is(bad.error(), ErrInvalidLogLevel));
  EXPECT_EQ(bad.error().Message(), "info: invalid log level");
}

TEST_F(NodeLoggerTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Each thread builds lines in its own buffer, and the MemoryWriter's lock covers the shared
      // list.
      for (int i = 0; i < 200; ++i) logger_->Info("line", "t", t, "i", i);
    });
  }
  // All threads must finish before the lines are read, or the count could fall short of 4 × 200 =
  // 800.
  for (auto& th : threads) th.join();
  auto lines = file_->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // A line mixed with another thread's text would most likely break its start or its end.
    EXPECT_TRUE(l.starts_with(R"({"level":"info")") && l.ends_with(R"("message":"line"})")) << l;
  }
}

}  // namespace
}  // namespace tw::logging
