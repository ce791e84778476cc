#include "test/support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>

namespace tw::testsupport {
namespace {

// Below the kernel's default ephemeral range (32768-60999) and above the usual service ports;
// 30000 and up are the local network tool's (tools/devnet), which picks its own.
constexpr uint16_t kFirst = 12000;
constexpr uint16_t kLast = 29999;
// Reservations a process keeps; beyond this the oldest goes back (its test ended long ago).
constexpr size_t kKept = 4000;

std::string LockDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tw-test-ports";
}

bool Bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct Reservations {
  std::mutex mu;
  std::deque<int> fds;  // lock files held, oldest first
  std::mt19937 rng{std::random_device{}()};
};

Reservations& State() {
  static Reservations* r = new Reservations();  // lives until exit, like the locks it holds
  return *r;
}

}  // namespace

rt::Result<uint16_t> TryReservePort() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  const std::string dir = LockDir();
  if (::mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST) {
    return rt::Errorf("create {}: {}", dir, std::strerror(errno));
  }
  constexpr uint32_t span = kLast - kFirst + 1;
  const uint32_t start = std::uniform_int_distribution<uint32_t>(0, span - 1)(s.rng);
  for (uint32_t i = 0; i < span; ++i) {
    const auto port = static_cast<uint16_t>(kFirst + (start + i) % span);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // A lock this process holds already fails here too: flock locks are per open file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    s.fds.push_back(fd);
    if (s.fds.size() > kKept) {
      ::close(s.fds.front());
      s.fds.pop_front();
    }
    return port;
  }
  return rt::Errorf("no free loopback port in {}-{}", kFirst, kLast);
}

uint16_t ReservePort() {
  auto port = TryReservePort();
  if (!port) {
    std::fprintf(stderr, "ReservePort: %s\n", port.error().Message().c_str());
    std::abort();
  }
  return *port;
}

}  // namespace tw::testsupport
