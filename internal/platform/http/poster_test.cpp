#include "internal/platform/http/poster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "internal/platform/http/loop.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/socket.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "internal/platform/procstat/procstat.hpp"

namespace tw::http {
namespace {

using Answer = rt::Result<PostAnswer>;

// Posts and waits for the answer (bounded).
Answer PostAndWait(Poster& poster, const rt::Context& ctx, std::string body) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  poster.Post(ctx, std::move(body), [p](Answer a) { p->set_value(std::move(a)); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return rt::New("no answer");
  return f.get();
}

// A peer that accepts connections and never answers; it lets go of them when it goes.
class SilentPeer {
 public:
  SilentPeer() : listener_(Listen("tcp", "127.0.0.1:0")) {
    if (!listener_) return;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = (*listener_)->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*c));
      }
    });
  }
  ~SilentPeer() {
    if (!listener_) return;
    (void)(*listener_)->Close();
    thread_.join();
  }
  bool Listening() const { return listener_.has_value(); }
  std::string URL() const { return "http://" + (*listener_)->Addr() + "/"; }

 private:
  rt::Result<std::unique_ptr<Listener>> listener_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> held_;
  std::thread thread_;
};

TEST(PosterTest, RefusesEndpointsItCannotServe) {
  for (const char* url : {"https://127.0.0.1:1/", "ws://127.0.0.1:1/", "http://user:pw@127.0.0.1:1/", "http://", "http:///x"}) {
    EXPECT_FALSE(NewPoster({.url = url}).has_value()) << url;
  }
  EXPECT_TRUE(NewPoster({.url = "http://[::1]:8545"}).has_value());
}

// Answers of any status come back with their bodies over one kept-alive connection, and a
// request's path, headers and body arrive as sent.
TEST(PosterTest, AnswersComeBackOverOneKeptAliveConnection) {
  std::mutex mu;
  std::set<std::string> peers;
  Server server;
  server.Add("POST", "/rpc", [&](Request& req, Response& res) -> rt::Error {
    {
      std::lock_guard lock(mu);
      peers.insert(req.remoteAddr);
    }
    if (req.body == "teapot") return NewHTTPError(418, "short and stout");
    res.Send(200, "application/json", std::string(req.headers.Get("Content-Type")) + "|" + req.body);
    return {};
  });
  testing::Serving s(server);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
  auto poster = NewPoster({.url = "http://" + s.Addr() + "/rpc"});
  ASSERT_TRUE(poster.has_value()) << poster.error().Message();

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{{"[1]", 200, "application/json|[1]"},
                                         {"teapot", 418, "{\"message\":\"short and stout\"}\n"},
                                         {std::string(300000, 'x'), 200, "application/json|" + std::string(300000, 'x')}}) {
    auto a = PostAndWait(**poster, rt::Context::Background(), c.body);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, c.status) << c.body.substr(0, 10);
    EXPECT_EQ(a->body, c.answer) << c.body.substr(0, 10);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

