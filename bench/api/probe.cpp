// What one public client can take from a node: a validator node (built by the dependency
// container, as test/validatornet runs it: anvil, the stand-in contracts and Zelkor manager)
// relays to anvil through a stand-in that refuses every eth_getLogs with -32005. Another client
// (its own forwarded address, over one kept-alive connection) asks eth_blockNumber and
// tarn_syncing, 10 a second each, while the node's own chain client reads the head 5 times a
// second and the node's store makes a checkpoint every second (new files, as after a flush).
// Each scenario runs for a phase of its own, after a quiet phase:
//   quiet  nothing else;
//   flood  one client (eight forwarded addresses, 203.0.113.10-17) floods relayed eth_getLogs,
//          alone and beside a local call, which the chain refuses (flood-alone: only alone, the
//          merging relay's share; flood-mixed: only beside a local call, the handler tasks');
//   idle   one client (127.0.0.3) holds IDLE (5000) idle connections, reopening the closed ones
//          (a child process: its descriptors are its own);
//   future one client keeps 8 tarn_getContractState at block 0xffffffffffffff in flight;
//   slow   one client runs 4 looping tarn_call deploy simulations, each a constructor that
//          runs until its gas (2 s) is spent.
// The process (and so the node) has FD_LIMIT (4096) descriptors, soft and hard, as a host with
// that budget; the node logs at the shipped INFO level. Per phase it prints the other client's p99 (ms) of each method and its errors,
// the node's own reads' p99 and errors, the checkpoints made and failed, and each figure's ratio
// to the quiet one (the goal: within 2x), and the chain stand-in's requests and its p99 time on
// one (it answers one at a time); with --check it fails (1) when any of the other
// client's or the node's own calls, or a checkpoint, failed (a loaded machine moves single p99s
// too much for a pass/fail on the ratios).
//
//   tw_api_probe [--phase-seconds N] [--idle N] [--phases quiet,flood,idle,future,slow] [--check]
//                [--load-cores CPUS]   (the loading client's threads and the idle holder kept to
//                                       CPUS, e.g. 6-7, apart from the node's)
//   (phases may also name flood-alone, flood-mixed and junk: 8 connections looping on a method no
//   group lists and on a body that is not JSON, which no rate limit counts)
//
// Exits 77 (skipped) when the network's peers (anvil, node, python3) are missing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/node/di/container.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "test/fakechain/fake_server.hpp"
#include "test/fakechain/rpc_proxy.hpp"
#include "test/validatornet/network.hpp"

using namespace tw;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// --- The idle holder: a child forked before any thread, talking over a pipe. -----------------

void HoldIdle(int commands, int count) {
  std::vector<int> fds;
  sockaddr_in server{};
  bool holding = false;
  auto open = [&](int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &local.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);  // in progress
  };
  for (;;) {
    pollfd p{.fd = commands, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 500) == 1) {
      char cmd[16] = {};
      ssize_t n = ::read(commands, cmd, sizeof cmd - 1);
      if (n <= 0) break;
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      fds.clear();
      holding = std::atoi(cmd) > 0;
      if (holding) {
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(std::atoi(cmd)));
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        fds.assign(static_cast<size_t>(count), -1);
      }
    }
    if (!holding) continue;
    for (int& fd : fds) {
      char c;
      if (fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) open(fd);
    }
  }
  ::_exit(0);
}

// --- Figures. -----------------------------------------------------------------------------

struct Samples {
  std::mutex mu;
  std::vector<double> ms;
  int errors = 0;
  void Add(double v) {
    std::lock_guard lock(mu);
    ms.push_back(v);
  }
  void Fail() {
    std::lock_guard lock(mu);
    ++errors;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return ms.size();
  }
  double P99() {
    std::lock_guard lock(mu);
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(s.size())))];
  }
};

struct Figures {
  Samples blockNumber, syncing, ownReads, standin;
  std::atomic<int> checkpoints{0}, checkpointFailures{0};
};

