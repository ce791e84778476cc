/*
 * Opens WebSocket client connections over plain TCP or TLS and runs each on one io_context with
 * one thread. Dial parses the URL and picks the stream type; DialWith then queues lookup, connect,
 * TLS where needed and the upgrade as a chain of handlers, while the caller blocks on a Pending.
 * Once connected, the public calls post their work to that thread, where one read loop delivers
 * messages and one write at a time leaves the queue. opMu_ and closed_ decide whether work is
 * still accepted; the remaining connection state is touched on the connection's thread without a
 * lock.
 */
#include "internal/platform/wsclient/wsclient.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "internal/platform/threads/threads.hpp"

namespace tw::wsclient {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ParsedURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

rt::Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL p;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    p.tls = true;
  } else {
    return rt::New("websocket: bad scheme");
  }
  // A query may follow the authority directly, so '?' ends it as well as '/'. With neither
  // present, find_first_of gives npos and the substr below takes the whole rest.
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (p.target.front() == '?') p.target = "/" + p.target;
  // User info is dropped and not sent. The search runs from the right, so an '@' inside the user
  // info does not cut the host short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. The brackets are left out of host, as the resolver takes the bare address.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return rt::New("websocket: bad host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return rt::New("websocket: bad host");
  p.host = std::string(host);
  p.port = port.empty() ? (p.tls ? "443" : "80") : std::string(port);
  return p;
}

// A stream that reads ahead: each read of the socket takes what has come, up to 64 KiB, and the
// reads of the WebSocket stream above it, which asks for at most 1,536 bytes at a time, are
// served from there. A chain that sends thousands of small frames a second (a notification per
// subscription) then costs a read of the socket per 64 KiB instead of one per frame or two.
template <class Next>
class ReadAhead {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  static constexpr size_t kSize = 64 << 10;

  template <class... A>
  explicit ReadAhead(A&&... args) : next_(std::forward<A>(args)...), buf_(new char[kSize]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // The handler must run on the executor the layer above bound to it; both branches below use
    // this one.
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    // An empty request also ends here, with n = 0, so it does not wait for the socket. If a socket
    // read brought 3,000 bytes and the caller asks for 1,536 at a time, the first request gets
    // 1,536 and the second takes the other 1,464 from the buffer.
    if (at_ < size_ || asio::buffer_size(buffers) == 0) {
      // From what was read before: done at once, its handler run later as for any read.
      const size_t n = asio::buffer_copy(buffers, asio::buffer(buf_.get() + at_, size_ - at_));
      at_ += n;
      // Posting, not calling, keeps a long run of buffered frames from nesting handler inside
      // handler on the stack.
      asio::post(ex, [n, h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}, n); });
      return;
    }
    // Reached only when the buffer is used up, so it can be overwritten from the start. The
    // handler holds a plain this: the stream must outlive the read. On a failure got is normally
    // 0, which leaves the buffer empty, and ec is passed up.
    next_.async_read_some(asio::buffer(buf_.get(), kSize),
                          asio::bind_executor(ex, [this, buffers, h = std::forward<Handler>(handler)](beast::error_code ec, size_t got) mutable {
                            size_ = got;
                            at_ = asio::buffer_copy(buffers, asio::buffer(buf_.get(), size_));
                            std::move(h)(ec, at_);
                          }));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::unique_ptr<char[]> buf_;
  size_t at_ = 0;    // buf_[at_, size_) is read and not yet taken
  size_t size_ = 0;
};

