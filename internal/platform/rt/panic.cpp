#include "internal/platform/rt/panic.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#ifdef TW_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <boost/stacktrace.hpp>
#endif

namespace tw::rt {

#ifdef TW_HAVE_LIBBACKTRACE
namespace {

// One symbolizer for the whole process. Every group writes a stack when a worker fails, from a
// task of its own; a symbolizer per thread would read the program's debug sections again in
// each new task (a second or more for a large program under a sanitizer).
// The first use reads the tables (a few hundred milliseconds); that happens once, here, while
// other first users wait, rather than in each of them at once.
backtrace_state* Symbolizer() {
  static backtrace_state* state = [] {
    auto ignore = [](void*, const char*, int) {};
    backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, ignore, nullptr);
    const auto pc = reinterpret_cast<uintptr_t>(&Symbolizer);
    backtrace_pcinfo(
        s, pc, [](void*, uintptr_t, const char*, int, const char*) { return 0; }, ignore, nullptr);
    backtrace_syminfo(
        s, pc, [](void*, uintptr_t, const char*, uintptr_t, uintptr_t) {}, ignore, nullptr);
    return s;
  }();
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct StackText {
  std::string text;
  int frame = 0;
};

void AddFrame(StackText& out, uintptr_t pc, const char* function, const char* file, int line) {
  if (pc == UINTPTR_MAX) return;  // the unwinder's end marker
  std::string name = function ? Demangle(function) : std::string();
  if (name.empty()) {
    // No debug information for this frame: the symbol table may still name it.
    backtrace_syminfo(
        Symbolizer(), pc,
        [](void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
          if (symbol) *static_cast<std::string*>(data) = Demangle(symbol);
        },
        [](void*, const char*, int) {}, &name);
  }
  if (name.empty()) name = fmt::format("0x{:x}", pc);
  if (file) {
    out.text += fmt::format("{:2}# {} at {}:{}\n", out.frame++, name, file, line);
  } else {
    out.text += fmt::format("{:2}# {}\n", out.frame++, name);
  }
}

}  // namespace

std::string CurrentStack() {
  // libbacktrace reads its tables lazily, with synchronisation the thread sanitizer cannot see
  // (it is not built with it); one stack at a time keeps every read ordered, at no cost that
  // matters: stacks are written on failures only.
  static std::mutex mu;
  std::lock_guard lock(mu);
  StackText out;
  backtrace_full(
      Symbolizer(), /*skip=*/1,
      [](void* data, uintptr_t pc, const char* file, int line, const char* function) -> int {
        AddFrame(*static_cast<StackText*>(data), pc, function, file, line);
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  return out.text;
}
#else
std::string CurrentStack() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }
#endif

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
