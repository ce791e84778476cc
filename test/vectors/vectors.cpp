/*
 * Loads JSON fixtures once per process and runs node scripts as child processes. LoadVectors
 * returns references into a mutex-guarded cache; Str and HexBytes read fields from such values and
 * throw on a missing key or wrong type. RunNodeScript sends the whole input, closes that pipe,
 * then drains the output before reaping the child.
 */
#include "test/vectors/vectors.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

namespace tw::testing {

const boost::json::value& LoadVectors(std::string_view name) {
  static std::mutex mu;
  // Map nodes stay put on insertion, so references returned earlier remain valid as more files
  // load.
  static std::map<std::string, boost::json::value, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::string path = std::string(TW_VECTORS_DIR) + "/" + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return cache.emplace(std::string(name), boost::json::parse(ss.str())).first->second;
}

std::string Str(const boost::json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

eth::Bytes HexBytes(const boost::json::value& v, std::string_view key) {
  auto b = eth::HexDecode(Str(v, key));
  if (!b) throw std::runtime_error("field " + std::string(key) + " is not hex");
  return *b;
}

std::string SourceDir() { return TW_SOURCE_DIR; }

bool NodeAvailable() {
  if (!std::filesystem::exists(SourceDir() + "/test/peers/node_modules/ethers/package.json")) return false;
  return std::system("node --version >/dev/null 2>&1") == 0;
}

NodeResult RunNodeScript(const std::string& script, const std::vector<std::string>& args, std::string_view input) {
  int inPipe[2], outPipe[2];
  // Close-on-exec drops the original pipe ends in node, while the dup2 copies on 0 and 1 survive.
  // Node thus holds no write end of its own stdin and sees end of file once the parent closes it.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    if (::chdir(SourceDir().c_str()) != 0) ::_exit(127);
    std::vector<std::string> argv = {"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // Pointers are taken only after argv is complete, since growing it could move the strings.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp("node", cargv.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(inPipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(inPipe[1]);
  NodeResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(outPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1; a failed chdir or exec gives 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tw::testing
