/*
 * Sends a chunked HTTP/1.1 response over a connection taken away from the server. StartStream
 * wraps the taken socket, registers it with the server's core and sends the head; Write and Finish
 * then frame their bytes and pass them to Send. Send blocks its caller while the socket work runs
 * on the stream's executor, which is also where the socket gets closed. Two flags decide what is
 * still possible: ended is set once by whichever of Finish, Abort or the destructor comes first,
 * and broken is set when a write fails or the server forces the connection shut.
 */
#include "internal/platform/http/stream.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "internal/platform/http/server_internal.hpp"

namespace tw::http {

namespace bhttp = beast::http;
using error_code = boost::system::error_code;

// The part that does not depend on the socket type. Send waits on a condition variable for work
// done on the executor, so another thread has to run that executor while a caller is blocked here.
struct ResponseStream::Impl : public Tracked {
  // Starts one write of the buffers on the connection's strand; done(ec) runs there.
  virtual void StartWrite(std::shared_ptr<std::string> bytes, std::function<void(error_code)> done) = 0;
  // Returns before the socket is closed, since the close is only posted; calling it again does no
  // harm.
  virtual void Kill() = 0;

  // Runs one write and waits for it, ctx and the deadline; either of the last two kills.
  rt::Error Send(const rt::Context& ctx, std::string bytes) {
    // Held for the whole write, so chunks of concurrent callers cannot mix on the wire. broken is
    // read under it, so a caller that queued behind a failing write fails too.
    std::lock_guard write(writeMu);
    if (broken.load()) return ErrStreamBroken;
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      error_code ec;
    };
    // Shared with both callbacks, because the one registered on ctx may still be running when Send
    // returns.
    auto w = std::make_shared<Wait>();
    StartWrite(std::make_shared<std::string>(std::move(bytes)), [w](error_code ec) {
      std::lock_guard lock(w->mu);
      w->ec = ec;
      w->done = true;
      w->cv.notify_all();
    });
    auto reg = ctx.OnDone([w] {
      std::lock_guard lock(w->mu);
      w->cv.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout;
    std::unique_lock lock(w->mu);
    rt::Error stop;
    // A write that completes just as the deadline passes counts as done; the result is then taken
    // from ec.
    while (!w->done && !stop) {
      if (ctx.Done()) stop = ctx.Err();
      else if (w->cv.wait_until(lock, deadline) == std::cv_status::timeout && !w->done) stop = rt::ErrDeadlineExceeded;
    }
    // The lock is let go around Kill, then the wait goes on until the write's handler has run.
    // Closing the socket makes the pending write complete with an error, so no write is left under
    // way when Send returns.
    if (stop) {
      broken = true;
      lock.unlock();
      Kill();
      lock.lock();
      w->cv.wait(lock, [&] { return w->done; });
      return stop;
    }
    if (w->ec) {
      broken = true;
      lock.unlock();
      Kill();
      return rt::Wrap(ErrStreamBroken.Message(), rt::New(w->ec.message()));
    }
    return {};
  }

  std::shared_ptr<Server::Core> core;
  std::chrono::milliseconds writeTimeout{30'000};
  std::mutex writeMu;
  std::atomic<bool> broken{false};
  std::atomic<bool> ended{false};  // finished or aborted
};

namespace {

template <class Stream>
class StreamImpl final : public ResponseStream::Impl, public std::enable_shared_from_this<StreamImpl<Stream>> {
 public:
  explicit StreamImpl(Stream s) : stream_(std::move(s)) {}
  ~StreamImpl() override {
    if (core) core->Untrack(this);
  }

  void StartWrite(std::shared_ptr<std::string> bytes, std::function<void(error_code)> done) override {
    // The handlers hold self and bytes, which keeps the socket and the buffer alive until the
    // write has ended, even if every other owner has let go.
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), bytes, done = std::move(done)] {
      // A write posted behind a close must still report back, or Send would wait for its handler
      // forever.
      if (self->closed_) return done(asio::error::operation_aborted);
      asio::async_write(self->stream_.socket(), asio::buffer(*bytes),
                        [self, bytes, done](error_code ec, size_t) { done(ec); });
    });
  }

