/*
 * Runs the blocking sockets against the real loopback interface and a Unix socket file, and checks
 * the address parsing that goes with them. A listener is opened on a port the system picks, Addr()
 * tells the dialling side where to go, and std::async supplies the second task whenever one side
 * has to block. Waking a blocked call is shown in two steps: a short wait proves the call is still
 * pending, then Close or a context's deadline must end it with the matching error.
 */
#include "internal/platform/http/socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/platform/http/address.hpp"

namespace tw::http {
namespace {

using ::testing::HasSubstr;

TEST(SocketTest, TcpAndUnixListenersAcceptAndTalk) {
  // The process id in the name keeps test programs running at the same time off each other's
  // socket files.
  auto dir = std::filesystem::temp_directory_path() / ("tw-sock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string network, address;
  };
  // Port 0 lets the system choose a free port, so the address to dial is known only from Addr()
  // after Listen.
  for (const auto& c : std::vector<Case>{{"tcp", "127.0.0.1:0"}, {"tcp", "[::1]:0"}, {"unix", (dir / "a.sock").string()}}) {
    auto l = Listen(c.network, c.address);
    ASSERT_TRUE(l) << l.error().Message();
    auto served = std::async(std::launch::async, [&] {
      auto conn = (*l)->Accept();
      if (!conn) return std::string("accept failed");
      auto data = ReadAll(rt::Context::Background(), **conn);
      if (!data) return data.error().Message();
      std::string reply = "got " + *data;
      (*conn)->Write(rt::Context::Background(), std::span<const char>(reply.data(), reply.size()));
      return *data;
    });
    auto conn = Dial(rt::Context::Background(), c.network, (*l)->Addr());
    ASSERT_TRUE(conn) << conn.error().Message();
    std::string msg = "ping";
    ASSERT_FALSE((*conn)->Write(rt::Context::Background(), std::span<const char>(msg.data(), msg.size())));
    // The serving task reads until EOF, so without this half-close it would never answer, and both
    // sides would wait for each other.
    ASSERT_FALSE((*conn)->CloseWrite());
    auto reply = ReadAll(rt::Context::Background(), **conn);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "got ping") << c.network;
    EXPECT_EQ(served.get(), "ping");
    EXPECT_FALSE((*l)->Close());
  }
  std::filesystem::remove_all(dir);
}

TEST(SocketTest, CloseWakesABlockedAcceptAndContextEndsARead) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto accepting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // A timeout here means that Accept is still blocked, so the Close below has a waiter to wake.
  EXPECT_EQ(accepting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  (*l)->Close();
  auto accepted = accepting.get();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(rt::Is(accepted.error(), ErrNetClosed));
  EXPECT_FALSE(Dial(rt::Context::Background(), "tcp", (*l)->Addr())) << "a closed listener refuses connections";

  auto l2 = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l2);
  // Nobody accepts on l2. The system completes the connection from the listen backlog, so Dial
  // succeeds and no byte ever arrives for the Read below.
  auto conn = Dial(rt::Context::Background(), "tcp", (*l2)->Addr());
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::milliseconds(30));
  char buf[8];
  auto n = (*conn)->Read(ctx, std::span<char>(buf, sizeof buf));
  cancel();
  ASSERT_FALSE(n);
  EXPECT_TRUE(rt::Is(n.error(), rt::ErrDeadlineExceeded));

  // Close from another task wakes a blocked Read.
  auto reading = std::async(std::launch::async, [&] {
    char b[8];
    return (*conn)->Read(rt::Context::Background(), std::span<char>(b, sizeof b));
  });
  // The deadline that ended the Read above left the connection open: this second Read blocks again
  // instead of failing at once.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  (*conn)->Close();
  auto woken = reading.get();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(rt::Is(woken.error(), ErrNetClosed)) << woken.error().Message();
}

TEST(SocketTest, PortInUseIsABindError) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = Listen("tcp", (*l)->Addr());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("listen tcp " + (*l)->Addr() + ": bind: address already in use"));
}

TEST(AddressTest, SplitAndJoin) {
  struct Case {
    std::string text, host;
    int port;
  };
  // The brackets of an IPv6 host are stripped by the split and put back by the join, so each text
  // must survive the round trip; an empty host stays empty.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9155", "127.0.0.1", 9155}, {"[::1]:9155", "::1", 9155}, {":9151", "", 9151}}) {
    auto hp = SplitHostPort(c.text);
    ASSERT_TRUE(hp) << c.text;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.text);
  }
  // In turn: no port, an IPv6 host without brackets, a port above 65535, and an empty port.
  for (std::string bad : {"127.0.0.1", "::1:80", "host:99999", "host:"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
}

TEST(AddressTest, CIDRContains) {
  // A /12 fixes the upper four bits of the second byte: 31 & 240 is 16, so 172.31 is inside, while
  // 32 & 240 is 32 and falls outside.
  auto net = IPNet::Parse("172.16.0.0/12");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*IP::Parse("172.31.255.255")));
  EXPECT_FALSE(net->Contains(*IP::Parse("172.32.0.0")));
  // An IPv4 address mapped into IPv6 counts as the IPv4 address it carries.
  EXPECT_TRUE(net->Contains(*IP::Parse("::ffff:172.16.0.1")));
  // Ten fixed bits leave fe80 to febf as the first group; fec0 is the first one past the end.
  auto v6 = IPNet::Parse("fe80::/10");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*IP::Parse("febf::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("fec0::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("10.0.0.1")));
}

}  // namespace
}  // namespace tw::http
