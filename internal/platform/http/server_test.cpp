/*
 * Exercises http::Server from the client side over real loopback TCP and Unix sockets, checking
 * the answers, their order and when connections close. A typical case registers routes on a
 * Server, hands it to a Serving that runs it, then talks to it through testing::Do for one request
 * or a ClientConn for several on one connection. Promises hold a handler at a known point so that
 * the test can act while a request is in progress. Locals that handlers capture by reference are
 * declared before the Serving, so they are destroyed after it; keep that order in new cases.
 */
#include "internal/platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "internal/platform/http/middleware.hpp"
#include "internal/platform/http/socket.hpp"
#include "internal/platform/http/testing/client.hpp"
#include "internal/platform/http/testing/serve.hpp"
#include "test/fakechain/fake_server.hpp"

namespace tw::http {
namespace {

using testing::ClientConn;
using testing::ClientRequest;
using testing::Serving;
using ::testing::HasSubstr;

using testing::TestCtx;

// Builds a handler that answers 200 with a fixed body. The body is captured by value, so the
// handler owns its text and the argument may be a temporary.
Handler Text(std::string body) {
  return [body](Request&, Response& res) -> rt::Error {
    res.String(200, body);
    return {};
  };
}

TEST(ServerTest, RoutesAnswerAndUnknownOnesAre404Or405) {
  Server server;
  server.Add("GET", "/hello", Text("hi"));
  server.Add("POST", "/hello", Text("posted"));
  server.Add("GET", "/error", [](Request&, Response&) { return NewHTTPError(418, "teapot \"here\""); });
  server.Add("GET", "/plain-error", [](Request&, Response&) { return rt::New("boom"); });
  Serving s(server);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  };
  // The last two rows separate the error kinds: an HTTP error passes its status and message on,
  // with the quotes escaped for JSON, while a plain error becomes a generic 500 whose body never
  // shows "boom". The DELETE and OPTIONS rows have no route of their own; both get an Allow list
  // built from the methods registered for the path.
  std::vector<Case> cases = {
      {"GET", "/hello", 200, "hi", ""},
      {"GET", "/hello?x=1", 200, "hi", ""},
      {"POST", "/hello", 200, "posted", ""},
      {"DELETE", "/hello", 405, "{\"message\":\"Method Not Allowed\"}\n", "GET, POST"},
      {"OPTIONS", "/hello", 204, "", "GET, POST"},
      {"GET", "/nope", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET", "/error", 418, "{\"message\":\"teapot \\\"here\\\"\"}\n", ""},
      {"GET", "/plain-error", 500, "{\"message\":\"Internal Server Error\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto res = testing::Do(TestCtx(), s.Addr(), {.method = c.method, .target = c.target});
    ASSERT_TRUE(res) << c.method << " " << c.target << ": " << res.error().Message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res->headers.Get("Allow"), c.allow) << c.method << " " << c.target;
  }

  auto routes = server.Routes();
  // The expected order is by path, then by method, and not the order of registration: "/error" was
  // added third but comes first, and GET precedes POST within "/hello".
  EXPECT_EQ(routes, (std::vector<Route>{{"GET", "/error"}, {"GET", "/hello"}, {"POST", "/hello"}, {"GET", "/plain-error"}}));
}

TEST(ServerTest, HeadAnswersHeadersWithoutBody) {
  Server server;
  server.Add("HEAD", "/h", Text("twelve bytes"));
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.method = "HEAD", .target = "/h"}));
  // The answer announces the 12 bytes of "twelve bytes" but carries none of them. The flag tells
  // the reader so; otherwise it would wait for a body that never comes.
  auto res = (*conn)->ReadResponse(TestCtx(), true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Content-Length"), "12");
  // The connection is still in step: the next answer is the next request's.
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.method = "GET", .target = "/h"}));
  auto next = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(next);
  // Only HEAD is registered for the path, so GET gets 405. Had the server sent the 12 body bytes
  // after the HEAD answer, they would be read here in place of a status line.
  EXPECT_EQ(next->status, 405);
}

// The handler task writes what the socket takes at once and leaves the rest to the socket task:
// an answer far larger than a socket's send buffer arrives whole, and the connection goes on.
TEST(ServerTest, AnAnswerLargerThanTheSocketTakesArrivesWhole) {
  Server server;
  std::string big(16 << 20, '\0');
  // The pattern repeats every 23 bytes, which shares no factor with power-of-two buffer sizes, so
  // a lost, repeated or swapped block shows. Dropping 4096 bytes, for instance, shifts the letters
  // by two, since 4096 mod 23 is 2.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  server.Add("GET", "/big", Text(big));
  server.Add("GET", "/small", Text("small"));
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/big"}));
    auto res = (*conn)->ReadResponse(TestCtx());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body.size(), big.size());
    // Compared as a bool because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(res->body == big);
  }
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/small"}));
  auto res = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "small");
}