  void Kill() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseOnStrand(); });
  }
  // A stream in progress is let finish at a graceful stop; a forced one cuts it.
  void OnShutdown() override {}
  void ForceClose() override {
    broken = true;
    Kill();
  }

 private:
  // Runs on the executor only, as does the check in StartWrite, so closed_ needs no lock.
  void CloseOnStrand() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.close();
    if (core) core->Untrack(this);
  }

  Stream stream_;
  bool closed_ = false;
};

// The chunk size in hexadecimal: 300 bytes give "12c" and a line break.
std::string ChunkHeader(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

}  // namespace

ResponseStream::~ResponseStream() {
  if (impl_ && !impl_->ended.exchange(true)) impl_->Kill();
}

rt::Error ResponseStream::Write(const rt::Context& ctx, std::span<const uint8_t> data) {
  if (impl_->ended.load()) return ErrStreamBroken;
  // A chunk of size zero is the end mark of a chunked body, so an empty span must not be framed.
  if (data.empty()) return {};
  std::string bytes = ChunkHeader(data.size());
  bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  bytes += "\r\n";
  return impl_->Send(ctx, std::move(bytes));
}

// Sets ended before sending, so a Write that starts later is refused and cannot follow the last
// chunk. The connection is closed whether or not that chunk went out.
rt::Error ResponseStream::Finish(const rt::Context& ctx) {
  if (impl_->ended.exchange(true)) return ErrStreamBroken;
  rt::Error err = impl_->Send(ctx, "0\r\n\r\n");
  impl_->Kill();
  return err;
}

// A Write blocked in another task is woken by this: its socket write ends with an error and it
// returns a broken stream.
void ResponseStream::Abort() {
  if (!impl_->ended.exchange(true)) impl_->Kill();
}

rt::Result<std::shared_ptr<ResponseStream>> StartStream(Request& req, Response& res, int status, StreamSettings settings) {
  if (!req.conn) return NewHTTPError(500, "http: connection cannot be taken over");
  TakenStream taken = req.conn->Take();
  std::shared_ptr<ResponseStream::Impl> impl;
  if (auto* tcp = std::get_if<TcpStream>(&taken)) {
    // Switches off the stream's own timer; from here on the limit is the deadline that Send sets
    // for each write.
    tcp->expires_never();
    impl = std::make_shared<StreamImpl<TcpStream>>(std::move(*tcp));
  } else if (auto* unix = std::get_if<UnixStream>(&taken)) {
    unix->expires_never();
    impl = std::make_shared<StreamImpl<UnixStream>>(std::move(*unix));
  } else {
    return NewHTTPError(500, "http: connection cannot be taken over");
  }
  res.hijacked = true;
  impl->core = req.conn->core;
  impl->writeTimeout = settings.writeTimeout;
  // Tracked before stopping is read, so a stop that has already begun is noticed here after the
  // stream is registered.
  impl->core->Track(impl);
  // From here each early return drops the last ResponseStream, whose destructor closes the
  // connection.
  auto stream = std::make_shared<ResponseStream>(impl);
  if (impl->core->stopping.load()) {
    stream->Abort();
    return ErrServerClosed;
  }

  bhttp::response<bhttp::empty_body> head;
  head.result(static_cast<unsigned>(status));
  head.version(11);
  for (const auto& [name, value] : res.headers.All()) {
    // These fields describe the framing, which is fixed below: chunked, and closed afterwards. A
    // Content-Length from the handler would contradict it.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) continue;
    // insert rather than set, so that a repeated name such as Set-Cookie keeps all its values.
    head.insert(name, value);
  }
  head.chunked(true);
  head.keep_alive(false);
  std::ostringstream os;
  os << head.base();
  if (rt::Error err = impl->Send(req.Ctx(), os.str())) return err;
  return stream;
}

}  // namespace tw::http
