#include "internal/platform/http/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <unistd.h>

#include "internal/platform/http/server.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/http/testing/ws_client.hpp"

namespace tw::http {
namespace {

using testing::Serving;
using testing::WSClient;
using ::testing::HasSubstr;

using testing::TestCtx;

// Echoes text messages until the peer closes; records how the reading ended.
struct EchoHandler {
  UpgradeSettings settings;
  std::promise<rt::Error> ended;
  std::promise<std::string> pong;
  bool pingFirst = false;
  std::optional<std::chrono::milliseconds> readDeadline;
  std::shared_ptr<WebSocketConn> conn;  // the connection's own task only
  bool pongSet = false;

  void ReadNext() {
    if (readDeadline) conn->SetReadDeadline(std::chrono::steady_clock::now() + *readDeadline);
    conn->Read([this](rt::Result<WSMessage> msg) {
      if (!msg) return ended.set_value(msg.error());
      conn->WriteText("echo:" + msg->data, std::chrono::seconds(10), [this](rt::Error err) {
        if (err) return ended.set_value(err);
        ReadNext();
      });
    });
  }

  Handler Get() {
    return [this](Request& req, Response& res) -> rt::Error {
      return Upgrade(req, res, settings, [this](rt::Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return ended.set_value(ws.error());
        conn = *ws;
        EXPECT_TRUE(conn->OnOwnTask());
        conn->OnPong([this](std::string_view p) {
          if (!pongSet) {
            pongSet = true;
            pong.set_value(std::string(p));
          }
        });
        if (pingFirst) conn->Ping("are-you-there", std::chrono::seconds(10), [](rt::Error) {});
        ReadNext();
      });
    };
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Serves the echo handler on path.
  const Serving& Serve(std::string path = "/") {
    server.Add("GET", path, h.Get());
    serving = std::make_unique<Serving>(server);
    return *serving;
  }
  // Serves an upgrade on "/" that hands its connection to the test (after onOpen, on the
  // connection's task), and dials it: the client and the server's connection, or nulls.
  // On a Unix socket at unixPath, when given.
  std::pair<std::unique_ptr<WSClient>, std::shared_ptr<WebSocketConn>> ServeAndDial(
      std::function<void(const std::shared_ptr<WebSocketConn>&)> onOpen = {}, const std::string& unixPath = {}) {
    auto opened = std::make_shared<std::promise<std::shared_ptr<WebSocketConn>>>();
    server.AddQuick("GET", "/", [opened, onOpen](Request& req, Response& res) -> rt::Error {
      return Upgrade(req, res, {}, [opened, onOpen](rt::Result<std::shared_ptr<WebSocketConn>> ws) {
        if (ws && onOpen) onOpen(*ws);
        opened->set_value(ws ? *ws : nullptr);
      });
    });
    serving = unixPath.empty() ? std::make_unique<Serving>(server) : std::make_unique<Serving>(server, unixPath, "unix");
    auto client = WSClient::Dial(serving->Addr(), "/");
    if (!client) return {};
    return {std::move(*client), opened->get_future().get()};
  }

  EchoHandler h;
  Server server;
  std::unique_ptr<Serving> serving;
};

TEST_F(WebSocketTest, RefusedOriginGets403AndAcceptedOneEchoes) {
  h.settings.allowedOrigins = {"https://good.example"};
  const Serving& s = Serve("/ws");

  auto refused = WSClient::Dial(s.Addr(), "/ws", "https://evil.example");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("status 403"));

  auto plain = testing::Do(TestCtx(), s.Addr(), {.target = "/ws"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  auto client = WSClient::Dial(s.Addr(), "/ws", "https://good.example");
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE((*client)->WriteText("hello"));
  auto reply = (*client)->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "echo:hello");

  // A client ping is answered while the server reads.
  ASSERT_FALSE((*client)->Ping("p1"));
  ASSERT_FALSE((*client)->WriteText("again"));
  auto second = (*client)->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "echo:again");
  EXPECT_EQ((*client)->LastPong(), "p1");