TEST(ServerTest, BodyOverTheLimitIs413AndClosesTheConnection) {
  Server server({.maxBodyBytes = 16});
  std::atomic<int> calls{0};
  server.Add("POST", "/", [&](Request& req, Response& res) -> rt::Error {
    calls++;
    res.String(200, req.body);
    return {};
  });
  Serving s(server);

  // Exactly 16 bytes is still within the limit; the refused requests below carry 17.
  auto ok = testing::Do(TestCtx(), s.Addr(), {.method = "POST", .body = std::string(16, 'a')});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(16, 'a'));

  // Declared too long, and sent chunked without a declared length.
  std::vector<std::string> raws = {
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') +
          "\r\n1\r\nd\r\n0\r\n\r\n",
  };
  // Sends both oversized requests, each on a new connection because a 413 ends the one it came on.
  // The chunk size "10" is hexadecimal, so the chunked request reaches 16 bytes with its first
  // chunk and passes the limit with the one-byte second chunk. A failed ASSERT in here leaves the
  // lambda, not the whole test.
  auto expectRefused = [&](const std::string& body, const std::string& contentType) {
    for (const auto& raw : raws) {
      auto conn = ClientConn::Dial(TestCtx(), s.Addr());
      ASSERT_TRUE(conn);
      ASSERT_FALSE((*conn)->SendRaw(TestCtx(), raw));
      auto res = (*conn)->ReadResponse(TestCtx());
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, 413);
      EXPECT_EQ(res->body, body);
      EXPECT_EQ(res->headers.Get("Content-Type"), contentType);
      EXPECT_TRUE((*conn)->ReadsEOF(TestCtx()));
    }
  };
  expectRefused("{\"message\":\"Request Entity Too Large\"}\n", "application/json");
  // A server's own answer keeps the status and the close.
  server.AnswerBodyTooLarge([](Response& res) { res.Send(200, "text/plain", "too long for this service"); });
  // The callback above passes 200 to Send, yet the status checked is still 413: only the body and
  // the content type come from it.
  expectRefused("too long for this service", "text/plain");
  // Only the 16-byte request reached the handler. The four refused ones, two before and two after
  // the custom answer was set, were turned away ahead of it.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  // Four handler tasks leave room for "/fast" to run while "/slow" sleeps, so the order of the
  // answers cannot be put down to a single busy task.
  Server server({.handlerThreads = 4});
  server.Add("GET", "/slow", [](Request&, Response& res) -> rt::Error {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.String(200, "slow");
    return {};
  });
  server.Add("GET", "/fast", Text("fast"));
  server.Add("POST", "/echo", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.body);
    return {};
  });
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  // All three requests go out in one write, so the later ones can already be waiting at the server
  // while the first is being handled. The POST's body also checks that the end of each request is
  // found correctly within the batch.
  std::string batch = testing::Encode({.target = "/slow"}) + testing::Encode({.target = "/fast"}) +
                      testing::Encode({.method = "POST", .target = "/echo", .body = "third"});
  ASSERT_FALSE((*conn)->SendRaw(TestCtx(), batch));
  for (std::string want : {"slow", "fast", "third"}) {
    auto res = (*conn)->ReadResponse(TestCtx());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, want);
  }
}

// A deferred answer comes from whichever task gives it, keeps the middleware's headers and the
// order of pipelined requests, reaches the request log with its final status, and a reply
// dropped unanswered still answers 500. Where handlers run on the socket tasks there is no
// deferring: the handler answers itself.
TEST(ServerTest, DeferredAnswersComeLaterFromAnyTask) {
  std::mutex mu;
  std::condition_variable parkedChanged;
  std::vector<std::shared_ptr<Reply>> parked;
  std::vector<std::string> logged;  // "<target> <status>", as the request logger saw them
  // quick: the routes run on the socket task rather than on the pool.
  auto routes = [&](Server& server, bool quick) {
    auto add = [&](std::string method, std::string path, Handler h) {
      if (quick) return server.AddQuick(std::move(method), std::move(path), std::move(h));
      server.Add(std::move(method), std::move(path), std::move(h));
    };
    // The header is set before next runs, so it is already on res when a handler calls Defer. The
    // checks below look for it on the deferred answers as well as on the direct one.
    server.Use([](Handler next) -> Handler {
      return [next](Request& req, Response& res) {
        res.headers.Set("X-Mw", "1");
        return next(req, res);
      };
    });
    // For a deferred request the status is known only once the reply is sent, so this callback can
    // run on the task that answers. That is why it takes mu.
    server.Use(RequestLogger([&](const Request& req, const RequestLogValues& v) {
      std::lock_guard lock(mu);
      logged.push_back(req.method + " " + req.target + " " + std::to_string(v.status));
    }));
    // Parks the reply and returns without answering, which leaves the request open for as long as
    // parked holds the pointer. An empty reply means that the server cannot defer here, and then
    // the handler must fill res itself.
    add("GET", "/later", [&](Request& req, Response& res) -> rt::Error {
      auto reply = Defer(req, res);
      if (!reply) {
        res.String(200, "direct");
        return {};
      }
      std::lock_guard lock(mu);
      parked.push_back(std::move(reply));
      parkedChanged.notify_all();
      return {};
    });
    // Nobody keeps the returned pointer, so the reply is gone, unanswered, before the handler
    // returns. The client must still get a 500, or the connection would stall on this request.
    add("GET", "/dropped", [](Request& req, Response& res) -> rt::Error {
      (void)Defer(req, res);
      return {};
    });
    // The answer is sent while the handler is still running. The result of Defer is used without a
    // check, so this route may be requested only where deferring works; the server without a pool
    // below is asked for "/later" alone.
    add("GET", "/at-once", [](Request& req, Response& res) -> rt::Error {
      Defer(req, res)->Send([](Response& r) { r.String(201, "at once"); });
      return {};
    });
    add("GET", "/fast", Text("fast"));
  };

  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick routes" : "routes on the pool");
    {
      std::lock_guard lock(mu);
      logged.clear();
    }
    Server pooled({.handlerThreads = 2});
    routes(pooled, quick);
    Serving s(pooled);
    ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
    auto conn = ClientConn::Dial(TestCtx(), s.Addr());
    ASSERT_TRUE(conn);
    // "/later" comes first and stays unanswered until the other thread replies, so the three
    // requests behind it must wait for their turn on the wire.
    ASSERT_FALSE((*conn)->SendRaw(TestCtx(), testing::Encode({.target = "/later"}) + testing::Encode({.target = "/fast"}) +
                                                 testing::Encode({.target = "/dropped"}) +
                                                 testing::Encode({.target = "/at-once"})));
    {
      std::unique_lock lock(mu);
      // Waits until the handler has handed its reply over, since the answering thread takes
      // parked.front() without checking. The predicate also covers a notification that came before
      // the wait began.
      ASSERT_TRUE(parkedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return parked.size() == 1; }));
    }
    // A plain thread is neither a socket task nor a handler task, so this shows that a reply may
    // be given from outside the server altogether.
    std::thread answerer([&] {
      std::shared_ptr<Reply> reply;
      {
        std::lock_guard lock(mu);
        reply = std::move(parked.front());
        parked.clear();
      }
      // Sent after mu is released: the request logger's callback locks mu too, and if it ran
      // inside Send on this thread, holding the mutex would deadlock.
      reply->Send([](Response& r) { r.String(202, "later"); });
    });
    answerer.join();
    struct Want {
      int status;
      std::string body;
    };
    for (const Want& w : std::vector<Want>{{202, "later"}, {200, "fast"}, {500, "{\"message\":\"Internal Server Error\"}\n"},
                                           {201, "at once"}}) {
      auto res = (*conn)->ReadResponse(TestCtx());
      ASSERT_TRUE(res) << w.body << ": " << res.error().Message();
      EXPECT_EQ(res->status, w.status) << w.body;
      EXPECT_EQ(res->body, w.body);
      EXPECT_EQ(res->headers.Get("X-Mw"), "1") << w.body;
    }
    {
      std::lock_guard lock(mu);
      // The order is left open because answers are put in order per connection, while the log
      // entries may be written by different tasks.
      EXPECT_THAT(logged, ::testing::UnorderedElementsAre("GET /later 202", "GET /fast 200", "GET /dropped 500",
                                                          "GET /at-once 201"));
    }
  }

  // With no handler tasks Defer gives no reply, so the same "/later" handler takes its fallback
  // branch and answers "direct".
  Server inlined({.handlerThreads = 0});
  routes(inlined, false);
  Serving si(inlined);
  ASSERT_FALSE(si.StartErr()) << si.StartErr().Message();
  auto res = testing::Do(TestCtx(), si.Addr(), {.target = "/later"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "direct");
}

