#include "internal/platform/rt/panic.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::rt {
namespace {

// Not inlined, so that it is a frame of its own in the stack it takes.
[[gnu::noinline]] std::string StackOfAProbe() {
  std::string stack = CurrentStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stack;
}

TEST(CurrentStack, NamesTheCallersFrameFromManyTasksAtOnce) {
  // Tasks of their own, as a group's workers are: they share the one symbolizer.
  std::vector<std::string> stacks(16);
  std::vector<std::thread> tasks;
  for (auto& s : stacks) tasks.emplace_back([&s] { s = StackOfAProbe(); });
  for (auto& t : tasks) t.join();
  stacks.push_back(StackOfAProbe());
  for (const auto& s : stacks) {
    EXPECT_NE(s.find("StackOfAProbe"), std::string::npos) << s;
    EXPECT_EQ(s.rfind(" 0# ", 0), 0u) << s;  // one frame a line, numbered from 0
  }
}

TEST(CurrentStack, APanicKeepsWhereItWasRaised) {
  try {
    Panic("broken invariant");
  } catch (...) {
    auto info = DescribeCurrentException();
    EXPECT_EQ(info.value, "broken invariant");
    EXPECT_NE(info.stack.find("Panic"), std::string::npos) << info.stack;
  }
}

}  // namespace
}  // namespace tw::rt
