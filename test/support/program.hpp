#pragma once

// Runs a built program as a child process, as an operator would: argv, a clean environment
// and a working folder in; standard output, standard error and the exit status out.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::testsupport {

struct ProgramRun {
  std::string binary;
  std::vector<std::string> args;
  // Added to a clean environment of PATH, TZ=UTC and the caller's TMPDIR (when set).
  std::map<std::string, std::string> env;
  std::string cwd;               // empty: the caller's
  std::optional<mode_t> umask;   // the child's file-creation mask, when given
};

struct ProgramOutcome {
  std::string out, err;
  int status = -1;  // the exit status; -1 when the child did not exit normally
};

ProgramOutcome RunProgram(const ProgramRun& run);

// The console text without its colour sequences.
std::string PlainText(const std::string& s);

}  // namespace tw::testsupport
