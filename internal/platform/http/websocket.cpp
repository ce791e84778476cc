#include "internal/platform/http/websocket.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/platform/http/server_internal.hpp"

namespace tw::http {

namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

std::string CloseError::Message() const {
  return reason_.empty() ? fmt::format("websocket: close {}", code_) : fmt::format("websocket: close {} {}", code_, reason_);
}

namespace {

// One blocking call's wait for its asynchronous operation.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  std::string data;
  bool text = true;
  int closeCode = 0;
  std::string closeReason;

  void Finish(error_code e) {
    std::lock_guard lock(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
};

}  // namespace

struct WebSocketConn::Impl : public Tracked {
  ~Impl() override = default;

  // Starts the operation on the connection's strand; it calls op->Finish when done.
  virtual void Post(std::function<void()> fn) = 0;
  virtual void StartRead(std::shared_ptr<Op> op) = 0;
  virtual void StartWrite(std::shared_ptr<Op> op, bool text, std::string data) = 0;
  virtual void StartPing(std::shared_ptr<Op> op, std::string payload) = 0;
  virtual void StartClose(std::shared_ptr<Op> op, int code, std::string reason) = 0;
  virtual void StartAccept(std::shared_ptr<Op> op, std::shared_ptr<beast::http::request<beast::http::empty_body>> req) = 0;
  // Closes the socket at once (on the strand).
  virtual void Kill() = 0;

  // Waits for op until it finishes, ctx ends or the deadline passes; the latter two close
  // the connection.
  rt::Error Await(const rt::Context& ctx, std::optional<rt::SteadyTime> deadline, const std::shared_ptr<Op>& op) {
    auto reg = ctx.OnDone([op] {
      std::lock_guard lock(op->mu);
      op->cv.notify_all();
    });
    std::unique_lock lock(op->mu);
    rt::Error stop;
    while (!op->done) {
      if (ctx.Done()) {
        stop = ctx.Err();
        break;
      }
      if (deadline) {
        if (op->cv.wait_until(lock, *deadline) == std::cv_status::timeout && !op->done) {
          stop = rt::ErrDeadlineExceeded;
          break;
        }
      } else {
        op->cv.wait(lock);
      }
    }
    if (stop) {
      lock.unlock();
      Kill();
      lock.lock();
      op->cv.wait(lock, [&] { return op->done; });
      return stop;
    }
    if (op->ec) {
      if (goingAway.load() && op->ec != websocket::error::closed) return ErrServerClosed;
      if (op->ec == websocket::error::closed) return rt::MakeError<CloseError>(op->closeCode, op->closeReason);
      return rt::Wrap(ErrWebSocketBroken.Message(), rt::New(op->ec.message()));
    }
    return {};
  }

  // What a call on a connection that has ended fails with.
  rt::Error BrokenError() const { return goingAway.load() ? rt::Error(ErrServerClosed) : rt::Error(ErrWebSocketBroken); }

  std::optional<rt::SteadyTime> ReadDeadline() {
    std::lock_guard lock(deadlineMu);
    return readDeadline;
  }
  std::optional<rt::SteadyTime> WriteDeadline() {
    std::lock_guard lock(deadlineMu);
    return writeDeadline;
  }

  std::shared_ptr<Server::Core> core;
  std::string remote;
  std::atomic<bool> broken{false};
  std::atomic<bool> goingAway{false};  // the server is closing the connection
  std::mutex writeMu;  // one write-side operation at a time
  std::mutex deadlineMu;
  std::optional<rt::SteadyTime> readDeadline;
  std::optional<rt::SteadyTime> writeDeadline;
  std::mutex pongMu;
  std::function<void(std::string_view)> onPong;
  std::chrono::milliseconds handshakeTimeout{10'000};
};

namespace {

template <class Stream>
class WsImpl final : public WebSocketConn::Impl, public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  explicit WsImpl(Stream stream) : ws_(std::move(stream)) {}
  ~WsImpl() override {
    if (core) core->Untrack(this);
  }

