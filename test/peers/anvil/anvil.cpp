#include "test/peers/anvil/anvil.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "test/jsonrpc/jsonrpc_client.hpp"
#include "test/support/ports.hpp"

extern char** environ;

namespace tw::testing {
namespace {


// anvil keeps the states it no longer holds in memory under $HOME/.foundry/anvil/tmp, about
// 200 KB a block, and leaves them there when it ends: a test run left tens of gigabytes behind.
// Each anvil gets a home of its own, removed when it stops.
rt::Result<std::string> MakeHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-anvil-home.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return rt::Errorf("make anvil home {}: {}", pattern, std::strerror(errno));
  return pattern;
}

// The environment with HOME replaced.
std::vector<std::string> EnvironmentWithHome(const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home);
  return env;
}

// True once the child has exited (and reaps it).
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool Anvil::Available() { return ::access(TW_ANVIL_BINARY, X_OK) == 0; }

rt::Result<std::unique_ptr<Anvil>> Anvil::Start(const AnvilSettings& settings) {
  if (!Available()) return rt::Errorf("anvil not installed at {} (run scripts/bootstrap)", TW_ANVIL_BINARY);
  rt::Error last;
  // The port may be taken between probing and anvil binding it; try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = settings.port ? rt::Result<uint16_t>(settings.port) : testsupport::TryReservePort();
    if (!port) return port.error();
    std::vector<std::string> args = {TW_ANVIL_BINARY, "--host", "127.0.0.1", "--port", std::to_string(*port),
                                     "--chain-id", std::to_string(settings.chainId), "--silent"};
    args.insert(args.end(), settings.extraArgs.begin(), settings.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so Stop reaches anything it starts
    auto home = MakeHome();
    if (!home) return home.error();
    std::vector<std::string> env = EnvironmentWithHome(*home);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, TW_ANVIL_BINARY, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove_all(*home, ec);
      return rt::Errorf("spawn anvil: {}", std::strerror(rc));
    }

    std::unique_ptr<Anvil> anvil(new Anvil(pid, *port));
    anvil->home_ = *home;
    JsonRpcClient rpc(anvil->Url(), std::chrono::milliseconds(500));
    const auto deadline = std::chrono::steady_clock::now() + settings.startTimeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = rpc.Call("eth_chainId");
      if (r) return anvil;
      last = r.error();
      if (Exited(pid)) {
        exited = true;
        anvil->pid_ = 0;
        anvil->RemoveHome();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval while it boots
    }
    if (!exited) return rt::Wrap("anvil did not answer in time", last);
  }
  return rt::Wrap("anvil exited at start", last);
}

Anvil::~Anvil() { Stop(); }

std::string Anvil::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// Every thread of the process is in the stopped state.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace

void Anvil::Freeze() const {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGSTOP);
  // The stop reaches the threads one by one; a reply already being written may still go out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!AllThreadsStopped(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Anvil::Thaw() const {
  if (pid_ > 0) ::kill(-pid_, SIGCONT);
}

void Anvil::Stop() {
  if (pid_ <= 0) {
    RemoveHome();
    return;
  }
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited(pid_)) {
      pid_ = 0;
      RemoveHome();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  RemoveHome();
}

void Anvil::RemoveHome() {
  if (home_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
  home_.clear();
}

rt::Error MineBlocks(const std::string& url, uint64_t n, uint64_t step) {
  // A hang detector: a step took under 4 s at six thousand blocks on a machine at load 25.
  const JsonRpcClient rpc(url, std::chrono::seconds(60));
  for (uint64_t done = 0; done < n;) {
    const uint64_t count = std::min(std::max<uint64_t>(step, 1), n - done);
    auto r = rpc.Call("anvil_mine", {boost::json::string(fmt::format("0x{:x}", count))});
    if (!r) return rt::Wrap(fmt::format("mine blocks {} to {} of {}", done + 1, done + count, n), r.error());
    done += count;
  }
  return {};
}

}  // namespace tw::testing
