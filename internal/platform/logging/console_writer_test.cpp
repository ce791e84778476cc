/*
 * Checks the text the console writer makes from JSON log lines, first by calling Format directly
 * and then through a logger's console output. The direct tests compare whole lines, so a change in
 * spacing, quoting, field order or colour codes fails them. The logger tests follow a log call
 * through the level checks and the caller flag to the output.
 */
#include "internal/platform/logging/console_writer.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/logging/node_logger.hpp"

namespace tw::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Time and message stand last here although they are printed near the front, so the expected lines
// also prove the reordering. The comma inside "x,y" must not split the nested value.
constexpr std::string_view kLine =
    R"({"level":"warn","mode":"full","caller":"/src/a.cpp:12","error":"dial: boom","count":3,)"
    R"("note":"two words","obj":{"a":[1,"x,y"]},"stack":[{"func":"f"}],)"
    R"("time":"2026-01-01T10:00:00.123456789+01:00","message":"closing lifecycle"})";

TEST(ConsoleWriterTest, RendersTimeLevelMessageAndFields) {
  std::ostringstream os;
  auto w = NewConsoleWriter(os, {.color = false});
  // The fraction of a second is dropped and the offset kept. The strings with a space are quoted,
  // while mode=full and the nested object are not.
  EXPECT_EQ(w->Format(kLine, false, false),
            "2026-01-01T10:00:00+01:00 WRN closing lifecycle mode=full error=\"dial: boom\" count=3 "
            "note=\"two words\" obj={\"a\":[1,\"x,y\"]}\n");
  EXPECT_EQ(w->Format(kLine, true, true),
            "2026-01-01T10:00:00+01:00 WRN /src/a.cpp:12 > closing lifecycle mode=full error=\"dial: boom\" "
            "count=3 note=\"two words\" obj={\"a\":[1,\"x,y\"]} stack=[{\"func\":\"f\"}]\n");
  // Used bare, the writer shows everything.
  w->WriteLine(kLine);
  EXPECT_THAT(os.str(), HasSubstr("/src/a.cpp:12 >"));
}

TEST(ConsoleWriterTest, LevelTagsAndColours) {
  struct Case {
    std::string level;
    std::string tag;
  };
  // Debug is the one level here whose tag carries no colour codes.
  const std::vector<Case> cases = {
      {"trace", "\x1b[34mTRC\x1b[0m"}, {"debug", "DBG"},
      {"info", "\x1b[32mINF\x1b[0m"},  {"warn", "\x1b[33mWRN\x1b[0m"},
      {"error", "\x1b[31mERR\x1b[0m"}, {"fatal", "\x1b[31mFTL\x1b[0m"},
  };
  std::ostringstream os;
  auto w = NewConsoleWriter(os, {.color = true});
  for (const auto& c : cases) {
    std::string line = R"({"level":")" + c.level + R"(","time":"2026-01-01T00:00:00Z","message":"m"})";
    EXPECT_EQ(w->Format(line, false, false), "\x1b[90m2026-01-01T00:00:00Z\x1b[0m " + c.tag + " m\n") << c.level;
  }
}

TEST(ConsoleWriterTest, TextThatIsNotALinePassesAsItIs) {
  std::ostringstream os;
  auto w = NewConsoleWriter(os, {.color = false});
  EXPECT_EQ(w->Format("not json\n", false, false), "not json\n");
}

TEST(ConsoleWriterTest, LoggerConsoleHidesCallerAndStackUnlessEnabled) {
  // The expected time ends in Z, so the zone is pinned to UTC; tzset makes the process pick up the
  // change.
  setenv("TZ", "UTC", 1);
  tzset();
  auto clock = std::make_shared<rt::FakeClock>();
  auto logger = NewNodeLogger(LogLevel::kFatal, {WithTimestamp(), WithClock(clock)});
  std::ostringstream os;
  logger->SetConsoleOutput(NewConsoleWriter(os, {.color = false}), LogLevel::kInfo);
  logger->With("node", "n1")->Info("started", "port", 8080, "error", rt::New("none"));
  EXPECT_EQ(os.str(), "2026-01-01T00:00:00Z INF started node=n1 port=8080 error=none\n");

  // The filter reads the flags of the logger it was set on, at each write.
  os.str("");
  // EnableCaller is not part of the Logger interface, hence the cast.
  std::static_pointer_cast<NodeLogger>(logger)->EnableCaller();
  logger->Info("again");
  EXPECT_THAT(os.str(), HasSubstr("console_writer_test.cpp:"));
  EXPECT_THAT(os.str(), HasSubstr(" > again"));
}

TEST(ConsoleWriterTest, SetConsoleLevelWithoutConsoleWritesPlainLines) {
  auto logger = NewNodeLogger(LogLevel::kFatal, {});
  ::testing::internal::CaptureStdout();
  logger->SetConsoleLevel(LogLevel::kInfo);
  logger->Info("plain", "k", "v");
  std::string out = ::testing::internal::GetCapturedStdout();
  // The caller's path depends on the build, so only the text on either side of it is matched.
  EXPECT_THAT(out, HasSubstr(R"({"level":"info","caller":")"));
  EXPECT_THAT(out, HasSubstr(R"("k":"v","message":"plain"})"));
  EXPECT_THAT(out, Not(HasSubstr("INF")));
}

}  // namespace
}  // namespace tw::logging
