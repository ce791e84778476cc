#pragma once

// A response written while it is produced, for bodies too large to hold (archives, exports).
// The handler takes the connection over, the head goes out with "Transfer-Encoding: chunked",
// each Write sends one chunk and returns once the socket has taken it, so a client that reads
// slowly slows the writer down (and one that stops reading lets a write run into its
// deadline). Finish sends the last chunk; Abort, or letting go of the stream without Finish,
// closes the connection without it, so the client sees a body cut off rather than one that
// looks complete. The connection closes after the stream in every case.
//
//   auto s = http::StartStream(req, res, 200, headers);
//   if (!s) return s.error();
//   for (...) if (auto err = (*s)->Write(req.Ctx(), chunk)) return err;   // aborted
//   return (*s)->Finish(req.Ctx());

#include <chrono>
#include <memory>
#include <span>

#include "internal/platform/http/http.hpp"
#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::http {

inline const rt::Sentinel ErrStreamBroken{"http: response stream broken"};

class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Aborts when neither Finish nor Abort was called.
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // One chunk (an empty span sends nothing). Fails with ctx's error, a deadline or
  // ErrStreamBroken; after a failure the connection is closed and every later call fails.
  rt::Error Write(const rt::Context& ctx, std::span<const uint8_t> data);
  // The last chunk, then the connection closes.
  rt::Error Finish(const rt::Context& ctx);
  // Closes the connection without the last chunk.
  void Abort();

 private:
  std::shared_ptr<Impl> impl_;
};

struct StreamSettings {
  // Limit for each write (head and chunks).
  std::chrono::milliseconds writeTimeout{30'000};
};

// Takes the request's connection over and sends the head with the status and headers of res
// (Content-Length and Transfer-Encoding are set by the stream). res is marked as taken over.
rt::Result<std::shared_ptr<ResponseStream>> StartStream(Request& req, Response& res, int status,
                                                        StreamSettings settings = {});

}  // namespace tw::http
