#pragma once

// Posts request bodies to one plain-HTTP/1.1 endpoint without a task waiting for the answer:
// kept-alive connections hand each answer to a callback. A post made on a server's socket task
// goes out over connections on that task's event loop, and its answer comes back there (the
// task that writes that connection's answers); posts from any other task go through the
// poster's own. For relays that would otherwise hold a task per round trip.
//
//   auto poster = http::NewPoster({.url = "http://127.0.0.1:8545/"});
//   (*poster)->Post(ctx, body, [](rt::Result<http::PostAnswer> answer) { ... });
//   (*poster)->Close();   // fails what is still in flight, joins the task

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::http {

inline const rt::Sentinel ErrPosterClosed{"poster is closed"};

struct PosterSettings {
  // http://host:port[/path]; no user information, no TLS.
  std::string url;
  // Connections at most, on each socket task and on the poster's own; posts past it wait for one.
  int maxConnections = 16;
  // Larger answers fail the post.
  size_t maxResponseBytes = 32 << 20;
  std::chrono::milliseconds connectTimeout{30'000};
  // A kept-alive connection idle for longer is not used again.
  std::chrono::milliseconds idleTimeout{30'000};
  // Sent with every post (Host and Content-Length are set by the poster).
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
};

// An answer of any status.
struct PostAnswer {
  int status = 0;
  std::string body;
};

class Poster {
 public:
  virtual ~Poster() = default;
  using Done = std::function<void(rt::Result<PostAnswer>)>;
  // done runs once: on the socket task that posted (posts from one), else on the poster's own
  // task, or on the caller's when the poster is closed. When ctx
  // ends first the post fails with ctx's error. A kept-alive connection that turns out closed
  // before any answer came is replaced once.
  virtual void Post(const rt::Context& ctx, std::string body, Done done) = 0;
  // As Post, bounded by a deadline rather than a context: past it the post fails with
  // rt::ErrDeadlineExceeded. No timer or registration per post (a few checks on the poster's
  // task), for callers that post often and only need a bound.
  virtual void PostBy(std::chrono::steady_clock::time_point deadline, std::string body, Done done) = 0;
  // Fails what is in flight or waiting with ErrPosterClosed (on the socket tasks, for theirs),
  // closes the connections and joins the task. Safe to call more than once. When a server
  // stops, the posts in flight on its socket tasks fail so before the tasks end.
  virtual void Close() = 0;
};

// Fails for a URL it cannot serve (another scheme, user information, no host).
rt::Result<std::shared_ptr<Poster>> NewPoster(PosterSettings settings);

}  // namespace tw::http