// The bytes of a post, head and body, as a peer reads them: the request line, Host, the
// settings' headers (one of them replacing a field of the same name), Content-Length last.
TEST(PosterTest, APostIsWrittenAsAnHTTPRequest) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    std::string body;
    std::string head;  // after the request line and the Host field
  };
  const std::vector<Case> cases = {
      {"default headers", {{"Content-Type", "application/json"}}, "/", "[1]",
       "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n"},
      {"the relay's headers, a path, no body",
       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
       "/rpc?x=1",
       "",
       "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"a header replaces one set before", {{"Accept", "a"}, {"X-Key", "k"}, {"accept", "b"}}, "/", "{}",
       "X-Key: k\r\naccept: b\r\nContent-Length: 2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto listener = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const std::string host = (*listener)->Addr();
    const std::string want = "POST " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.head + c.body;
    std::string got;
    std::thread peer([&] {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      std::array<char, 4096> buf{};
      while (got.size() < want.size()) {
        auto n = (*conn)->Read(rt::Context::Background(), buf);
        if (!n || *n == 0) break;
        got.append(buf.data(), *n);
      }
      (void)(*conn)->Write(rt::Context::Background(), std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
      (void)(*conn)->Close();
    });
    auto poster = NewPoster({.url = "http://" + host + c.path, .headers = c.headers});
    ASSERT_TRUE(poster.has_value()) << c.name;
    auto a = PostAndWait(**poster, rt::Context::Background(), c.body);
    EXPECT_TRUE(a) << c.name << ": " << a.error().Message();
    (*poster)->Close();
    (void)(*listener)->Close();
    peer.join();
    EXPECT_EQ(got, want) << c.name;
  }
}

// Answers framed by length (in pieces), by chunks or by the close are read whole; one past the
// size limit or cut short fails with the reason.
// A peer that takes one connection, reads the post, writes the pieces one after another and
// closes.
std::thread AnswerOnce(Listener& listener, std::vector<std::string> pieces) {
  return std::thread([&listener, pieces = std::move(pieces)] {
    auto conn = listener.Accept();
    if (!conn) return;
    std::array<char, 4096> buf{};
    (void)(*conn)->Read(rt::Context::Background(), buf);
    for (const auto& piece : pieces) (void)(*conn)->Write(rt::Context::Background(), piece);
    (void)(*conn)->Close();
  });
}

TEST(PosterTest, AnswersOfEachFramingAreReadWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written one after another, then the peer closes
    std::string body;                 // the answer's, or
    std::string error;                // the post's failure after the endpoint
  };
  const std::vector<Case> cases = {
      {"length", {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-A: b\r\n\r\nab", "cde"}, "abcde", ""},
      {"chunks and a trailer",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"},
       "abcde",
       ""},
      {"the close", {"HTTP/1.1 201 Created\r\nConnection: close\r\n\r\nabc", "de"}, "abcde", ""},
      {"past the limit", {"HTTP/1.1 201 Created\r\nContent-Length: 65\r\n\r\n"}, "", "read: body limit exceeded"},
      {"cut short", {"HTTP/1.1 201 Created\r\nContent-Length: 9\r\n\r\nabc"}, "", "read: partial message"},
  };
  for (const Case& c : cases) {
    auto listener = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    std::thread peer = AnswerOnce(**listener, c.pieces);
    auto poster = NewPoster({.url = "http://" + (*listener)->Addr() + "/", .maxResponseBytes = 64});
    ASSERT_TRUE(poster.has_value());
    auto a = PostAndWait(**poster, rt::Context::Background(), "[]");
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
      EXPECT_EQ(a->status, 201) << c.name;
      EXPECT_EQ(a->body, c.body) << c.name;
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Message(), "Post \"http://" + (*listener)->Addr() + "\": " + c.error) << c.name;
    }
    (*poster)->Close();
    (void)(*listener)->Close();
    peer.join();
  }
}

// An answer's body grows as its bytes come: an answer that declares a gigabyte and sends 50
// bytes before it closes does not have the gigabyte reserved (the process's peak virtual size
// stays far below it; a new thread's malloc arena can add a little over 100 MiB).
TEST(PosterTest, ADeclaredLengthReservesNothingBeforeItsBytesCome) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::thread peer =
      AnswerOnce(**listener, {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(50, 'b')});
  auto poster = NewPoster({.url = "http://" + (*listener)->Addr() + "/", .maxResponseBytes = size_t{2} << 30});
  ASSERT_TRUE(poster.has_value());
  auto before = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(before) << before.error().Message();
  auto a = PostAndWait(**poster, rt::Context::Background(), "[]");
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Message(), ::testing::EndsWith("read: partial message"));
  auto after = procstat::ReadStatus(::getpid());
  ASSERT_TRUE(after) << after.error().Message();
  // (An earlier test of the same process may have set the peak higher already.)
  EXPECT_LE(after->peakVirtualBytes, std::max(before->peakVirtualBytes, before->virtualBytes + (uint64_t{512} << 20)))
      << "virtual size before " << before->virtualBytes << ", peak after " << after->peakVirtualBytes;
  (*poster)->Close();
  (void)(*listener)->Close();
  peer.join();
}

// A kept-alive connection the server has closed meanwhile is replaced without the caller
// seeing it; a server that closes before answering a fresh connection fails the post.
TEST(PosterTest, AConnectionClosedWhileIdleIsReplacedOnce) {
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    for (;;) {
      auto c = (*listener)->Accept();
      if (!c) return;
      const int n = ++accepted;
      std::array<char, 4096> buf{};
      auto got = (*c)->Read(rt::Context::Background(), buf);
      // The first two connections answer once and close; the third closes at once.
      if (got && n <= 2) (void)(*c)->Write(rt::Context::Background(), ok);
      (void)(*c)->Close();
    }
  });
  auto poster = NewPoster({.url = "http://" + (*listener)->Addr() + "/"});
  ASSERT_TRUE(poster.has_value());
  for (int i = 0; i < 2; ++i) {
    auto a = PostAndWait(**poster, rt::Context::Background(), "[]");
    ASSERT_TRUE(a) << i << ": " << a.error().Message();
    EXPECT_EQ(a->body, "ok");
  }
  EXPECT_EQ(accepted.load(), 2);
  EXPECT_FALSE(PostAndWait(**poster, rt::Context::Background(), "[]"));  // stale, then fresh and closed
  (*poster)->Close();
  (void)(*listener)->Close();
  peer.join();
}

