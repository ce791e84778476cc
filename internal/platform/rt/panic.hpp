#pragma once

// Panics are programming errors. They are exceptions, caught at worker and command
// boundaries and reported with their text and a stack.

#include <stdexcept>
#include <string>

namespace tw::rt {

// An exception raised by Panic; it records the stack where it was raised.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& what);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] void Panic(const std::string& message);

// The calling task's stack as text, one frame a line.
std::string CurrentStack();

struct PanicInfo {
  std::string value;  // the exception's text
  std::string stack;  // where a PanicError was raised, else where it was caught
};

// Describes the exception being handled; call only inside a catch block.
PanicInfo DescribeCurrentException();

}  // namespace tw::rt
