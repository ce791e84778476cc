#include "internal/platform/rt/panic.hpp"

#include <exception>

#include <boost/stacktrace.hpp>

namespace tw::rt {

std::string CurrentStack() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

PanicError::PanicError(const std::string& what) : std::runtime_error(what), stack_(CurrentStack()) {}

void Panic(const std::string& message) { throw PanicError(message); }

PanicInfo DescribeCurrentException() {
  try {
    throw;
  } catch (const PanicError& p) {
    return {p.what(), p.Stack()};
  } catch (const std::exception& e) {
    return {e.what(), CurrentStack()};
  } catch (...) {
    return {"unknown exception", CurrentStack()};
  }
}

}  // namespace tw::rt
