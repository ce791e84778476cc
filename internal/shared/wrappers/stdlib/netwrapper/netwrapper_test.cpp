/*
 * Runs real connections over TCP and Unix sockets to check that listeners work, that closing frees
 * the Unix path, and that errors come back to the caller.
 */
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace tw::netwrapper {
namespace {

TEST(NetListenerFactoryTest, ListensOnTcpAndUnixAndPassesErrorsThrough) {
  // The process id keeps parallel test runs from sharing a directory and its socket path.
  auto dir = std::filesystem::temp_directory_path() / ("tw-netwrapper-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  NetListenerFactory factory;
  struct Case {
    std::string network, address;
  };
  // Port 0 lets the system pick a free port, which is why the client below dials Addr() and not
  // the configured address.
  for (const auto& c : std::vector<Case>{{"tcp", "127.0.0.1:0"}, {"unix", (dir / "host.sock").string()}}) {
    auto l = factory.Listen(c.network, c.address);
    ASSERT_TRUE(l) << l.error().Message();
    if (c.network == "unix") {
      EXPECT_EQ((*l)->Addr(), c.address);
    }
    // Accept blocks until a client connects, so it runs on another thread while this one dials.
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto conn = http::Dial(rt::Context::Background(), c.network, (*l)->Addr());
    ASSERT_TRUE(conn);
    auto server = accepted.get();
    ASSERT_TRUE(server);
    std::string hello = "hello";
    ASSERT_FALSE((*conn)->Write(rt::Context::Background(), std::span<const char>(hello.data(), hello.size())));
    char buf[8];
    auto n = (*server)->Read(rt::Context::Background(), std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello");
    EXPECT_FALSE((*l)->Close());
    EXPECT_FALSE((*l)->Close());  // twice is harmless
    if (c.network == "unix") {
      // Closing removed the socket file, so the path can be listened on again; while a file
      // is in the way the system refuses.
      EXPECT_FALSE(std::filesystem::exists(c.address));
      auto again = factory.Listen("unix", c.address);
      ASSERT_TRUE(again) << again.error().Message();
      // The listener in "again" is still open and its socket file exists, so binding the same path
      // fails.
      auto inTheWay = factory.Listen("unix", c.address);
      ASSERT_FALSE(inTheWay);
      EXPECT_THAT(inTheWay.error().Message(), ::testing::HasSubstr("bind: address already in use"));
      EXPECT_FALSE((*again)->Close());
      EXPECT_FALSE(std::filesystem::exists(c.address));
    }
  }
  // A network outside the supported stream kinds is an error.
  EXPECT_FALSE(factory.Listen("udp", "127.0.0.1:0"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::netwrapper