TEST(ServerTest, ASlowHandlerDoesNotHoldUpOtherConnections) {
  Server server({.handlerThreads = 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  server.Add("GET", "/block", [&](Request&, Response& res) -> rt::Error {
    // A promise can be set only once, so "/block" may be requested a single time per test; a
    // second call would throw here.
    entered.set_value();
    released.wait();
    res.String(200, "done");
    return {};
  });
  server.Add("GET", "/fast", Text("fast"));
  Serving s(server);

  auto blocked = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(blocked);
  ASSERT_FALSE((*blocked)->Send(TestCtx(), {.target = "/block"}));
  // Makes sure the handler already occupies one of the two handler tasks before the fast requests
  // are sent. Without the wait they might be answered before "/block" had begun.
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) {
    auto res = testing::Do(TestCtx(), s.Addr(), {.target = "/fast"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "fast");
  }
  release.set_value();
  auto res = (*blocked)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
}

// Connections are handed round the socket tasks in turn: each task serves its share, also when
// it had none yet as the server started and no handler task holds the server open.
TEST(ServerTest, EverySocketTaskServesTheConnectionsHandedToIt) {
  for (int handlers : {0, 2}) {
    Server server({.ioThreads = 3, .handlerThreads = handlers});
    server.Add("GET", "/", Text("pooled"));
    server.AddQuick("GET", "/quick", Text("quick"));
    Serving s(server);
    ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
    // One deadline covers all the connections of a round, so a socket task that does not run shows
    // up as a failed read and not as a test that hangs.
    auto [ctx, cancel] = rt::WithTimeout(TestCtx(), std::chrono::seconds(20));
    // Open at once, so that they land on every task before any is served.
    std::vector<std::unique_ptr<ClientConn>> conns;
    // Six connections handed round three socket tasks give each task two, so a task that serves
    // nothing leaves two connections without an answer.
    for (int i = 0; i < 6; ++i) {
      auto conn = ClientConn::Dial(ctx, s.Addr());
      ASSERT_TRUE(conn) << conn.error().Message();
      conns.push_back(std::move(*conn));
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{{"/", "pooled"}, {"/quick", "quick"}}) {
        ASSERT_FALSE(conns[i]->Send(ctx, {.target = target}));
        auto res = conns[i]->ReadResponse(ctx);
        ASSERT_TRUE(res) << "handler tasks " << handlers << ", connection " << i << " " << target << ": " << res.error().Message();
        EXPECT_EQ(res->body, body);
      }
    }
    cancel();
  }
}

// A deferred answer's Dispatch runs its work at once on the connection's socket task and on a
// handler task, and hands it to the connection's socket task from any other task.
TEST(ServerTest, DispatchRunsOnTheConnectionsTaskOrAHandlerTask) {
  enum class From { kSocketTask, kHandlerTask, kOtherTask };
  struct Case {
    std::string name;
    From from;
  };
  const std::vector<Case> cases = {{"socket task", From::kSocketTask}, {"handler task", From::kHandlerTask}, {"other task", From::kOtherTask}};
  Server server({.ioThreads = 1, .handlerThreads = 2});
  std::mutex mu;
  std::thread::id socketTask;
  std::vector<std::thread> others;
  struct Seen {
    std::thread::id caller, ran;
  };
  std::map<std::string, Seen> seen;
  for (const auto& c : cases) {
    // The enum's number serves as the path, so the routes are "/0", "/1" and "/2". The route is
    // quick, so the handler itself runs on the socket task, and with ioThreads at 1 it records the
    // same thread id for each case.
    server.AddQuick("GET", "/" + std::to_string(static_cast<int>(c.from)), [&, c](Request& req, Response& res) -> rt::Error {
      auto reply = Defer(req, res);
      if (!reply) return NewHTTPError(500, "no reply");
      {
        std::lock_guard lock(mu);
        socketTask = std::this_thread::get_id();
      }
      // give can run after the handler has returned, so it holds c and reply by copy. What it uses
      // by reference, mu and seen, belongs to the test and not to the handler's frame.
      auto give = [&, c, reply] {
        const auto caller = std::this_thread::get_id();
        // The caller's id is taken before Dispatch and the running thread's id inside the work;
        // comparing the two later tells whether the work ran in place or was handed over.
        reply->Dispatch([&, c, reply, caller] {
          {
            std::lock_guard lock(mu);
            seen[c.name] = {caller, std::this_thread::get_id()};
          }
          reply->Send([](Response& r) { r.String(200, "given"); });
        });
      };
      // Calls give from the three kinds of thread: directly on the socket task, through the pool,
      // or on a new thread that is kept in others to be joined later.
      switch (c.from) {
        case From::kSocketTask:
          give();
          break;
        case From::kHandlerTask:
          if (!RunOnPool(req, give)) return NewHTTPError(500, "no pool");
          break;
        case From::kOtherTask: {
          std::lock_guard lock(mu);
          others.emplace_back(give);
          break;
        }
      }
      return {};
    });
  }
  Serving s(server);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
  for (const auto& c : cases) {
    auto res = testing::Do(TestCtx(), s.Addr(), {.target = "/" + std::to_string(static_cast<int>(c.from))});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->body, "given") << c.name;
  }
  for (auto& t : others) t.join();
  std::lock_guard lock(mu);
  for (const auto& c : cases) {
    ASSERT_TRUE(seen.contains(c.name)) << c.name;
    const Seen& got = seen[c.name];
    // From another thread the work must have moved to the socket task. In the other two cases it
    // must have run on the calling thread itself.
    if (c.from == From::kOtherTask) {
      EXPECT_EQ(got.ran, socketTask) << c.name;
      EXPECT_NE(got.caller, socketTask) << c.name;
    } else {
      EXPECT_EQ(got.ran, got.caller) << c.name;
    }
  }
  // Equal ids alone would also hold if the pool's work had run on the socket task, so this
  // confirms that the handler-task case really left it.
  EXPECT_NE(seen["handler task"].ran, socketTask);
}