// A post whose context ends fails with the context's error and the others go on; Close fails
// what is in flight, and a post after Close fails at once.
TEST(PosterTest, ContextEndAndCloseFailThePostsInFlight) {
  SilentPeer silent;
  ASSERT_TRUE(silent.Listening());
  auto poster = NewPoster({.url = silent.URL(), .maxConnections = 1});
  ASSERT_TRUE(poster.has_value());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto first = std::make_shared<std::promise<Answer>>();
  auto second = std::make_shared<std::promise<Answer>>();
  (*poster)->Post(ctx, "[1]", [first](Answer a) { first->set_value(std::move(a)); });
  (*poster)->Post(rt::Context::Background(), "[2]", [second](Answer a) { second->set_value(std::move(a)); });
  cancel();
  auto f1 = first->get_future();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto a1 = f1.get();
  ASSERT_FALSE(a1);
  EXPECT_TRUE(rt::Is(a1.error(), rt::ErrCanceled)) << a1.error().Message();
  (*poster)->Close();
  auto f2 = second->get_future();
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto a2 = f2.get();
  ASSERT_FALSE(a2);
  EXPECT_TRUE(rt::Is(a2.error(), ErrPosterClosed)) << a2.error().Message();
  auto late = PostAndWait(**poster, rt::Context::Background(), "[3]");
  ASSERT_FALSE(late);
  EXPECT_TRUE(rt::Is(late.error(), ErrPosterClosed));
}

// PostBy's deadlines: each post fails once its own has passed, in flight or waiting for a
// connection, one already past fails at once, and a far one keeps its post going until Close.
TEST(PosterTest, PostsFailAtTheirDeadlines) {
  SilentPeer silent;
  ASSERT_TRUE(silent.Listening());
  auto poster = NewPoster({.url = silent.URL(), .maxConnections = 1});
  ASSERT_TRUE(poster.has_value());
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    std::chrono::steady_clock::time_point deadline;
    const rt::Sentinel* want;
  };
  // In this order: the far one takes the only connection, the others wait behind it, and the
  // one timer has to move earlier for them.
  std::vector<Case> cases = {
      {"far", now + std::chrono::hours(1), &ErrPosterClosed},
      {"later", now + std::chrono::milliseconds(600), &rt::ErrDeadlineExceeded},
      {"soon", now + std::chrono::milliseconds(200), &rt::ErrDeadlineExceeded},
      {"past", now - std::chrono::milliseconds(1), &rt::ErrDeadlineExceeded},
  };
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    (*poster)->PostBy(c.deadline, "[\"" + c.name + "\"]", [p](Answer a) { p->set_value(std::move(a)); });
  }
  for (size_t i = 1; i < cases.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << cases[i].name;
  }
  EXPECT_EQ(answers[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "far";
  (*poster)->Close();
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << cases[i].name;
    auto a = answers[i].get();
    ASSERT_FALSE(a) << cases[i].name;
    EXPECT_TRUE(rt::Is(a.error(), *cases[i].want)) << cases[i].name << ": " << a.error().Message();
  }
}

using testing::Eventually;

// A front server whose quick route POST / relays its body through a poster and answers what
// came back, with "|same" when the answer came on the socket task that posted, else "|moved".
struct Front {
  explicit Front(std::shared_ptr<Poster> p, int ioThreads = 2) : poster(std::move(p)), server({.ioThreads = ioThreads, .handlerThreads = 1}) {
    server.AddQuick("POST", "/", [this](Request& req, Response& res) -> rt::Error {
      auto reply = Defer(req, res);
      if (!reply) return NewHTTPError(500, "no reply");
      if (!CurrentLoop() || !CurrentLoop()->RunningHere()) return NewHTTPError(500, "not on a socket task");
      const auto caller = std::this_thread::get_id();
      {
        std::lock_guard lock(mu);
        socketTasks.insert(caller);
      }
      ++posted;
      this->poster->PostBy(std::chrono::steady_clock::now() + std::chrono::hours(1), req.body, [this, reply, caller](Answer a) {
        const std::string where = std::this_thread::get_id() == caller ? "|same" : "|moved";
        {
          std::lock_guard lock(mu);
          errors.push_back(a ? rt::Error{} : a.error());
        }
        reply->Send([&](Response& r) {
          if (!a) return r.String(502, a.error().Message() + where);
          r.String(a->status, a->body + where);
        });
      });
      return {};
    });
  }
  std::shared_ptr<Poster> poster;
  Server server;
  std::atomic<int> posted{0};
  std::mutex mu;
  std::set<std::thread::id> socketTasks;
  std::vector<rt::Error> errors;
};