  void Setup(size_t maxMessageBytes) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(maxMessageBytes);
    ws_.auto_fragment(false);
    std::weak_ptr<WsImpl> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> fn;
      {
        std::lock_guard lock(self->pongMu);
        fn = self->onPong;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  void Post(std::function<void()> fn) override { asio::post(ws_.get_executor(), std::move(fn)); }

  void StartRead(std::shared_ptr<Op> op) override {
    Post([self = this->shared_from_this(), op] {
      self->ws_.async_read(self->buffer_, [self, op](error_code ec, size_t) {
        if (!ec) {
          op->data = beast::buffers_to_string(self->buffer_.data());
          op->text = self->ws_.got_text();
        } else if (ec == websocket::error::closed) {
          op->closeCode = self->ws_.reason().code;
          op->closeReason = std::string(self->ws_.reason().reason.c_str());
          self->MarkClosed();
        } else {
          self->KillOnStrand();
        }
        self->buffer_.consume(self->buffer_.size());
        op->Finish(ec);
      });
    });
  }

  void StartWrite(std::shared_ptr<Op> op, bool text, std::string data) override {
    Post([self = this->shared_from_this(), op, text, data = std::move(data)]() mutable {
      if (self->closing_ || self->closed_) return op->Finish(asio::error::operation_aborted);
      auto owned = std::make_shared<std::string>(std::move(data));
      self->writing_ = true;
      self->ws_.text(text);
      self->ws_.async_write(asio::buffer(*owned), [self, op, owned](error_code ec, size_t) {
        self->AfterWrite(ec);
        op->Finish(ec);
      });
    });
  }

  void StartPing(std::shared_ptr<Op> op, std::string payload) override {
    Post([self = this->shared_from_this(), op, payload = std::move(payload)] {
      if (self->closing_ || self->closed_) return op->Finish(asio::error::operation_aborted);
      self->writing_ = true;
      self->ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), [self, op](error_code ec) {
        self->AfterWrite(ec);
        op->Finish(ec);
      });
    });
  }

  void StartClose(std::shared_ptr<Op> op, int code, std::string reason) override {
    Post([self = this->shared_from_this(), op, code, reason = std::move(reason)] {
      if (self->closed_ || self->closing_) {
        op->Finish({});
        return;
      }
      self->closing_ = true;
      self->writing_ = true;
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason.substr(0, 123));
      self->ws_.async_close(cr, [self, op](error_code ec) {
        self->writing_ = false;
        self->KillOnStrand();
        op->Finish(ec);
      });
    });
  }

  void StartAccept(std::shared_ptr<Op> op, std::shared_ptr<beast::http::request<beast::http::empty_body>> req) override {
    Post([self = this->shared_from_this(), op, req] {
      self->ws_.async_accept(*req, [self, op, req](error_code ec) {
        if (ec) self->KillOnStrand();
        op->Finish(ec);
      });
    });
  }

  void Kill() override {
    Post([self = this->shared_from_this()] { self->KillOnStrand(); });
  }

  void OnShutdown() override {
    goingAway = true;
    Post([self = this->shared_from_this()] {
      if (self->closed_ || self->closing_) return;
      // A frame still going out is let finish (the peer may already hold all of it): the
      // close follows it rather than cutting it off without one.
      if (self->writing_) {
        self->closeWhenWritten_ = true;
        return;
      }
      self->CloseGoingAway();
    });
  }

  void ForceClose() override { Kill(); }

 private:
  void AfterWrite(error_code ec) {
    writing_ = false;
    if (ec) return KillOnStrand();
    if (closeWhenWritten_) {
      closeWhenWritten_ = false;
      CloseGoingAway();
    }
  }

  void CloseGoingAway() {
    closing_ = true;
    writing_ = true;
    ws_.async_close(websocket::close_code::going_away, [self = this->shared_from_this()](error_code) {
      self->writing_ = false;
      self->KillOnStrand();
    });
  }

  // The peer's close was answered; beast has torn the connection down.
  void MarkClosed() {
    closed_ = true;
    broken = true;
    if (core) core->Untrack(this);
  }