// A quick route runs on its connection's socket task, connections are handed round the
// socket tasks, and work that may block goes to the pool (the socket task serves on meanwhile).
TEST(ServerTest, QuickRoutesRunOnTheSocketTasksAndHandBlockingWorkToThePool) {
  Server server({.ioThreads = 2, .handlerThreads = 2});
  std::mutex mu;
  std::set<std::thread::id> socketTasks;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> working;
  server.AddQuick("GET", "/where", [&](Request&, Response& res) -> rt::Error {
    std::lock_guard lock(mu);
    socketTasks.insert(std::this_thread::get_id());
    res.String(200, "here");
    return {};
  });
  server.AddQuick("GET", "/slow", [&](Request& req, Response& res) -> rt::Error {
    auto reply = Defer(req, res);
    // The job holds reply by copy, which keeps the request open after the handler returns. The
    // handler therefore gives its socket task back at once, while the job blocks on released.
    bool queued = RunOnPool(req, [&, reply] {
      {
        std::lock_guard lock(mu);
        // This check means something only because both socket tasks have put their ids into the
        // set before "/slow" is requested.
        EXPECT_EQ(socketTasks.count(std::this_thread::get_id()), 0U) << "pool work ran on a socket task";
      }
      working.set_value();
      released.wait();
      reply->Send([](Response& r) { r.String(200, "done"); });
    });
    EXPECT_TRUE(queued);
    return {};
  });
  Serving s(server);
  ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();

  // Two connections, one request each: one socket task each.
  std::vector<std::unique_ptr<ClientConn>> conns;
  for (int i = 0; i < 2; ++i) {
    auto conn = ClientConn::Dial(TestCtx(), s.Addr());
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/where"}));
    auto res = (*conn)->ReadResponse(TestCtx());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "here");
    conns.push_back(std::move(*conn));
  }
  {
    std::lock_guard lock(mu);
    // Two connections handed to two tasks in turn must show two thread ids; a single id would mean
    // that one task serves both.
    EXPECT_EQ(socketTasks.size(), 2U);
  }

  // Both socket tasks serve while the slow request's work blocks on the pool.
  auto slow = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(slow);
  ASSERT_FALSE((*slow)->Send(TestCtx(), {.target = "/slow"}));
  // From here on the job is known to be blocking a handler task, so the "/where" answers that
  // follow are given during the block and not before it.
  working.get_future().wait();
  for (auto& conn : conns) {
    ASSERT_FALSE(conn->Send(TestCtx(), {.target = "/where"}));
    auto res = conn->ReadResponse(TestCtx());
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "here");
  }
  release.set_value();
  auto res = (*slow)->ReadResponse(TestCtx());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "done");

  // Without a pool there is nowhere to hand the work.
  Request outside;
  // A Request that did not come from a server's connection has no pool behind it. RunOnPool then
  // reports false and must drop the work without running it.
  EXPECT_FALSE(RunOnPool(outside, [] { ADD_FAILURE() << "ran without a pool"; }));
}

