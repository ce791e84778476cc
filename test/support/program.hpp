#pragma once

// Runs a built program as a child process, as an operator would: argv, a clean environment
// and a working folder in; standard output, standard error and the exit status out.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/rt/error.hpp"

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

// Runs a command line through /bin/sh: its exit status (-1 when it did not exit normally) and
// its standard output.
std::pair<int, std::string> Shell(const std::string& command);

// Starts args[0] (searched in PATH) with the caller's environment, standard input from
// /dev/null and standard output to outPath, with a clean signal mask and default signal
// dispositions; the caller waits for it.
// The whole text of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

rt::Result<pid_t> SpawnLogged(const std::vector<std::string>& args, const std::string& outPath);

// The console text without its colour sequences.
std::string PlainText(const std::string& s);

}  // namespace tw::testsupport
