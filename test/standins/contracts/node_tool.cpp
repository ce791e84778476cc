/*
 * Runs a node script as a child process and returns its standard output as a string. The child's
 * output goes to two files in a temporary folder, which are read only after the child has ended. A
 * failed spawn and an unsuccessful exit both become errors that name the script.
 */
#include "test/standins/contracts/node_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/fixtures/tempdir.hpp"

extern char** environ;

namespace tw::testing::internal {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// With files instead of pipes, the child can print any amount while this function just waits;
// nobody has to drain its output meanwhile.
rt::Result<std::string> RunStandinTool(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  const fs::path out = dir.Path() / "stdout";
  const fs::path err = dir.Path() / "stderr";
  std::vector<std::string> all = {TW_NODE_BINARY, (fs::path(TW_STANDINS_DIR) / "tools" / script).string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into the strings of all, so all must not change or go away before the
  // spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, TW_NODE_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return rt::Errorf("{}: spawn node: {}", script, std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait; it is repeated so that the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failure too. The message carries both outputs, since a
  // script may explain itself on either.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return rt::Errorf("{} failed (status {}): {}{}", script, status, ReadFile(out), ReadFile(err));
  }
  return ReadFile(out);
}

}  // namespace tw::testing::internal