TEST(ServerTest, ShutdownLetsTheRequestInProgressFinish) {
  Server server;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  server.Add("GET", "/work", [&](Request&, Response& res) -> rt::Error {
    entered.set_value();
    released.wait();
    res.String(200, "finished");
    return {};
  });
  server.Add("GET", "/fast", Text("fast"));
  Serving s(server);

  // One idle keep-alive connection and one with a request in progress.
  auto idle = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(idle);
  ASSERT_FALSE((*idle)->Send(TestCtx(), {.target = "/fast"}));
  ASSERT_TRUE((*idle)->ReadResponse(TestCtx()));
  auto busy = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(busy);
  ASSERT_FALSE((*busy)->Send(TestCtx(), {.target = "/work"}));
  // Shutdown must find this request in progress. If it began before the handler was entered, the
  // test would check a different case.
  entered.get_future().wait();

  // Shutdown blocks until the busy connection is done, and that connection is released only
  // further down, so the call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(10));
    return server.Shutdown(ctx);
  });
  // The idle connection is closed and no new connection is accepted.
  EXPECT_TRUE((*idle)->ReadsEOF(TestCtx()));
  // The listener closes on the server's own task, so a few more connections may still get through.
  // The loop retries up to 100 times, 10 ms apart, before the check below insists on a refusal.
  for (int i = 0; i < 100; ++i) {
    auto c = Dial(TestCtx(), "tcp", s.Addr());
    if (!c) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Dial(TestCtx(), "tcp", s.Addr()));
  // Shutdown must still be waiting, because "/work" has not been released; an early return would
  // mean it gave up on the request.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  release.set_value();
  auto res = (*busy)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "finished");
  // The answer tells the client that the connection ends here, although the client had asked for
  // nothing of the kind.
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_FALSE(shutdown.get());
  EXPECT_TRUE(rt::Is(s.Served(), ErrServerClosed));
  // A server that was shut down does not start again.
  EXPECT_TRUE(rt::Is(server.Start("127.0.0.1:0"), ErrServerClosed));
}

TEST(ServerTest, ShutdownGivesUpAtTheDeadlineAndCancelsTheRequest) {
  Server server;
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  server.Add("GET", "/stuck", [&](Request& req, Response& res) -> rt::Error {
    entered.set_value();
    // Nothing in the test wakes this wait. It ends when Shutdown reaches its deadline and cancels
    // the context from which the requests' contexts descend.
    req.ctx.WaitDone();
    sawCancel = true;
    res.String(200, "late");
    return {};
  });
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/stuck"}));
  entered.get_future().wait();
  // The handler cannot finish by itself, so the 100 ms run out, and Stop must return the
  // deadline's error. The late answer is never delivered: the client sees the connection end
  // without a byte.
  rt::Error err = s.Stop(std::chrono::milliseconds(100));
  EXPECT_TRUE(rt::Is(err, rt::ErrDeadlineExceeded)) << err.Message();
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE((*conn)->ReadsEOF(TestCtx()));
}