// Beast finds this overload by argument-dependent lookup when it ends a connection. The using
// declaration adds Beast's own overloads, so the call can resolve to the one for the socket below;
// the asynchronous form works in the same way.
template <class Next>
void teardown(beast::role_type role, ReadAhead<Next>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ReadAhead<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = ReadAhead<tcp::socket>;

// One value handed from the connection's thread to a waiting caller.
template <class T>
class Pending {
 public:
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }
  // The predicate covers a Set that came before the Wait. The value is moved out, so each Pending
  // serves a single Wait.
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// The handlers capture a plain this, so the object has to stay alive until run() has returned.
// Both the destructor and Join see to that by closing first and then waiting for the thread.
template <class Stream>
class Impl final : public Conn, public std::enable_shared_from_this<Impl<Stream>> {
 public:
  // The stream lives on this connection's own io_context (declared before it).
  template <class... A>
  explicit Impl(A&&... extra)
      : ws_(ioc_, std::forward<A>(extra)...),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        group_(threads::NewGroupNamed(rt::Context::Background(), "ws-client")) {}

  ~Impl() override {
    Close();
    group_.Wait();
  }

  // Only Dial uses these.
  asio::io_context& Ioc() { return ioc_; }
  websocket::stream<Stream>& WS() { return ws_; }
  // run() returns once Close has released work_ and no handler or operation is left. Work posted
  // before the thread starts stays queued in ioc_ until then.
  void StartThread() {
    group_.Go([this](const rt::Context&) {
      ioc_.run();
      return rt::Error{};
    });
  }
  // Closes and waits for the connection's thread, so that no handler drops the last reference
  // on that thread.
  void Join() override {
    Close();
    group_.Wait();
  }
  // The way in which timeouts, cancellation and Close break off a pending socket operation: its
  // handler then completes with an error. The error of the close itself is ignored, so closing
  // twice does no harm. Call it on the connection's thread.
  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  // Beast runs the control callback from within a read, so pongs are noticed only while the read
  // loop is going. DialWith installs it after the handshake and before the caller gets the
  // connection, when no read is under way.
  void Install() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_) pong_();
    });
  }

  void StartReading(std::function<void(std::string_view)> onMessage, std::function<void(rt::Error)> onEnd) override {
    if (!Post([this, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
          onMessage_ = std::move(onMessage);
          onEnd_ = std::move(onEnd);
          ReadNext();
        })) {
      if (onEnd) onEnd(rt::MakeError<ReadError>(ReadFailure::kOther, 0, ErrConnClosed.Message()));
    }
  }

  // Each call replaces the deadline: expires_at cancels the former wait, and the new generation
  // makes a wait that had already completed do nothing. Called from a handler on the connection's
  // thread, it takes effect at once.
  void SetReadDeadline(rt::SteadyTime t) override {
    RunHere([this, t] {
      readTimer_.expires_at(t);
      readTimer_.async_wait([this, gen = ++readGen_](beast::error_code ec) {
        if (ec || gen != readGen_) return;  // moved or cancelled
        // Set before the socket closes, so that ReadFailureOf reports the aborted read as a
        // timeout.
        readTimedOut_ = true;
        CloseSocket();
      });
    });
  }

  void SetPongHandler(std::function<void()> fn) override {
    Post([this, fn = std::move(fn)]() mutable { pong_ = std::move(fn); });
  }

  void WriteTextAsync(std::string msg, rt::Duration timeout, std::function<void(rt::Error)> done) override {
    Queue(WriteOp{false, std::move(msg), timeout, std::move(done)});
  }

  // Must not be called on the connection's thread: the outcome is set there, so the wait would
  // block the very thread it needs. The shared Pending lives on in the callback until Set has
  // returned.
  rt::Error WriteText(std::string_view msg, rt::Duration timeout) override {
    auto result = std::make_shared<Pending<rt::Error>>();
    Queue(WriteOp{false, std::string(msg), timeout, [result](rt::Error err) { result->Set(std::move(err)); }});
    return result->Wait();
  }

  // Takes its turn in the same queue as the text messages and returns when the ping is written,
  // not when its pong arrives. Like WriteText, not for the connection's own thread.
  rt::Error WritePing(rt::Duration timeout) override {
    auto result = std::make_shared<Pending<rt::Error>>();
    Queue(WriteOp{true, {}, timeout, [result](rt::Error err) { result->Set(std::move(err)); }});
    return result->Wait();
  }

  void After(rt::Duration d, std::function<void()> fn) override {
    Post([this, d, fn = std::move(fn)]() mutable {
      if (closing_) return;
      auto timer = std::make_shared<asio::steady_timer>(ioc_, d);
      // The list lets Close reach every timer still waiting. List iterators stay valid while other
      // entries come and go, so the handler can erase its own.
      auto it = timers_.insert(timers_.end(), timer);
      timer->async_wait([this, it, fn = std::move(fn)](beast::error_code ec) {
        timers_.erase(it);
        // closing_ is tested as well because a timer that had already expired when Close cancelled
        // it still completes without an error.
        if (!ec && !closing_) fn();
      });
    });
  }

  // The cast is needed because io_context::get_executor is not const; the context is not changed.
  bool OnOwnThread() const override { return const_cast<asio::io_context&>(ioc_).get_executor().running_in_this_thread(); }

  // Holding opMu_ puts the closing step behind all work that Post accepted, and later calls to
  // Post get false. May be called from any thread, as the socket and timers are touched only in
  // the posted step.
  void Close() override {
    std::lock_guard lock(opMu_);
    if (closed_) return;
    closed_ = true;
    asio::post(ioc_, [this] {
      closing_ = true;
      readTimer_.cancel();
      writeTimer_.cancel();
      // cancel only queues the handlers, so none of them erases from timers_ during this loop.
      for (auto& t : timers_) t->cancel();
      CloseSocket();
      FailWrites(ErrConnClosed);
    });
    // Released after the post: the other way round, an idle run() could return before the closing
    // step was queued. From here the thread ends once the remaining handlers have run.
    work_.reset();
  }

 private:
  struct WriteOp {
    bool ping = false;
    std::string text;
    rt::Duration timeout{};
    std::function<void(rt::Error)> done;
  };

  // Queues fn on the connection's thread; false once the connection is closed.
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(opMu_);
    if (closed_) return false;
    asio::post(ioc_, std::move(fn));
    return true;
  }

  // Runs fn now when on the connection's thread, else queues it there.
  void RunHere(std::function<void()> fn) {
    if (OnOwnThread()) return fn();
    // Once the connection is closed, fn is dropped without notice.
    Post(std::move(fn));
  }

  // Keeps one read pending: each completion delivers a whole message and then starts the next
  // read. The loop ends at the first error.
  void ReadNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        // Both callbacks are taken out of the members first, so onEnd runs once and what they
        // captured is released when the loop ends.
        auto onEnd = std::exchange(onEnd_, nullptr);
        onMessage_ = nullptr;
        if (onEnd) onEnd(ReadFailureOf(ec));
        return;
      }
      const auto data = buf_.cdata();
      // flat_buffer keeps the message in one piece, so a single view covers it. The view is valid
      // only during the call, since the bytes are consumed right after.
      onMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buf_.consume(buf_.size());
      ReadNext();
    });
  }

  // The operation is shared with the posted step so that its callback is still at hand when Post
  // refuses. In that case done runs on the calling thread, before Queue returns.
  void Queue(WriteOp op) {
    auto shared = std::make_shared<WriteOp>(std::move(op));
    if (!Post([this, shared] {
          if (closing_) {
            if (shared->done) shared->done(ErrConnClosed);
            return;
          }
          writes_.push_back(std::move(*shared));
          if (!writing_) StartWrite();
        })) {
      if (shared->done) shared->done(ErrConnClosed);
    }
  }

  // Takes the next write from the queue; its finish handler calls this again, so messages go out
  // in order and async_write calls do not overlap, which Beast requires. writing_ stays true until
  // the queue is empty.
  void StartWrite() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The handler's copy of this pointer keeps the text alive: asio::buffer only refers to the
    // bytes and the write is still running when this method returns.
    auto op = std::make_shared<WriteOp>(std::move(writes_.front()));
    writes_.pop_front();
    writeTimedOut_ = false;
    // The timeout counts from the start of this write, not from its queueing. A message with 5 s
    // that waits 4 s behind another may thus fail 9 s after it was queued.
    writeTimer_.expires_after(op->timeout);
    writeTimer_.async_wait([this, gen = ++writeGen_](beast::error_code ec) {
      if (ec || gen != writeGen_) return;
      writeTimedOut_ = true;
      CloseSocket();
    });
    auto finish = [this, op](beast::error_code ec) {
      // Makes a timer wait that has already completed, but whose handler has not run yet, count
      // for nothing. Otherwise it would close the socket after a write that succeeded.
      ++writeGen_;
      writeTimer_.cancel();
      rt::Error err;
      if (ec) err = writeTimedOut_ ? rt::New("write: i/o timeout") : rt::New(fmt::format("write: {}", ec.message()));
      if (op->done) op->done(err);
      if (ec) return FailWrites(err);
      StartWrite();
    };
    if (op->ping) {
      ws_.async_ping({}, finish);
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(op->text), [finish](beast::error_code ec, size_t) { finish(ec); });
  }

  // A failed write ends the connection: the writes still queued fail with it.
  void FailWrites(const rt::Error& err) {
    writing_ = false;
    // The queue is emptied before the callbacks run, so the loop walks a list of its own.
    // Callbacks run in queue order.
    auto failed = std::move(writes_);
    writes_.clear();
    for (auto& w : failed) {
      if (w.done) w.done(err);
    }
  }

  // The timeout flag is tested first, because the deadline works by closing the socket and the
  // read then ends with an abort like that of a local Close.
  rt::Error ReadFailureOf(const beast::error_code& ec) {
    if (readTimedOut_) return rt::MakeError<ReadError>(ReadFailure::kTimeout, 0, "read: i/o timeout");
    // The peer sent a close frame: code 1000 with reason "bye" gives CloseCode() 1000 and the text
    // "websocket: close 1000: bye".
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      return rt::MakeError<ReadError>(ReadFailure::kClosed, static_cast<int>(r.code),
                                      fmt::format("websocket: close {}: {}", static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())));
    }
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return rt::MakeError<ReadError>(ReadFailure::kEOF, 0, "EOF");
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return rt::MakeError<ReadError>(ReadFailure::kOther, 0, ErrConnClosed.Message());
    }
    return rt::MakeError<ReadError>(ReadFailure::kOther, 0, fmt::format("read: {}", ec.message()));
  }

  // Declared first and so destroyed last, since the stream and the timers refer to it.
  asio::io_context ioc_;
  // Keeps run() from returning while nothing is pending, such as between the dial and
  // StartReading.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  // The rest is the connection thread's only. A timer's wait counts only while its generation
  // is the current one: a cancel cannot stop a wait that has already completed.
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool writing_ = false;
  // The thread's own view of closed_: it turns true when the closing step runs, which is later
  // than closed_, and needs no lock.
  bool closing_ = false;
  std::deque<WriteOp> writes_;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void(rt::Error)> onEnd_;
  std::function<void()> pong_;
  // Guards closed_ and work_, and orders each post against Close.
  std::mutex opMu_;
  bool closed_ = false;
  threads::Group group_;
};