std::string Call(const std::string& method, const std::string& params, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// One client over one kept-alive connection (redialled when the node closes it).
class Client {
 public:
  Client(std::string addr, std::string forwardedFor) : addr_(std::move(addr)), xff_(std::move(forwardedFor)) {}
  // The answer's body, or an error (transport, or an HTTP status other than 200).
  rt::Result<std::string> Post(const rt::Context& ctx, const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) {
        auto c = http::testing::ClientConn::Dial(ctx, addr_);
        if (!c) return c.error();
        conn_ = std::move(*c);
      }
      http::testing::ClientRequest req{.method = "POST", .target = "/", .headers = {}, .body = body};
      req.headers.push_back({"Content-Type", "application/json"});
      if (!xff_.empty()) req.headers.push_back({"X-Forwarded-For", xff_});
      rt::Error err = conn_->Send(ctx, req);
      rt::Result<http::testing::ClientResponse> res = err ? rt::Result<http::testing::ClientResponse>(err) : conn_->ReadResponse(ctx);
      if (!res) {
        conn_.reset();
        if (attempt == 0 && !ctx.Done()) continue;  // the node closed a kept-alive connection
        return res.error();
      }
      if (res->status != 200) return rt::Errorf("status {}", res->status);
      return res->body;
    }
    return rt::New("unreachable");
  }

 private:
  std::string addr_;
  std::string xff_;
  std::unique_ptr<http::testing::ClientConn> conn_;
};

// Runs fn every period until stop (a paced loop of its own thread).
std::thread Paced(std::atomic<bool>& stop, Clock::duration period, std::function<void()> fn) {
  return std::thread([&stop, period, fn = std::move(fn)] {
    auto next = Clock::now();
    while (!stop.load()) {
      fn();
      next += period;
      std::this_thread::sleep_until(std::min(next, Clock::now() + period));
    }
  });
}

bool AnsweredOK(const rt::Result<std::string>& r) { return r && r->find("\"error\"") == std::string::npos; }