TEST(ServerTest, HandlerTimeoutEndsTheRequestContext) {
  Server server({.handlerTimeout = std::chrono::milliseconds(50)});
  server.Add("GET", "/wait", [](Request& req, Response& res) -> rt::Error {
    // The time-out ends the context but does not interrupt the handler, which has to watch the
    // context itself. Its own answer is still sent afterwards, here as a 503.
    req.ctx.WaitDone();
    res.String(503, req.ctx.Err().Message());
    return {};
  });
  Serving s(server);
  auto res = testing::Do(TestCtx(), s.Addr(), {.target = "/wait"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "context deadline exceeded");
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  // The read time-out stays at its default of 30 s; only the wait between requests is shortened.
  // The first request is answered normally, and the clock being tested runs after it.
  Server server({.idleTimeout = std::chrono::milliseconds(100)});
  server.Add("GET", "/", Text("x"));
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/"}));
  ASSERT_TRUE((*conn)->ReadResponse(TestCtx()));
  EXPECT_TRUE((*conn)->ReadsEOF(TestCtx()));
}

// A raw connection from a loopback address of the test's choosing (every 127.x.y.z is the
// loopback), so that connections count as different clients.
class FromAddress {
 public:
  FromAddress(const std::string& source, const std::string& serverAddr) {
    auto hp = SplitHostPort(serverAddr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(hp ? hp->port : 0);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // The bind comes before the connect because that fixes the source address the server sees; the
    // local port stays 0, so the kernel picks one. The chain stops at the first failure, and then
    // Connected reports false.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~FromAddress() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return ok_; }
  // Whether the server closes the connection (without a byte) within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait) const {
    // poll reports one descriptor both for data and for a close, so the recv tells them apart: 0
    // is an orderly close, while a byte or an error counts as not closed. A wait of 0 ms just
    // looks at the present state.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // Sends a GET / and reads the status line.
  bool Answers() const {
    std::string req = testing::Encode({.target = "/"}, false);
    // MSG_NOSIGNAL matters because the server may already have closed a connection past the cap.
    // The send then fails with an error, where a SIGPIPE would end the test process.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[256];
    // "HTTP/1.1 200" is 12 bytes long, and TCP may deliver it in pieces, so the loop reads until
    // at least that much is there. The 10 s limit applies to each wait, not to the whole loop.
    while (got.size() < 12) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10'000) != 1) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200");
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Past a listener's caps a new connection is closed at once, before a byte; under the
// per-client cap other clients are served meanwhile, and a place given back is taken again. A
// peer of the uncapped ranges (a proxy, many clients' connections) is counted in all only.
TEST(ServerTest, ConnectionsPastTheCapsAreClosedAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int maxConns;
    int maxPerClient;
    std::vector<std::string> held;  // idle connections, from these addresses, all let in
    std::string refused;            // the next one, closed at once
    std::string other;              // a client still served ("" : none, the total is reached)
    std::vector<std::string> uncapped = {};
  };
  for (const Case& c : std::vector<Case>{
           {"per client", 0, 2, {"127.0.0.2", "127.0.0.2"}, "127.0.0.2", "127.0.0.3"},
           {"in all", 3, 0, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, "127.0.0.5", ""},
           {"a proxy past the per-client cap, another peer held to it", 0, 2,
            {"127.0.0.3", "127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.3", "127.0.0.2",
            {"127.0.0.2/32"}},
           {"a proxy within the total", 3, 1, {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, "127.0.0.2", "",
            {"127.0.0.2/32"}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<IPNet> uncapped;
    for (const auto& n : c.uncapped) uncapped.push_back(*IPNet::Parse(n));
    Server server({.maxConns = c.maxConns, .maxConnsPerClient = c.maxPerClient, .uncappedPeers = uncapped});
    server.Add("GET", "/", Text("x"));
    Serving s(server);
    std::vector<std::unique_ptr<FromAddress>> held;
    for (const auto& from : c.held) {
      held.push_back(std::make_unique<FromAddress>(from, s.Addr()));
      ASSERT_TRUE(held.back()->Connected());
    }
    FromAddress refused(c.refused, s.Addr());
    ASSERT_TRUE(refused.Connected());  // the kernel's accept; the server closes it
    EXPECT_TRUE(refused.ClosedWithin(10s));
    if (!c.other.empty()) {
      EXPECT_TRUE(FromAddress(c.other, s.Addr()).Answers());
    }
    // Refusing the extra connection must not have cost any of the admitted ones their place.
    for (const auto& h : held) EXPECT_FALSE(h->ClosedWithin(0ms));
    // One held connection goes; its place is taken again (its close may still be on its way).
    held.front().reset();
    // Each try opens a new connection, and those made before the server notices the close are
    // refused as before, so the check repeats until one is answered.
    EXPECT_TRUE(fakechain::FakeServer::Eventually([&] { return FromAddress(c.refused, s.Addr()).Answers(); }));
  }
}

// A connection that never sends its first request is closed after the first-head deadline,
// not after the (longer) time to read a request.
TEST(ServerTest, FirstRequestHeadHasItsOwnDeadline) {
  using namespace std::chrono_literals;
  // The two limits lie far apart on purpose: a close within the 10 s allowed below can come only
  // from the 100 ms limit, since the read time-out is 60 s.
  Server server({.readTimeout = 60s, .firstHeadTimeout = 100ms});
  server.Add("GET", "/", Text("x"));
  Serving s(server);
  FromAddress silent("127.0.0.2", s.Addr());
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ClosedWithin(10s));
  EXPECT_TRUE(FromAddress("127.0.0.2", s.Addr()).Answers());
}

TEST(ServerTest, MalformedRequestIs400) {
  Server server;
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  // The Host line lacks its colon. No route is registered, so a request that got past parsing
  // would be answered 404; the 400 shows that it was stopped earlier.
  ASSERT_FALSE((*conn)->SendRaw(TestCtx(), "GET / HTTP/1.1\r\nHost t\r\n\r\n"));
  auto res = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(ServerTest, ExpectContinueGetsTheBodyRead) {
  Server server;
  server.Add("POST", "/", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.body);
    return {};
  });
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  // The client holds the four body bytes back until the interim 100 arrives. A server that waited
  // silently for the body would leave both sides waiting.
  ASSERT_FALSE((*conn)->SendRaw(TestCtx(), "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_FALSE((*conn)->SendRaw(TestCtx(), "body"));
  auto res = (*conn)->ReadResponse(TestCtx());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "body");
}

TEST(ServerTest, PortInUseFailsStartAtOnce) {
  auto taken = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  Server server;
  // Start is called on the test's own thread, because a failed listen must return at once. If it
  // succeeded, it would block here.
  rt::Error err = server.Start((*taken)->Addr());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("listen tcp " + (*taken)->Addr() + ": bind: address already in use"));
  EXPECT_FALSE(server.Shutdown(TestCtx()));
}

TEST(ServerTest, ServesOnAUnixSocketAndIPv6Loopback) {
  // The process id in the name keeps test processes that run at the same time from using the same
  // socket path.
  auto dir = std::filesystem::temp_directory_path() / ("tw-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  Server server;
  server.Add("GET", "/who", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.remoteAddr);
    return {};
  });
  {
    // The inner scope stops the server before the directory that holds its socket is removed.
    Serving s(server, path, "unix");
    ASSERT_FALSE(s.StartErr()) << s.StartErr().Message();
    EXPECT_EQ(s.Addr(), path);
    auto conn = ClientConn::Dial(TestCtx(), path, "unix");
    ASSERT_TRUE(conn);
    ASSERT_FALSE((*conn)->Send(TestCtx(), {.target = "/who"}));
    auto res = (*conn)->ReadResponse(TestCtx());
    ASSERT_TRUE(res);
    // The client's end of a Unix socket has no path bound to it, and the server reports such a
    // peer as "@".
    EXPECT_EQ(res->body, "@");
  }
  std::filesystem::remove_all(dir);

  Server v6;
  v6.Add("GET", "/who", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.remoteAddr);
    return {};
  });
  Serving s6(v6, "[::1]:0");
  ASSERT_FALSE(s6.StartErr()) << s6.StartErr().Message();
  // Port 0 lets the kernel choose the port, so only the bracketed address can be checked.
  EXPECT_THAT(s6.Addr(), ::testing::StartsWith("[::1]:"));
  auto res = testing::Do(TestCtx(), s6.Addr(), {.target = "/who"});
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, ::testing::StartsWith("[::1]:"));
}

TEST(ServerTest, MiddlewareRunsServerWideFirstThenPerRoute) {
  Server server;
  auto tag = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](Request& req, Response& res) -> rt::Error {
        // Add appends where Set would replace, so the request collects one X-Trace value per
        // middleware in the order they run, and the handler joins them into its answer.
        req.headers.Add("X-Trace", name);
        return next(req, res);
      };
    };
  };
  server.Add("GET", "/", [](Request& req, Response& res) -> rt::Error {
    std::string trace;
    for (auto v : req.headers.Values("X-Trace")) trace += std::string(v) + ">";
    res.String(200, trace + req.routePath);
    return {};
  }, {tag("route")});
  server.Use(tag("outer"));  // added after the route: still runs first
  server.Use(tag("inner"));
  Serving s(server);
  auto res = testing::Do(TestCtx(), s.Addr(), {.target = "/"});
  ASSERT_TRUE(res);
  // The first added server-wide middleware is the outermost. The route's own tag comes last,
  // although it was registered before both Use calls, because routes are recomposed when
  // middleware is added.
  EXPECT_EQ(res->body, "outer>inner>route>/");
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