  ASSERT_FALSE((*client)->Close(1000));
  rt::Error end = h.ended.get_future().get();
  const auto* ce = rt::As<CloseError>(end);
  ASSERT_NE(ce, nullptr) << end.Message();
  EXPECT_EQ(ce->Code(), 1000);
}

TEST_F(WebSocketTest, ServerPingGetsThePeersPong) {
  h.pingFirst = true;
  const Serving& s = Serve();
  auto client = WSClient::Dial(s.Addr(), "/");
  ASSERT_TRUE(client);
  // The client answers the ping while it waits for the echo.
  ASSERT_FALSE((*client)->WriteText("x"));
  ASSERT_TRUE((*client)->Read());
  auto pong = h.pong.get_future();
  ASSERT_EQ(pong.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pong.get(), "are-you-there");
}

TEST_F(WebSocketTest, ReadDeadlineClosesTheConnection) {
  h.readDeadline = std::chrono::milliseconds(50);
  const Serving& s = Serve();
  auto client = WSClient::Dial(s.Addr(), "/");
  ASSERT_TRUE(client);
  rt::Error end = h.ended.get_future().get();
  EXPECT_TRUE(rt::Is(end, rt::ErrDeadlineExceeded)) << end.Message();
  EXPECT_FALSE((*client)->Read());
}

TEST_F(WebSocketTest, ShutdownClosesUpgradedConnectionsAsGoingAway) {
  const Serving& s = Serve();
  auto client = WSClient::Dial(s.Addr(), "/");
  ASSERT_TRUE(client);
  ASSERT_FALSE((*client)->WriteText("x"));
  ASSERT_TRUE((*client)->Read());
  auto stopped = std::async(std::launch::async, [&] { return serving->Stop(std::chrono::seconds(10)); });
  auto read = (*client)->Read();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Message(), HasSubstr("close 1001"));
  EXPECT_FALSE(stopped.get());
  rt::Error end = h.ended.get_future().get();
  EXPECT_TRUE(rt::Is(end, ErrServerClosed)) << end.Message();
}

TEST_F(WebSocketTest, WritesGoOutInOrderAndTheTimerFiresOnTheConnectionsTask) {
  auto [client, conn] = ServeAndDial();
  ASSERT_TRUE(client && conn);
  // Queued from another task, one after the other without waiting: they arrive in that order.
  for (int i = 0; i < 50; ++i) conn->WriteText("m" + std::to_string(i), std::chrono::seconds(10), [](rt::Error) {});
  for (int i = 0; i < 50; ++i) {
    auto got = client->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  std::promise<bool> fired;
  conn->SetTimer(std::chrono::steady_clock::now(), [&] { fired.set_value(conn->OnOwnTask()); });
  EXPECT_TRUE(fired.get_future().get());
  // Killed: what comes later fails, and the timer never fires.
  std::promise<rt::Error> failed;
  conn->Kill();
  conn->SetTimer(std::chrono::steady_clock::now(), [] { ADD_FAILURE() << "a timer fired on a closed connection"; });
  conn->WriteText("late", std::chrono::seconds(10), [&](rt::Error err) { failed.set_value(err); });
  EXPECT_TRUE(rt::Is(failed.get_future().get(), ErrWebSocketBroken));
  EXPECT_FALSE(client->Read());
}

TEST_F(WebSocketTest, MessagesWrittenTogetherArriveWholeAndInOrder) {
  std::promise<std::shared_ptr<WebSocketConn>> opened;
  server.AddQuick("GET", "/", [&](Request& req, Response& res) -> rt::Error {
    return Upgrade(req, res, {}, [&](rt::Result<std::shared_ptr<WebSocketConn>> ws) {
      // A read in progress, so that the client's ping is answered while the messages go out;
      // the message that ends it is echoed.
      if (ws) {
        auto c = *ws;
        c->Read([c](rt::Result<WSMessage> msg) {
          if (msg) c->WriteText("echo:" + msg->data, std::chrono::seconds(10), [](rt::Error) {});
        });
      }
      opened.set_value(ws ? *ws : nullptr);
    });
  });
  serving = std::make_unique<Serving>(server);
  auto client = WSClient::Dial(serving->Addr(), "/");
  ASSERT_TRUE(client);
  auto conn = opened.get_future().get();
  ASSERT_TRUE(conn);
  // Each length of a frame's header, at its bounds.
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 125, 126, 127, 65535, 65536, 200000}) {
    std::string t(n, 'x');
    if (n > 0) t.front() = static_cast<char>('a' + texts.size());
    texts.push_back(std::move(t));
  }
  ASSERT_FALSE((*client)->Ping("p1"));
  std::promise<rt::Error> first, second;
  conn->WriteTexts(texts, std::chrono::seconds(10), [&](rt::Error err) { first.set_value(err); });
  conn->Ping("server", std::chrono::seconds(10), [](rt::Error) {});
  conn->WriteTexts({"one", "two"}, std::chrono::seconds(10), [&](rt::Error err) { second.set_value(err); });
  conn->WriteText("three", std::chrono::seconds(10), [](rt::Error) {});
  // Messages in pieces, one text shared by several of them (and by the last, which the stream
  // frames itself), whose lengths together cross a header's bound.
  auto shared = std::make_shared<const std::string>(std::string(120, 's') + "!");
  std::promise<rt::Error> third;
  conn->WriteMessages({{.own = "a:", .shared = shared, .tail = "}"},
                       {.own = std::string(300, 'o'), .shared = nullptr, .tail = "."},
                       {.own = "", .shared = shared, .tail = ""},
                       {.own = "bb:", .shared = shared, .tail = std::string(70000, 't')},
                       {.own = "z:", .shared = shared, .tail = "]"}},
                      std::chrono::seconds(10), [&](rt::Error err) { third.set_value(err); });
  std::vector<std::string> want = texts;
  want.insert(want.end(), {"one", "two", "three", "a:" + *shared + "}", std::string(300, 'o') + ".", *shared,
                           "bb:" + *shared + std::string(70000, 't'), "z:" + *shared + "]"});
  for (size_t i = 0; i < want.size(); ++i) {
    auto got = (*client)->Read();
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    EXPECT_EQ(*got, want[i]) << i;
  }
  EXPECT_FALSE(first.get_future().get());
  EXPECT_FALSE(second.get_future().get());
  EXPECT_FALSE(third.get_future().get());
  // The pong went out before the echo of what the client sent after its ping.
  ASSERT_FALSE((*client)->WriteText("done"));
  auto echo = (*client)->Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "echo:done");
  EXPECT_EQ((*client)->LastPong(), "p1");
  EXPECT_EQ((*client)->PingsReceived(), 1);
  // Killed: a later batch fails as a whole.
  std::promise<rt::Error> failed;
  conn->Kill();
  conn->WriteTexts({"late", "later"}, std::chrono::seconds(10), [&](rt::Error err) { failed.set_value(err); });
  EXPECT_TRUE(rt::Is(failed.get_future().get(), ErrWebSocketBroken));
}

