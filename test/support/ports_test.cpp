// Ports reserved by two test processes at once never coincide, and each is free to bind.

#include "test/support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace tw::testsupport {
namespace {

// Binds and listens on the loopback port, then closes the socket, so the port is free again when
// this returns.
bool Listenable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The child reserves first and stays alive while the parent reserves its own ports, so both sets
// are held at the same time. The toParent pipe carries the port numbers and the release pipe tells
// the child when to end.
TEST(ReservePort, TwoProcessesGetDisjointBindablePorts) {
  constexpr int kEach = 200;
  int toParent[2], release[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reserves its ports, reports them, and holds them until the parent has taken its own.
    for (int i = 0; i < kEach; ++i) {
      auto p = TryReservePort();
      // 0 stands for a failed reservation; it cannot be a real result, since the range starts at
      // 12000. The parent checks for it.
      const uint16_t port = p ? *p : 0;
      if (::write(toParent[1], &port, sizeof port) != sizeof port) ::_exit(2);
    }
    // This read blocks until the parent writes its byte. Ending sooner would drop the child's
    // locks, and the parent could then be given the same ports.
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  std::set<uint16_t> theirs;
  // All 200 ports are read before the parent reserves any, so the child already holds every one of
  // them by then.
  for (int i = 0; i < kEach; ++i) {
    uint16_t port = 0;
    ASSERT_EQ(::read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0) << "the child found no port";
    theirs.insert(port);
  }
  std::set<uint16_t> ours;
  for (int i = 0; i < kEach; ++i) {
    auto p = TryReservePort();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(theirs.contains(*p)) << *p << " is the other process's";
    // insert reports false for a port already in the set, which would mean a repeat within this
    // process.
    EXPECT_TRUE(ours.insert(*p).second) << *p << " handed out twice";
    EXPECT_TRUE(Listenable(*p)) << *p;
    EXPECT_TRUE(*p < 32768) << *p << " is in the kernel's ephemeral range";
  }
  // A set drops duplicates, so a size of 200 shows that the child got no port twice.
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kEach));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child ends with 0 after its release, and with 2 if it could not report a port.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tw::testsupport