// What one dial needs until its last handler is gone. The handlers share it, so it may outlive the
// call that made it.
template <class Stream>
struct DialState {
  http::response<http::string_body> res;
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Written on the connection's thread and read by DialWith only after Join, so it needs no lock.
  bool timedOut = false;
  explicit DialState(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
};

// Runs the dial on the connection's thread and blocks for its outcome. Each step starts the next
// or reports through fail, and the last reports an empty error. The handlers hold impl and st,
// which keeps both alive while a step is pending.
template <class Stream>
rt::Result<std::shared_ptr<Conn>> DialWith(const rt::Context& ctx, std::shared_ptr<Impl<Stream>> impl, const ParsedURL& u,
                                           const DialSettings& settings) {
  auto& ioc = impl->Ioc();
  auto st = std::make_shared<DialState<Stream>>(ioc);
  auto done = std::make_shared<Pending<rt::Error>>();
  impl->WS().read_message_max(settings.readMessageMax);
  const std::string hostHeader = u.host + ":" + u.port;

  auto fail = [done](rt::Error e) { done->Set(std::move(e)); };
  asio::post(ioc, [impl, st, u, hostHeader, done, fail, timeout = settings.handshakeTimeout] {
    // One time budget for the lookup, the connect, TLS and the upgrade together, not one for each.
    st->timer.expires_after(timeout);
    st->timer.async_wait([impl, st](beast::error_code ec) {
      if (ec) return;
      st->timedOut = true;
      // Cancelling the resolver ends a lookup; closing the socket ends whichever later step is
      // running. The step then fails through its own handler.
      st->resolver.cancel();
      impl->CloseSocket();
    });
    st->resolver.async_resolve(u.host, u.port, [impl, st, u, hostHeader, done, fail](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return fail(rt::MakeError<HandshakeError>(0, fmt::format("dial: lookup {}: {}", u.host, ec.message())));
      asio::async_connect(beast::get_lowest_layer(impl->WS()), r, [impl, st, u, hostHeader, done, fail](beast::error_code cec, const tcp::endpoint&) {
        if (cec) return fail(rt::MakeError<HandshakeError>(0, fmt::format("dial tcp {}: {}", hostHeader, cec.message())));
        // Calls and subscribes are small frames each waiting for its answer: none may wait for
        // the acknowledgement of the one before.
        beast::error_code ignored;
        beast::get_lowest_layer(impl->WS()).set_option(tcp::no_delay(true), ignored);
        auto handshake = [impl, st, u, hostHeader, done, fail] {
          impl->WS().async_handshake(st->res, hostHeader, u.target, [impl, st, done, fail](beast::error_code hec) {
            // Left running, the timer would close the socket of an established connection.
            st->timer.cancel();
            if (hec) {
              // A server that answers without upgrading, say with 401, gives status 401. Other
              // failures have no usable answer and give 0.
              const int status = hec == websocket::error::upgrade_declined ? static_cast<int>(st->res.result_int()) : 0;
              return fail(rt::MakeError<HandshakeError>(status, fmt::format("websocket: bad handshake: {}", hec.message())));
            }
            done->Set(rt::Error{});
          });
        };
        if constexpr (std::is_same_v<Stream, PlainStream>) {
          handshake();
        } else {
          auto& tls = impl->WS().next_layer();
          // Sends the host name in the TLS hello, by which a server with several names chooses its
          // certificate. This and the verify callback must be set before the handshake starts.
          if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
            return fail(rt::MakeError<HandshakeError>(0, "tls: cannot set server name"));
          }
          tls.set_verify_callback(ssl::host_name_verification(u.host));
          tls.async_handshake(ssl::stream_base::client, [fail, handshake](beast::error_code tec) {
            if (tec) return fail(rt::MakeError<HandshakeError>(0, fmt::format("tls: {}", tec.message())));
            handshake();
          });
        }
      });
    });
  });
  impl->StartThread();
  // The end of ctx may come on another thread, so the cancelling is posted to the thread that owns
  // the resolver and the socket.
  rt::Registration cancel = ctx.OnDone([impl, st, &ioc] {
    asio::post(ioc, [impl, st] {
      st->resolver.cancel();
      impl->CloseSocket();
    });
  });
  rt::Error err = done->Wait();
  // The watch on ctx is for the dial alone: if it stayed, ctx ending later would close a working
  // connection.
  cancel.Reset();
  if (err) {
    // Nothing may keep the connection's thread running once the dial has failed.
    asio::post(ioc, [st] {
      st->timer.cancel();
      st->resolver.cancel();
    });
    impl->Join();
    // A cancelled or timed-out dial surfaces as an aborted step, so these two causes are checked
    // before that step's own error is returned.
    if (ctx.Done()) return ctx.Err();
    if (st->timedOut) return rt::MakeError<HandshakeError>(0, "websocket: handshake timed out");
    return err;
  }
  impl->Install();
  return std::shared_ptr<Conn>(impl);
}

}  // namespace

rt::Result<std::shared_ptr<Conn>> Dial(const rt::Context& ctx, const std::string& url, const DialSettings& settings) {
  if (ctx.Done()) return ctx.Err();
  auto u = ParseURL(url);
  if (!u) return u.error();
  if (!u->tls) {
    auto impl = std::make_shared<Impl<PlainStream>>();
    return DialWith<PlainStream>(ctx, impl, *u, settings);
  }
  // Built on the first wss dial and shared by the later ones, so the trust store is set up once.
  // The language makes concurrent first calls wait for the one that builds it.
  static ssl::context tlsCtx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  auto impl = std::make_shared<Impl<ssl::stream<tcp::socket>>>(tlsCtx);
  return DialWith<ssl::stream<tcp::socket>>(ctx, impl, *u, settings);
}

}  // namespace tw::wsclient