// The messages of one write each have the write's timeout to themselves: a client that reads
// steadily gets them all, although the whole write lasts longer than the timeout.
TEST_F(WebSocketTest, ASteadyReaderGetsAWriteLongerThanItsTimeout) {
  // A socket takes more of a write only once the reader has made room for a share of its send
  // buffer: a third of 4 MiB on TCP's loopback, which a reader slowed by a loaded machine may
  // take longer than the timeout to make; on a Unix socket a fixed share of about 200 KB.
  const auto dir = std::filesystem::temp_directory_path() / ("tw-ws-steady-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Removed {
    std::filesystem::path dir;
    ~Removed() { std::filesystem::remove_all(dir); }
  } removed{dir};
  auto [client, conn] = ServeAndDial({}, (dir / "s.sock").string());
  ASSERT_TRUE(client && conn);
  // 20 MiB in messages of 64 KiB to a client that takes one every 10 ms (6.5 MB/s, catching up
  // when it falls behind): the write lasts at least 3 s by the reader's pace alone, while the
  // reader makes room for the socket's next share (three messages) in a twentieth of the
  // timeout, or in half of it on a machine ten times oversubscribed. Each message is its number
  // and a text they all share (nothing copied).
  constexpr int kMessages = 320;
  constexpr auto kTimeout = std::chrono::seconds(2);
  constexpr auto kPace = std::chrono::milliseconds(10);
  const auto shared = std::make_shared<const std::string>(64 << 10, 'm');
  std::vector<WSText> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back({.own = std::to_string(i) + ":", .shared = shared});
  // Held by the callback, which may come after a failed test has returned.
  auto written = std::make_shared<std::promise<std::pair<rt::Error, std::chrono::steady_clock::time_point>>>();
  const auto start = std::chrono::steady_clock::now();
  conn->WriteMessages(std::move(messages), kTimeout,
                      [written](rt::Error err) { written->set_value({err, std::chrono::steady_clock::now()}); });
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(start + i * kPace);  // the reader's pace
    auto got = client->Read();
    ASSERT_TRUE(got) << "message " << i << ": " << got.error().Message();
    const std::string want = std::to_string(i) + ":";
    ASSERT_EQ(got->size(), want.size() + shared->size()) << i;
    ASSERT_EQ(got->substr(0, want.size()), want);
  }
  auto [err, end] = written->get_future().get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GT(end - start, kTimeout);
}

