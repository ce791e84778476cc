/*
 * Starts child processes for tests and collects what they print. RunProgram forks, gives the child
 * a built environment and reads both output pipes until they close, then reaps it. SpawnLogged
 * only starts a process and leaves the waiting to the caller, while Shell goes through popen. The
 * remaining helpers read a file and strip colour codes from text.
 */
#include "test/support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tw::testsupport {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// args must hold at least the program name. Standard error is not redirected, so the child shares
// the caller's.
rt::Result<pid_t> SpawnLogged(const std::vector<std::string>& args, const std::string& outPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default dispositions set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rt::Errorf("spawn {}: {}", args[0], std::strerror(rc));
  return pid;
}

ProgramOutcome RunProgram(const ProgramRun& run) {
  int outPipe[2], errPipe[2];
  // Close-on-exec leaves the program with just its copies on 1 and 2, so the pipes reach their end
  // once it and any process that inherited those have closed them.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {};
  }
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "TZ=UTC"};
  // The caller's TMPDIR is passed on only if the run does not set its own, so the variable never
  // appears twice.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && run.env.count("TMPDIR") == 0) {
    envs.push_back(std::string("TMPDIR=") + tmp);
  }
  for (const auto& [k, v] : run.env) envs.push_back(k + "=" + v);
  // Both pointer arrays are built before the fork, so the child has only system calls to make
  // before execve.
  std::vector<char*> argv = {const_cast<char*>(run.binary.c_str())};
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envs must be complete here, because adding to it could move the strings these pointers refer
  // to.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The folder changes before execve, so a relative binary path is resolved from cwd. A failed
    // chdir ends with 127, the same status as a failed execve.
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(127);
    if (run.umask) ::umask(*run.umask);
    ::execve(run.binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProgramOutcome o;
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // the other once that is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so an output that has ended stays in the array without
      // being read again.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes whatever is still open when poll failed and ended the loop early.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // After a failed fork the pipes have no writer, so the loop ends at once and the outcome keeps
  // its status of -1.
  if (pid < 0) return o;
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Drops everything from ESC and "[" through the next "m": "\x1b[31mred\x1b[0m" becomes "red". A
// sequence with no closing "m" drops the rest of the text.
std::string PlainText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Standard error is not captured, so a command that needs it must redirect it with 2>&1.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace tw::testsupport