TEST(ServerTest, HandlersOnTheSocketTasksWhenThePoolIsOff) {
  Server server({.handlerThreads = 0});
  server.Add("POST", "/echo", [](Request& req, Response& res) -> rt::Error {
    res.String(200, req.body);
    return {};
  });
  Serving s(server);
  auto conn = ClientConn::Dial(TestCtx(), s.Addr());
  ASSERT_TRUE(conn);
  // Both requests arrive together on one connection, so the socket task must run the first handler
  // and write its answer before it goes on to the second.
  ASSERT_FALSE((*conn)->SendRaw(TestCtx(), testing::Encode({.method = "POST", .target = "/echo", .body = "a"}) +
                                               testing::Encode({.method = "POST", .target = "/echo", .body = "b"})));
  for (std::string want : {"a", "b"}) {
    auto res = (*conn)->ReadResponse(TestCtx());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
  }
  EXPECT_FALSE(s.Stop());
  EXPECT_TRUE(rt::Is(s.Served(), ErrServerClosed));
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

// Resident memory of this process (server and client both live here).
using testing::ResidentBytes;

// Requests an attacker or a smuggling proxy would send, on raw sockets. Each is answered
// or its connection closed, and a connection opened before it is served on as usual.
class HostileRequestTest : public ::testing::Test {
 protected:
  // Both servers get the same routes and differ only in their head limit, so a case can pick
  // either one without other changes.
  HostileRequestTest() {
    for (Server* server : {&plain_, &roomy_}) {
      server->Add("POST", "/", [](Request& req, Response& res) -> rt::Error {
        // The number of Host fields is part of the answer, so a Host sent in a trailer would show
        // up as "2 host" if it were merged into the headers.
        res.String(200, std::to_string(req.headers.Values("Host").size()) + " host, " + req.body);
        return {};
      });
      server->Add("GET", "/", Text("fine"));
      server->Add("GET", "/throw", [](Request&, Response&) -> rt::Error { throw std::runtime_error("handler broke"); });
    }
  }

  ~HostileRequestTest() override { timeout_.second(); }

  // The other client: its keep-alive connection still gets answers.
  void ExpectOtherClientServed(ClientConn& other, const std::string& name) {
    // A failed ASSERT here ends this helper only; the calling test goes on with its next line.
    ASSERT_FALSE(other.Send(ctx_, {.target = "/"})) << name;
    auto res = other.ReadResponse(ctx_);
    ASSERT_TRUE(res) << name << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200) << name;
  }

  // The test's own time budget (the sanitizer builds run it slowly).
  std::pair<rt::Context, rt::CancelFunc> timeout_ = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(120));
  // Refers into timeout_, so it must stay declared after it: members are initialized in the order
  // of declaration.
  const rt::Context& ctx_ = timeout_.first;
  Server plain_;
  Server roomy_{{.maxHeaderBytes = 1 << 20}};
};