  void KillOnStrand() {
    broken = true;
    if (!closed_) {
      closed_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    }
    if (core) core->Untrack(this);
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool writing_ = false;
  bool closing_ = false;           // a close frame is going out: nothing else is written
  bool closeWhenWritten_ = false;  // the server is stopping: close once the write in progress ends
  bool closed_ = false;
};

std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  size_t slash = origin.find('/');
  return origin.substr(0, slash);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

WebSocketConn::~WebSocketConn() {
  if (impl_ && !impl_->broken.load()) impl_->Kill();
}

rt::Result<WSMessage> WebSocketConn::Read(const rt::Context& ctx) {
  if (impl_->broken.load()) return impl_->BrokenError();
  auto op = std::make_shared<Op>();
  impl_->StartRead(op);
  TW_RETURN_IF_ERROR(impl_->Await(ctx, impl_->ReadDeadline(), op));
  return WSMessage{op->text ? MessageType::kText : MessageType::kBinary, std::move(op->data)};
}

namespace {

rt::Error Write(WebSocketConn::Impl& impl, const rt::Context& ctx, const std::function<void(std::shared_ptr<Op>)>& start) {
  std::lock_guard lock(impl.writeMu);
  if (impl.broken.load()) return impl.BrokenError();
  auto op = std::make_shared<Op>();
  start(op);
  return impl.Await(ctx, impl.WriteDeadline(), op);
}

}  // namespace

rt::Error WebSocketConn::WriteText(const rt::Context& ctx, std::string_view data) {
  return Write(*impl_, ctx, [&](std::shared_ptr<Op> op) { impl_->StartWrite(op, true, std::string(data)); });
}

rt::Error WebSocketConn::WriteBinary(const rt::Context& ctx, std::string_view data) {
  return Write(*impl_, ctx, [&](std::shared_ptr<Op> op) { impl_->StartWrite(op, false, std::string(data)); });
}

rt::Error WebSocketConn::Ping(const rt::Context& ctx, std::string_view payload) {
  return Write(*impl_, ctx, [&](std::shared_ptr<Op> op) { impl_->StartPing(op, std::string(payload)); });
}

void WebSocketConn::OnPong(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->pongMu);
  impl_->onPong = std::move(fn);
}

rt::Error WebSocketConn::Close(const rt::Context& ctx, int code, std::string_view reason) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->broken.load()) return {};
  auto op = std::make_shared<Op>();
  impl_->StartClose(op, code, std::string(reason));
  rt::Error err = impl_->Await(ctx, std::nullopt, op);
  if (rt::As<CloseError>(err)) return {};
  return err;
}

void WebSocketConn::SetReadDeadline(std::optional<rt::SteadyTime> t) {
  std::lock_guard lock(impl_->deadlineMu);
  impl_->readDeadline = t;
}

void WebSocketConn::SetWriteDeadline(std::optional<rt::SteadyTime> t) {
  std::lock_guard lock(impl_->deadlineMu);
  impl_->writeDeadline = t;
}

const std::string& WebSocketConn::RemoteAddr() const { return impl_->remote; }

bool IsWebSocketUpgrade(const Request& req) {
  return HasToken(req.headers.Get("Connection"), "upgrade") && EqualFold(req.headers.Get("Upgrade"), "websocket");
}

bool OriginAllowed(const Request& req, const std::vector<std::string>& allowedOrigins) {
  std::string_view origin = req.headers.Get("Origin");
  if (origin.empty()) return true;
  if (allowedOrigins.empty()) return EqualFold(OriginHost(origin), req.headers.Get("Host"));
  for (const auto& o : allowedOrigins) {
    if (o == "*" || EqualFold(o, origin)) return true;
  }
  return false;
}

rt::Result<std::shared_ptr<WebSocketConn>> Upgrade(Request& req, Response& res, const UpgradeSettings& settings) {
  if (req.method != "GET" || !IsWebSocketUpgrade(req)) {
    res.headers.Set("Sec-WebSocket-Version", "13");
    return NewHTTPError(400, "websocket: the client is not using the websocket protocol");
  }
  if (!OriginAllowed(req, settings.allowedOrigins)) {
    return NewHTTPError(403, "websocket: request origin not allowed");
  }
  if (!req.conn) return NewHTTPError(500, "websocket: connection cannot be taken over");
  TakenStream taken = req.conn->Take();
  std::shared_ptr<WebSocketConn::Impl> impl;
  if (auto* tcp = std::get_if<TcpStream>(&taken)) {
    auto w = std::make_shared<WsImpl<TcpStream>>(std::move(*tcp));
    w->handshakeTimeout = settings.handshakeTimeout;
    w->Setup(settings.maxMessageBytes);
    impl = w;
  } else if (auto* unix = std::get_if<UnixStream>(&taken)) {
    auto w = std::make_shared<WsImpl<UnixStream>>(std::move(*unix));
    w->handshakeTimeout = settings.handshakeTimeout;
    w->Setup(settings.maxMessageBytes);
    impl = w;
  } else {
    return NewHTTPError(500, "websocket: connection cannot be taken over");
  }
  res.hijacked = true;
  impl->core = req.conn->core;
  impl->remote = req.remoteAddr;
  impl->core->Track(impl);
  if (impl->core->stopping.load()) {
    impl->Kill();
    return ErrServerClosed;
  }

  auto op = std::make_shared<Op>();
  impl->StartAccept(op, std::make_shared<beast::http::request<beast::http::empty_body>>(ToBeastRequest(req)));
  if (rt::Error err = impl->Await(req.ctx, rt::SteadyTime(std::chrono::steady_clock::now() + settings.handshakeTimeout), op)) {
    return rt::Wrap("websocket: handshake", err);
  }
  return std::make_shared<WebSocketConn>(impl);
}

}  // namespace tw::http
