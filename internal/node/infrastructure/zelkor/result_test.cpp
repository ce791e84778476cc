/*
 * Checks the result helpers, the JSON form of 256-bit numbers and the child-process handle. The
 * first two groups compare exact bytes, sizes and error texts, so a change of encoding or wording
 * fails here. The process tests write small shell scripts into a folder of their own, run them
 * through NewProcess and use the captured log to tell whether a shutdown had to resort to SIGKILL.
 */
#include "internal/node/infrastructure/zelkor/result.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/node/infrastructure/zelkor/process.hpp"
#include "internal/node/infrastructure/zelkor/u256hex.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "test/support/support.hpp"

namespace tw::zelkor {
namespace {

using namespace std::chrono_literals;
namespace cd = zelkorcalldata;

// The kind and the value are independent, so a test can pair well-formed data with a kind the
// accessor refuses. Encode's result is dereferenced unchecked, so the value must be encodable.
VMResult WithReturn(uint8_t kind, cd::Value v) {
  VMResult r;
  r.Kind = kind;
  r.ReturnData = *cd::Encode(v);
  return r;
}

TEST(VMResultTest, TimeoutResult) {
  VMResult r;
  // Filled beforehand to show that the time-out replaces the kind and return data but leaves
  // captured output in place.
  r.Stdout = "kept";
  SetToTimeout(r);
  EXPECT_EQ(eth::HexEncode(r.ReturnData), "0e04646174613c74696d656f7574");
  EXPECT_EQ(r.Kind, 2);
  EXPECT_FALSE(IsSuccessful(r));
  EXPECT_EQ(r.Stdout, "kept");
  EXPECT_EQ(*GetReturnDataMessage(r), "timeout");
}

TEST(VMResultTest, ReturnDataAccessors) {
  // Kind 1 is accepted by both accessors, so one value exercises the two.
  auto boom = WithReturn(1, cd::Map{{"data", cd::Value("boom")}});
  EXPECT_EQ(eth::HexEncode(*GetReturnContractResult(boom)), "24626f6f6d");
  EXPECT_EQ(*GetReturnDataMessage(boom), "boom");
  struct Case {
    std::string name;
    rt::Error err;
    std::string message;
  };
  // The cases follow the order of the checks: first the kind, then the data itself. The first two
  // carry a proper map, so only the kind can be the reason for their failure.
  std::vector<Case> cases = {
      {"contract result of code 3", GetReturnContractResult(WithReturn(3, cd::Map{{"data", cd::Value(1)}})).error(),
       "not a successful VM result: unreachable"},
      {"message of code 0", GetReturnDataMessage(WithReturn(0, cd::Map{{"data", cd::Value("x")}})).error(),
       "not a VM error result: unreachable"},
      {"message that is an integer", GetReturnDataMessage(WithReturn(2, cd::Map{{"data", cd::Value(5)}})).error(),
       "data is not a string: invalid calldata format"},
      {"not a map", GetReturnContractResult(WithReturn(0, cd::Value(5))).error(), "not a map: invalid calldata format"},
      {"no data", GetReturnContractResult(WithReturn(0, cd::Map{{"x", cd::Value(1)}})).error(),
       "no data map[x:1]: invalid calldata format"},
      {"undecodable", GetReturnDataMessage([] { VMResult r; r.Kind = 1; r.ReturnData = {0x07}; return r; }()).error(),
       "unknown type 7: invalid calldata format"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.message) << c.name;
}

// Sizes are in 32-byte words. One message with three data bytes takes the array offset, array
// length, tuple offset, six field words, data length and one padded data word: 11 words, 352
// bytes. Empty data drops the padded word, giving 320; no messages leave offset and length, 64.
TEST(VMResultTest, MessagesArraySizes) {
  consensusdata::IMessagesSubmittedMessage m;
  m.Data = {1, 2, 3};
  EXPECT_EQ(EncodeMessagesArray({m})->size(), 352u);
  m.Data.clear();
  EXPECT_EQ(EncodeMessagesArray({m})->size(), 320u);
  EXPECT_EQ(EncodeMessagesArray({})->size(), 64u);
}

TEST(U256HexTest, JsonForms) {
  U256Hex v;
  v.words[0] = 255;
  EXPECT_EQ(v.MarshalJSON(), "\"0xff\"");
  EXPECT_EQ(U256Hex{}.MarshalJSON(), "\"0x0\"");
  U256Hex big;
  // words[3] is the most significant 64-bit word, so this is 2^192: a 1 followed by 192 / 4 = 48
  // hex zeros.
  big.words[3] = 1;
  EXPECT_EQ(big.MarshalJSON(), "\"0x1" + std::string(48, '0') + "\"");
  U256Hex parsed;
  ASSERT_FALSE(parsed.UnmarshalJSON("\"0X1F\""));
  EXPECT_EQ(parsed.words[0], 31u);
  // In order: a leading zero, no digits, no prefix, no quotes, null, 65 digits (260 bits, over the
  // 256 that fit) and a non-hex digit.
  for (std::string bad : std::vector<std::string>{"\"0x01\"", "\"0x\"", "\"1f\"", "0x1f", "null", "\"0x" + std::string(65, 'f') + "\"", "\"0xg\""}) {
    // A failed parse must leave the earlier value, 31, untouched.
    U256Hex keep = parsed;
    EXPECT_TRUE(keep.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(keep, parsed) << bad;
  }
  EXPECT_TRUE(rt::Is(parsed.UnmarshalJSON("null"), ErrInval));
}

// Stdin stays -1 and Stderr 2, so a script reads end-of-file at once and its errors reach the
// test's own stderr. Env stays empty.
Command Cmd(std::string path, int out = -1) {
  Command c;
  c.Path = std::move(path);
  c.Stdout = out;
  return c;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& body) {
    auto path = dir_ / ("s" + std::to_string(n_++) + ".sh");
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  void SetUp() override {
    // The pid and test name keep tests running in parallel processes out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-process-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  testsupport::CaptureLogger log_;
  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(ProcessTest, ExitIsRecordedOnce) {
  auto p = NewProcess(rt::Context::Background(), log_.CtxLogger(), Cmd(Script("read x; exit 3")));
  ASSERT_TRUE(p) << p.error().Message();
  // Reading /dev/null ends at once; before the exit the code is not there.
  ASSERT_FALSE((*p)->Done().Recv(rt::Context::Background()));
  EXPECT_EQ((*p)->Pid(), -1);
  EXPECT_TRUE((*p)->IsDone());
  EXPECT_EQ((*p)->GetExitCode()->ExitCode(), 3);
  EXPECT_EQ(log_.Count("started process"), 1u);
  // A second child that is still running covers the state before the exit, which the first one may
  // already have left.
  auto running = NewProcess(rt::Context::Background(), log_.CtxLogger(), Cmd(Script("sleep 30")));
  ASSERT_TRUE(running);
  EXPECT_TRUE(rt::Is((*running)->GetExitCode().error(), ErrProcessNotFinished));
  EXPECT_GT((*running)->Pid(), 0);
  (*running)->GracefulShutdown(rt::Context::Background(), 5s);
  EXPECT_TRUE((*running)->IsDone());
}

TEST_F(ProcessTest, StartFailureIsReturned) {
  // The program does not exist, so the spawn fails and the caller gets an error instead of a
  // handle.
  auto p = NewProcess(rt::Context::Background(), log_.CtxLogger(), Cmd((dir_ / "missing").string()));
  EXPECT_FALSE(p);
}

TEST_F(ProcessTest, GracefulShutdown) {
  struct Case {
    std::string name;
    std::string body;
    bool killed;
  };
  // The node blocks SIGINT in every thread; the child must still see it by default.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // In the first case exec lets sleep take over the shell's pid, so SIGINT hits it directly with
  // the default action. In the second the shell ignores SIGINT and loops, leaving SIGKILL as the
  // way to end it.
  std::vector<Case> cases = {
      {"exits on SIGINT", "echo up; exec sleep 30", false},
      {"ignores SIGINT", "trap '' INT; echo up; while true; do sleep 1; done", true},
  };
  for (const auto& c : cases) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy made for its standard
    // output does not carry the flag.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto p = NewProcess(rt::Context::Background(), log_.CtxLogger(), Cmd(Script(c.body), fds[1]));
    ::close(fds[1]);
    ASSERT_TRUE(p) << c.name;
    // Holds "up" and the newline. The parent's write end is already closed, so a child that dies
    // early gives end-of-file here instead of a hang.
    char buf[3];
    ASSERT_EQ(::read(fds[0], buf, 3), 3) << c.name;  // the child is up (and its trap set)
    ::close(fds[0]);
    // Cleared so the counts cover this shutdown alone. The wait is 300ms where a kill is expected
    // and 20s where SIGINT should do, so a slow machine does not cause a kill.
    log_.Clear();
    (*p)->GracefulShutdown(rt::Context::Background(), c.killed ? 300ms : 20s);
    EXPECT_TRUE((*p)->IsDone()) << c.name;
    EXPECT_EQ(log_.Count("interrupt had no effect, sending KILL"), c.killed ? 1u : 0u) << c.name;
    auto state = (*p)->GetExitCode();
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->Signal(), c.killed ? SIGKILL : SIGINT) << c.name;
    // Once exited, nothing more is sent.
    log_.Clear();
    (*p)->GracefulShutdown(rt::Context::Background(), 0s);
    EXPECT_EQ(log_.Count("interrupt had no effect, sending KILL"), 0u);
  }
  // The mask belongs to the test thread, so later tests would otherwise run with SIGINT blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace tw::zelkor