TEST_F(WebSocketTest, TheReadBufferIsLetGoOfAfterALargeMessage) {
  std::promise<std::vector<size_t>> capacities;  // after each message, on the connection's task
  server.AddQuick("GET", "/", [&](Request& req, Response& res) -> rt::Error {
    return Upgrade(req, res, {}, [&](rt::Result<std::shared_ptr<WebSocketConn>> ws) {
      if (!ws) return capacities.set_value({});
      auto c = *ws;
      auto seen = std::make_shared<std::vector<size_t>>();
      auto read = std::make_shared<std::function<void()>>();
      *read = [c, seen, read, &capacities] {
        c->Read([c, seen, read, &capacities](rt::Result<WSMessage> msg) {
          if (msg) seen->push_back(c->ReadBufferCapacity());
          if (!msg || seen->size() == 2) {
            *read = nullptr;  // no more reads: the cycle through it ends
            if (msg) capacities.set_value(*seen);
            return;
          }
          (*read)();
        });
      };
      (*read)();
    });
  });
  serving = std::make_unique<Serving>(server);
  auto client = WSClient::Dial(serving->Addr(), "/");
  ASSERT_TRUE(client);
  ASSERT_FALSE((*client)->WriteText(std::string(1 << 20, 'l')));
  ASSERT_FALSE((*client)->WriteText("small"));
  auto seen = capacities.get_future().get();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LE(seen[0], size_t{64 << 10});
  EXPECT_LE(seen[1], size_t{64 << 10});
}

TEST(WebSocketOriginTest, Rule) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin, host;
    bool want;
  };
  std::vector<Case> cases = {
      {{}, "", "node:9151", true},
      {{}, "http://node:9151", "node:9151", true},
      {{}, "http://other:9151", "node:9151", false},
      {{"*"}, "https://anything", "node", true},
      {{"https://a.example"}, "HTTPS://A.EXAMPLE", "node", true},
      {{"https://a.example"}, "https://b.example", "node", false},
      {{"https://a.example"}, "", "node", true},
  };
  for (const auto& c : cases) {
    Request req;
    if (!c.origin.empty()) req.headers.Add("Origin", c.origin);
    req.headers.Add("Host", c.host);
    EXPECT_EQ(OriginAllowed(req, c.allowed), c.want) << c.origin;
  }
}

}  // namespace
}  // namespace tw::http