// Posts made on a server's socket task go out and come back on that task, each over its own
// kept-alive connections, on every socket task; the others' still go through the poster's own.
TEST(PosterTest, PostsFromASocketTaskAreAnsweredOnIt) {
  Server upstream;
  upstream.Add("POST", "/", [](Request& req, Response& res) -> rt::Error {
    res.Send(200, "text/plain", "got " + req.body);
    return {};
  });
  testing::Serving up(upstream);
  ASSERT_FALSE(up.StartErr()) << up.StartErr().Message();
  auto poster = NewPoster({.url = "http://" + up.Addr() + "/", .maxConnections = 2});
  ASSERT_TRUE(poster.has_value());
  Front front(*poster);
  testing::Serving s(front.server);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();

  // Four connections at once, handed round the two socket tasks, two requests each.
  std::vector<std::unique_ptr<testing::ClientConn>> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = testing::ClientConn::Dial(rt::Context::Background(), s.Addr());
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < conns.size(); ++i) {
      ASSERT_FALSE(conns[i]->Send(rt::Context::Background(), {.method = "POST", .body = std::to_string(round) + "." + std::to_string(i)}));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      auto r = conns[i]->ReadResponse(rt::Context::Background());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "got " + std::to_string(round) + "." + std::to_string(i) + "|same");
    }
  }
  {
    std::lock_guard lock(front.mu);
    EXPECT_EQ(front.socketTasks.size(), 2u);
  }
  auto a = PostAndWait(**poster, rt::Context::Background(), "from a test task");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->body, "got from a test task");
  (*poster)->Close();
}

// Posts in flight on a socket task fail with ErrPosterClosed, on that task, when the poster
// closes or when the server stops (its tasks then end at once, not when the peer answers);
// either way the other then finds nothing left to do.
TEST(PosterTest, PostsInFlightOnASocketTaskFailWhenThePosterOrTheServerStops) {
  for (bool serverFirst : {false, true}) {
    SCOPED_TRACE(serverFirst ? "server stops first" : "poster closes first");
    SilentPeer silent;
    ASSERT_TRUE(silent.Listening());
    auto poster = NewPoster({.url = silent.URL(), .maxConnections = 1});
    ASSERT_TRUE(poster.has_value());
    Front front(*poster, 1);
    auto s = std::make_unique<testing::Serving>(front.server);
    ASSERT_FALSE(s->StartErr()) << s->StartErr().Message();
    // Two posts: one on the connection, one waiting for it.
    std::vector<std::unique_ptr<testing::ClientConn>> conns;
    for (int i = 0; i < 2; ++i) {
      auto c = testing::ClientConn::Dial(rt::Context::Background(), s->Addr());
      ASSERT_TRUE(c);
      ASSERT_FALSE((*c)->Send(rt::Context::Background(), {.method = "POST", .body = "[" + std::to_string(i) + "]"}));
      conns.push_back(std::move(*c));
    }
    ASSERT_TRUE(Eventually([&] { return front.posted.load() == 2; }));
    if (serverFirst) {
      auto stopped = std::async(std::launch::async, [&] { return s->Stop(std::chrono::milliseconds(100)); });
      const bool inTime = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (!inTime) (*poster)->Close();  // lets the server's tasks end, so that the test can
      EXPECT_TRUE(inTime) << "the server's tasks waited for the posts in flight";
      EXPECT_TRUE(stopped.get());  // the requests were still in progress
      (*poster)->Close();
    } else {
      (*poster)->Close();
      for (auto& c : conns) {
        auto r = c->ReadResponse(rt::Context::Background());
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body, std::string(ErrPosterClosed.Message()) + "|same");
      }
      s.reset();
    }
    std::lock_guard lock(front.mu);
    ASSERT_EQ(front.errors.size(), 2u);
    for (const auto& err : front.errors) EXPECT_TRUE(rt::Is(err, ErrPosterClosed)) << err.Message();
  }
}

}  // namespace
}  // namespace tw::http