TEST_F(HostileRequestTest, EachIsAnsweredOrClosedWhileOthersAreServed) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    bool roomy;  // on the server whose head limit is 1 MiB
    std::string raw;
    int wantStatus;  // 0: closed without an answer
    bool wantClose;
    std::string wantBody;  // checked when not empty
  };
  // A GET head of exactly n bytes (n above 60) in the request line, two fields and padding.
  auto headOf = [](size_t n) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-A: ";
    // The fixed parts take 41 bytes, 30 in start and 11 around the second field. For n = 65,536
    // the padding is 65,495, split into 32,747 and 32,748, so neither field comes near the limit
    // alone. An n below 41 would wrap around, as the type is unsigned.
    const size_t pad = n - start.size() - std::string("\r\nX-B: \r\n\r\n").size();
    return start + std::string(pad / 2, 'a') + "\r\nX-B: " + std::string(pad - pad / 2, 'b') + "\r\n\r\n";
  };
  // Several rows pair parts that fit alone but not together, such as a 40 KiB header field with a
  // 30 KiB trailer field against the 64 KiB limit. The 65,534-byte trailer value runs on both
  // servers: the small one refuses it by its head limit with 431, while the roomy one gets as far
  // as the parser's field size and answers 400.
  std::vector<Case> cases = {
      {"head of two fields at the limit", false, headOf(64 << 10), 200, false, "fine"},
      {"head of two fields a byte past the limit", false, headOf((64 << 10) + 1), 431, true, ""},
      {"head of two fields of 40 KiB each", false,
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(40 << 10, 'a') + "\r\nX-B: " + std::string(40 << 10, 'b') + "\r\n\r\n",
       431, true, ""},
      {"request line and a field under the limit each, over it together", false,
       "GET /" + std::string(40 << 10, 't') + " HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(40 << 10, 'a') + "\r\n\r\n", 431,
       true, ""},
      {"trailer field value of 65,534 bytes", false, chunked + "0\r\nX-T: " + std::string(65534, 'a') + "\r\n\r\n", 431, true, ""},
      {"the same past the parser's field size", true, chunked + "0\r\nX-T: " + std::string(65534, 'a') + "\r\n\r\n", 400, true, ""},
      {"trailer over the head limit", false, chunked + "1\r\nb\r\n0\r\n" + std::string(70 << 10, 'x') + "\r\n\r\n", 431, true, ""},
      {"trailer with the head, over the limit", false,
       "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40 << 10, 'p') + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(30 << 10, 't') + "\r\n\r\n",
       431, true, ""},
      {"small trailer fields are no headers", false, chunked + "2\r\nok\r\n0\r\nHost: y\r\nX-T: 1\r\n\r\n", 200, false, "1 host, ok"},
      {"no Host", false, "GET / HTTP/1.1\r\n\r\n", 400, true, ""},
      {"two Host fields", false, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true, ""},
      {"no Host in HTTP/1.0", false, "GET / HTTP/1.0\r\n\r\n", 200, true, "fine"},
      {"coding other than chunked", false, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, true, ""},
      {"chunked not last", false, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, true, ""},
      {"chunked twice", false, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, true, ""},
      {"empty coding", false, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n", 400, true, ""},
      {"codings over two fields, chunked last", false,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, false,
       "1 host, hi"},
      {"handler that throws", false, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, false, ""},
  };
  Serving plain(plain_);
  Serving roomy(roomy_);
  for (const auto& c : cases) {
    const Serving& s = c.roomy ? roomy : plain;
    auto other = ClientConn::Dial(ctx_, s.Addr());
    ASSERT_TRUE(other) << c.name;
    // The first answer shows that this connection works before the odd request is sent, so a
    // failure at the end of the round can be put down to that request.
    ExpectOtherClientServed(**other, c.name);

    auto conn = ClientConn::Dial(ctx_, s.Addr());
    ASSERT_TRUE(conn) << c.name;
    ASSERT_FALSE((*conn)->SendRaw(ctx_, c.raw)) << c.name;
    if (c.wantStatus != 0) {
      auto res = (*conn)->ReadResponse(ctx_);
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->status, c.wantStatus) << c.name;
      if (!c.wantBody.empty()) {
        EXPECT_EQ(res->body, c.wantBody) << c.name;
      }
    }
    if (c.wantClose) {
      // Reading the end right after the answer also shows that nothing else was sent. In the gzip
      // case a second GET follows the refused request, and its bytes must not be answered as a
      // request of their own.
      EXPECT_TRUE((*conn)->ReadsEOF(ctx_)) << c.name;
    } else {
      // A normal request on the same connection shows that exactly the bytes of the previous one
      // were consumed, its trailer included.
      ExpectOtherClientServed(**conn, c.name + " (same connection)");
    }
    ExpectOtherClientServed(**other, c.name);
  }
}

// 32 MiB of 1,000-byte trailer fields: refused at the head limit, and the memory it took is
// given back.
TEST_F(HostileRequestTest, AnOversizedTrailerIsRefusedAndItsMemoryReleased) {
  Serving s(plain_);
  auto other = ClientConn::Dial(ctx_, s.Addr());
  ASSERT_TRUE(other);
  ExpectOtherClientServed(**other, "before");
  [[maybe_unused]] const size_t before = ResidentBytes();

  auto conn = ClientConn::Dial(ctx_, s.Addr());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->SendRaw(ctx_, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  std::string fields;
  // Each field comes to 1,000 bytes whatever the length of its number: for i = 5 that is 3 + 1 + 2
  // + 992 + 2, with the line end counted. The 64 fields make a block of 64,000 bytes that is sent
  // again and again.
  for (int i = 0; i < 64; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(1000 - 7 - std::to_string(i).size(), 'f') + "\r\n";
  std::atomic<bool> answered{false};
  // Sending runs on a second thread because the server answers before it has taken all 32 MiB. A
  // single thread could block in Write while the answer waits to be read. A failed write is an
  // expected way to end, as the server closes the connection.
  auto sender = std::async(std::launch::async, [&] {
    for (size_t sent = 0; sent < (32u << 20) && !answered.load(); sent += fields.size()) {
      if ((*conn)->Raw().Write(ctx_, fields)) return;  // the server closed
    }
  });
  auto res = (*conn)->ReadResponse(ctx_);
  answered = true;
  // The sender uses conn, fields and answered by reference, so it is waited for before the checks
  // that can leave the test early.
  sender.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 431);
  EXPECT_TRUE((*conn)->ReadsEOF(ctx_));
  ExpectOtherClientServed(**other, "after");
#if !defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow memory grows with what the server touched, so resident memory
  // says nothing about the request's buffers there.
  const size_t after = ResidentBytes();
  // The margin of 4 MiB allows for ordinary growth but is far below the 32 MiB offered, so trailer
  // data kept after the refusal would exceed it.
  EXPECT_LT(after, before + (4u << 20)) << "resident before " << before << ", after " << after;
#endif
}

}  // namespace
}  // namespace tw::http