// The CPUs of a list ("4-5,7"); the calling thread (or process, before any thread) is kept to
// them. Empty: left as it is.
void PinTo(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t at = 0; at < cpus.size();) {
    size_t comma = std::min(cpus.find(',', at), cpus.size());
    const std::string part = cpus.substr(at, comma - at);
    const size_t dash = part.find('-');
    const int from = std::atoi(part.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
    at = comma + 1;
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "probe: cannot pin to %s\n", cpus.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int phaseSeconds = 10;
  int idle = 5000;
  bool check = false;
  std::string loadCores;  // the loading clients' CPUs (none: the process's)
  std::vector<std::string> phases{"quiet", "flood", "idle", "future", "slow"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--phase-seconds" && i + 1 < argc) phaseSeconds = std::atoi(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idle = std::atoi(argv[++i]);
    else if (a == "--check") check = true;
    else if (a == "--load-cores" && i + 1 < argc) loadCores = argv[++i];
    else if (a == "--phases" && i + 1 < argc) {
      phases.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        phases.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  const int fdLimit = std::getenv("FD_LIMIT") ? std::atoi(std::getenv("FD_LIMIT")) : 4096;
  struct rlimit lim{static_cast<rlim_t>(fdLimit), static_cast<rlim_t>(fdLimit)};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::fprintf(stderr, "probe: cannot set the descriptor limit\n");

  int pipeFds[2];
  // Close-on-exec: the peers the network starts must not hold the holder's pipe open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(pipeFds[1]);
    PinTo(loadCores);
    HoldIdle(pipeFds[0], idle);
  }
  ::close(pipeFds[0]);
  auto command = [&](const std::string& c) { (void)!::write(pipeFds[1], c.data(), c.size()); };

  if (!testing::ValidatorNet::Available()) {
    std::fprintf(stderr, "probe: anvil, node or python3 missing\n");
    ::close(pipeFds[1]);
    ::waitpid(holder, nullptr, 0);
    return 77;
  }
  // The chain as the node sees it: anvil, but the clients' eth_getLogs refused as a provider's
  // limit.
  auto standin = fakechain::FakeServer::Start();
  std::unique_ptr<fakechain::RpcProxy> proxy;
  std::mutex proxyMu;
  std::atomic<Figures*> current{nullptr};  // the phase running
  standin->OnHttp([&](const std::string& body) {
    std::lock_guard lock(proxyMu);
    if (!proxy) return fakechain::HttpReply{.status = 503, .body = ""};
    const auto t0 = Clock::now();
    auto reply = proxy->Answer(body);
    if (Figures* f = current.load()) f->standin.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return reply;
  });
  auto net = testing::ValidatorNet::Start({.validators = 1,
                                           // Only the clients' own host is a proxy: the idle
                                           // holder (127.0.0.3) is a client of its own, whose
                                           // connections the per-client cap counts.
                                           .logLevel = "INFO",
                                           .rpcConfig = "    trusted_proxies: [127.0.0.1/32]\n",
                                           .chainRpcURL = [&](const std::string&) { return standin->HttpURL(); },
                                           .clientAPI = true,
                                           .startValidators = false});
  if (!net) {
    std::fprintf(stderr, "probe: network: %s\n", net.error().Message().c_str());
    return 1;
  }
  {
    std::lock_guard lock(proxyMu);
    proxy = std::make_unique<fakechain::RpcProxy>((*net)->RpcUrl());
  }
  // The node's own event reads go through the same stand-in: let its log queries through and
  // refuse only the clients', told apart by their block range.
  proxy->SetIntercept([](const std::string& method, const std::string& params) -> std::optional<std::string> {
    if (method == "eth_getLogs" && params.find("\"0x1\",\"toBlock\":\"0xffffff\"") != std::string::npos) {
      return R"("error":{"code":-32005,"message":"query returned more than 10000 results"})";
    }
    return std::nullopt;
  });
  if (auto err = (*net)->StartValidator(0)) {
    std::fprintf(stderr, "probe: start: %s\n", err.Message().c_str());
    return 1;
  }
  testing::Validator& node = (*net)->At(0);
  const std::string addr = "127.0.0.1:" + std::to_string(node.RpcPort());
  if (auto err = testing::ValidatorNet::Await(
          [&] {
            Client c(addr, "");
            return AnsweredOK(c.Post(rt::Context::Background(), Call("tarn_syncing", "[]")));
          },
          120s, "the node's JSON-RPC answers")) {
    std::fprintf(stderr, "probe: %s\n", err.Message().c_str());
    return 1;
  }
  auto app = node.Container();
  auto chainBuilt = app->Infra().ZkSync(rt::Context::Background());
  auto storeBuilt = app->Infra().DB(rt::Context::Background());
  if (!chainBuilt || !storeBuilt) {
    std::fprintf(stderr, "probe: the node's chain client or store is missing\n");
    return 1;
  }
  auto chain = *chainBuilt;
  auto store = *storeBuilt;
  const std::string checkpoints = node.Folder() + "/probe-checkpoints";
  std::error_code made;
  std::filesystem::create_directories(checkpoints, made);

  std::map<std::string, std::unique_ptr<Figures>> results;
  Client other(addr, "198.51.100.1");
  int checkpointSeq = 0;
  for (const std::string& phase : phases) {
    auto figures = std::make_unique<Figures>();
    Figures& f = *figures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    current.store(&f);
    const int refusedBefore = proxy->Intercepted("eth_getLogs");
    std::atomic<long> floodSent{0};  // the flood's requests answered
    if (phase == "flood" || phase == "flood-alone" || phase == "flood-mixed") {
      // Eight forwarded addresses (each its own rate buckets), most sending their calls beside a
      // local one: the node's own reads come between the refusals far less often.
      for (int t = 0; t < 8; ++t) {
        const bool beside = phase == "flood-mixed" || (phase == "flood" && t % 4 != 0);
        load.emplace_back([&stop, &addr, &loadCores, &floodSent, t, beside] {
          PinTo(loadCores);
          Client c(addr, "203.0.113." + std::to_string(10 + t));
          const std::string getLogs =
              Call("eth_getLogs", R"([{"fromBlock":"0x1","toBlock":"0xffffff"}])", 1);
          const std::string mixed = "[" + getLogs + "," + Call("tarn_syncing", "[]", 2) + "]";
          while (!stop.load()) {
            auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
            (void)c.Post(ctx, beside ? mixed : getLogs);
            ++floodSent;
            cancel();
          }
        });
      }
    } else if (phase == "junk") {
      // What no rate limit counts: a method no group lists, and a body that is not JSON.
      for (int t = 0; t < 8; ++t) {
        load.emplace_back([&stop, &addr, &loadCores, &floodSent, t] {
          PinTo(loadCores);
          Client c(addr, "203.0.113." + std::to_string(30 + t));
          const std::string body = t % 2 ? Call("foo_bar", "[]") : std::string("{not json");
          while (!stop.load()) {
            auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
            (void)c.Post(ctx, body);
            ++floodSent;
            cancel();
          }
        });
      }
    } else if (phase == "idle") {
      command(std::to_string(node.RpcPort()));
    } else if (phase == "future") {
      for (int t = 0; t < 8; ++t) {
        load.emplace_back([&stop, &addr, &loadCores] {
          PinTo(loadCores);
          Client c(addr, "203.0.113.8");
          const std::string body = Call(
              "tarn_getContractState",
              R"([{"address":"0x00000000000000000000000000000000000000aa","blockNumber":"0xffffffffffffff"}])");
          while (!stop.load()) {
            auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
            (void)c.Post(ctx, body);
            cancel();
          }
        });
      }
    } else if (phase == "slow") {
      // A deployment whose constructor waits until the run's time (its gas, in milliseconds) is
      // up: each run holds a client-run slot and a manager permit for 2 s.
      const std::string code = R"({"toy": 1, "init": [["hang"]], "methods": {}})";
      const eth::Bytes emptyMap{0x06};
      const std::vector<eth::Bytes> items{eth::rlp::EncodeString(code), eth::rlp::EncodeString(emptyMap),
                                          eth::rlp::EncodeString(std::string_view())};
      const std::string payload = eth::HexEncode0x(eth::rlp::EncodeList(items));
      for (int t = 0; t < 4; ++t) {
        load.emplace_back([&stop, &addr, &loadCores, payload] {
          PinTo(loadCores);
          Client c(addr, "203.0.113.9");
          const std::string body =
              Call("tarn_call", R"([{"from":"0x00000000000000000000000000000000000000bb","to":"0x00000000000000000000000000000000000000cc","type":"deploy","gas":"0x7d0","data":")" +
                                    payload + R"("}])");
          while (!stop.load()) {
            auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 200s);
            (void)c.Post(ctx, body);
            cancel();
          }
        });
      }
    }
    std::vector<std::thread> measure;
    measure.push_back(Paced(stop, 50ms, [&, n = 0]() mutable {
      const bool head = n++ % 2 == 0;
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
      const auto t0 = Clock::now();
      auto r = other.Post(ctx, head ? Call("eth_blockNumber", "[]") : Call("tarn_syncing", "[]"));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      cancel();
      Samples& s = head ? f.blockNumber : f.syncing;
      if (AnsweredOK(r)) s.Add(ms);
      else s.Fail();
    }));
    measure.push_back(Paced(stop, 200ms, [&] {
      auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 30s);
      const auto t0 = Clock::now();
      auto r = chain->BlockNumber(ctx);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      cancel();
      if (r) f.ownReads.Add(ms);
      else f.ownReads.Fail();
    }));
    measure.push_back(Paced(stop, 1s, [&] {
      const std::string dir = checkpoints + "/" + std::to_string(checkpointSeq++);
      if (store->Checkpoint(dir)) {
        ++f.checkpointFailures;
      } else {
        ++f.checkpoints;
      }
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }));
    std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
    stop.store(true);
    for (auto& t : measure) t.join();
    if (phase == "idle") command("0");
    for (auto& t : load) t.join();
    current.store(nullptr);
    std::printf("probe stand-in %s: %zu requests, p99 %.1f ms on one\n", phase.c_str(), f.standin.Count(),
                f.standin.P99());
    if (phase == "junk") std::printf("probe junk: %ld requests answered\n", floodSent.load());
    if (phase.starts_with("flood")) {
      std::printf("probe flood: %ld requests answered, %d eth_getLogs reached the chain's stand-in and were refused\n",
                  floodSent.load(), proxy->Intercepted("eth_getLogs") - refusedBefore);
    }
    results[phase] = std::move(figures);
  }

  Figures* quiet = results.count("quiet") ? results["quiet"].get() : nullptr;
  bool failed = false;
  std::printf("probe %-7s %22s %22s %22s %14s\n", "phase", "eth_blockNumber p99", "tarn_syncing p99", "own reads p99",
              "checkpoints");
  for (const std::string& phase : phases) {
    Figures& f = *results[phase];
    auto cell = [&](Samples& s, Samples* q) {
      const double p = s.P99();
      char buf[64];
      if (q && q->P99() > 0) {
        std::snprintf(buf, sizeof buf, "%.1f (%.2fx) e%d", p, p / q->P99(), s.errors);
      } else {
        std::snprintf(buf, sizeof buf, "%.1f e%d", p, s.errors);
      }
      if (s.errors > 0) failed = true;
      return std::string(buf);
    };
    std::printf("probe %-7s %22s %22s %22s %8d/%d\n", phase.c_str(), cell(f.blockNumber, quiet ? &quiet->blockNumber : nullptr).c_str(),
                cell(f.syncing, quiet ? &quiet->syncing : nullptr).c_str(),
                cell(f.ownReads, quiet ? &quiet->ownReads : nullptr).c_str(), f.checkpoints.load(),
                f.checkpoints.load() + f.checkpointFailures.load());
    if (f.checkpointFailures.load() > 0) failed = true;
  }
  std::fflush(stdout);
  ::close(pipeFds[1]);
  ::kill(holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
  chain.reset();
  store.reset();
  app.reset();
  net->reset();
  return check && failed ? 1 : 0;
}
