#include "internal/platform/http/websocket.hpp"

#include <array>
#include <atomic>
#include <deque>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/platform/http/server_internal.hpp"

namespace tw::http {

namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// A read buffer that a message made larger than this is given back once the message is out.
constexpr size_t kReadBufferKeep = 64 << 10;

std::string CloseError::Message() const {
  return reason_.empty() ? fmt::format("websocket: close {}", code_) : fmt::format("websocket: close {} {}", code_, reason_);
}

// What every stream type offers; each call but Dispatch, OnOwnTask and the flags runs on the
// connection's task.
struct WebSocketConn::Impl : public Tracked {
  ~Impl() override = default;

  virtual void Dispatch(std::function<void()> fn) = 0;
  // Runs fn on the connection's task, always later.
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool OnOwnTask() const = 0;
  virtual void ReadNow(ReadDone done) = 0;
  enum class WriteKind { kText, kTexts, kPing, kClose };
  virtual void WriteNow(WriteKind kind, std::string data, rt::Duration timeout, int closeCode, WriteDone done) = 0;
  virtual void WriteMessagesNow(std::vector<WSText> messages, rt::Duration timeout, WriteDone done) = 0;
  virtual void KillNow() = 0;
  virtual void SetReadDeadlineNow(std::optional<rt::SteadyTime> t) = 0;
  virtual void SetTimerNow(std::optional<rt::SteadyTime> t, std::function<void()> fn) = 0;
  virtual void OnEndNow(std::function<void()> fn) = 0;
  virtual size_t ReadBufferCapacityNow() const = 0;
  virtual void StartAccept(std::shared_ptr<beast::http::request<beast::http::empty_body>> req, OnOpen onOpen) = 0;

  std::shared_ptr<Server::Core> core;
  std::string remote;
  std::atomic<bool> ended{false};
  std::atomic<bool> goingAway{false};  // the server is closing the connection
  std::function<void(std::string_view)> onPong;  // the connection's task only
  std::function<void()> onEnd;                   // the connection's task only
  std::chrono::milliseconds handshakeTimeout{10'000};
};

namespace {

// The stream under the WebSocket. It passes everything through, and puts the buffers handed to
// it (whole frames the writer framed itself) in front of the next write: so several messages go
// out in one write of the socket, while the WebSocket stream still orders its own frames (the
// answer to a ping, a close) against that write, since it is one of its writes.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;

  explicit GatherStream(Next next) : next_(std::move(next)) {}
  GatherStream(GatherStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Go out in front of the next write; until that write has ended the bytes they point to
  // must stay as they are. progress, when set, is told the bytes of that write out so far
  // each time the socket has taken some.
  void Prepend(std::vector<asio::const_buffer> buffers, std::function<void(size_t)> progress = {}) {
    front_ = std::move(buffers);
    progress_ = std::move(progress);
  }
  void DropFront() {
    front_.clear();
    progress_ = nullptr;
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (front_.empty()) return next_.async_write_some(buffers, std::forward<Handler>(handler));
    auto st = std::make_shared<Gathered>();
    std::vector<asio::const_buffer> all = std::exchange(front_, {});
    for (const auto& b : all) st->total += b.size();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      st->own += b.size();
      all.push_back(b);
    }
    st->total += st->own;
    st->left.emplace(std::move(all));
    st->progress = std::exchange(progress_, nullptr);
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    WriteGathered(st, asio::bind_executor(ex, std::forward<Handler>(handler)));
  }

 private:
  struct Gathered {
    std::optional<beast::buffers_suffix<std::vector<asio::const_buffer>>> left;
    size_t total = 0;
    size_t own = 0;      // the caller's bytes, at the end
    size_t written = 0;
    std::function<void(size_t)> progress;
  };

  // Writes what is left of st, telling its progress after each piece the socket took.
  template <class Handler>
  void WriteGathered(std::shared_ptr<Gathered> st, Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, next_.get_executor());
    next_.async_write_some(*st->left, asio::bind_executor(ex, [this, st, h = std::forward<Handler>(handler)](error_code ec,
                                                                                                           size_t n) mutable {
      st->written += n;
      st->left->consume(n);
      if (n > 0 && st->progress) st->progress(st->written);
      if (!ec && st->written < st->total) return WriteGathered(st, std::move(h));
      // The caller wrote its own buffers, all of them or (on failure) none.
      std::move(h)(ec, ec ? size_t{0} : st->own);
    }));
  }

  Next next_;
  std::vector<asio::const_buffer> front_;
  std::function<void(size_t)> progress_;
};

template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The header of a server's unmasked text frame of n bytes: the final one of its message.
void AppendTextFrameHeader(std::string& out, uint64_t n) {
  out += static_cast<char>(0x81);
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
}

// Messages framed for one write: the small pieces (headers, own parts, tails) copied together
// into one buffer, the shared parts pointed to where they are, so that a message costs two
// buffers of the write (a socket write takes a bounded number of them at once).
class Framed {
 public:
  // The first count of messages.
  Framed(const std::vector<WSText>& messages, size_t count) {
    // Where each piece starts in bytes_, found first: bytes_ must not move once pointed into.
    struct Piece {
      size_t at, size;
      const std::string* shared;
    };
    std::vector<Piece> pieces;
    pieces.reserve(2 * count);
    size_t small = 0;
    for (size_t i = 0; i < count; ++i) small += messages[i].own.size() + messages[i].tail.size() + 10;
    bytes_.reserve(small);
    size_t start = 0;
    auto close = [&] {
      if (bytes_.size() > start) pieces.push_back({start, bytes_.size() - start, nullptr});
      start = bytes_.size();
    };
    ends_.reserve(count);
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
      const WSText& m = messages[i];
      const size_t before = bytes_.size();
      AppendTextFrameHeader(bytes_, m.Size());
      end += bytes_.size() - before + m.Size();
      ends_.push_back(end);
      bytes_ += m.own;
      if (m.shared && !m.shared->empty()) {
        close();
        pieces.push_back({0, m.shared->size(), m.shared.get()});
      }
      bytes_ += m.tail;
    }
    close();
    buffers_.reserve(pieces.size());
    for (const auto& p : pieces) {
      buffers_.push_back(p.shared ? asio::const_buffer(p.shared->data(), p.size) : asio::const_buffer(bytes_.data() + p.at, p.size));
    }
  }
  std::vector<asio::const_buffer> Buffers() const { return buffers_; }
  // Where each message ends in the bytes of Buffers.
  const std::vector<size_t>& Ends() const { return ends_; }

 private:
  std::string bytes_;
  std::vector<asio::const_buffer> buffers_;
  std::vector<size_t> ends_;
};

template <class Stream>
class WsImpl final : public WebSocketConn::Impl, public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  explicit WsImpl(Stream stream)
      : ws_(GatherStream<Stream>(std::move(stream))),
        ex_(ws_.get_executor()),
        readTimer_(ex_),
        writeTimer_(ex_),
        userTimer_(ex_) {}
  ~WsImpl() override {
    if (core) core->Untrack(this);
  }

  void Setup(size_t maxMessageBytes) {
    beast::get_lowest_layer(ws_).expires_never();
    // The handshakes' limits are timers of our own (the write deadline of the opening and of a
    // close; a read deadline once the peer's close has come), which Kill stops: a timer of the
    // stream's would outlive a socket closed under it and keep the loop busy until it fired.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(maxMessageBytes);
    ws_.auto_fragment(false);
    // Runs inside a read, on the connection's task; the stream is a member, so this outlives it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && onPong) onPong(std::string_view(payload.data(), payload.size()));
      if (kind == websocket::frame_type::close) {
        // The answer and the peer's end of the connection must come within the handshake limit.
        const rt::SteadyTime due = std::chrono::steady_clock::now() + handshakeTimeout;
        if (!readDeadline_ || *readDeadline_ > due) SetReadDeadlineNow(due);
      }
    });
  }

  void Dispatch(std::function<void()> fn) override {
    if (OnOwnTask()) return fn();
    asio::post(ex_, std::move(fn));
  }

  void Post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }

  bool OnOwnTask() const override {
    const auto* loop = ex_.template target<asio::io_context::executor_type>();
    return loop && loop->running_in_this_thread();
  }

  void ReadNow(WebSocketConn::ReadDone done) override {
    if (closed_) return Post([done = std::move(done), err = BrokenError()] { done(err); });
    if (reading_) return Post([done = std::move(done)] { done(rt::New("websocket: a read is in progress")); });
    reading_ = true;
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](error_code ec, size_t) {
      self->reading_ = false;
      if (!ec) {
        WSMessage msg{self->ws_.got_text() ? MessageType::kText : MessageType::kBinary,
                      beast::buffers_to_string(self->buffer_.data())};
        self->ReleaseReadBuffer();
        return done(std::move(msg));
      }
      self->ReleaseReadBuffer();
      if (ec == websocket::error::closed) {
        // The peer's close was answered; the stream has torn the connection down.
        rt::Error err = rt::MakeError<CloseError>(self->ws_.reason().code, std::string(self->ws_.reason().reason.c_str()));
        self->KillNow();
        return done(err);
      }
      rt::Error err = self->readTimedOut_ ? rt::Error(rt::ErrDeadlineExceeded) : self->ErrorOf(ec);
      self->KillNow();
      done(err);
    });
  }

  size_t ReadBufferCapacityNow() const override { return buffer_.capacity(); }

  void WriteNow(WriteKind kind, std::string data, rt::Duration timeout, int closeCode, WebSocketConn::WriteDone done) override {
    if (closed_ || closing_) return Post([done = std::move(done), err = BrokenError()] { done(err); });
    writes_.push_back(Write{kind, std::move(data), {}, timeout, closeCode, std::move(done)});
    if (!writing_) StartNextWrite();
  }

  void WriteMessagesNow(std::vector<WSText> messages, rt::Duration timeout, WebSocketConn::WriteDone done) override {
    if (closed_ || closing_) return Post([done = std::move(done), err = BrokenError()] { done(err); });
    if (messages.empty()) return Post([done = std::move(done)] { done({}); });
    writes_.push_back(Write{WriteKind::kTexts, {}, std::move(messages), timeout, 0, std::move(done)});
    if (!writing_) StartNextWrite();
  }

  void KillNow() override {
    if (!closed_) {
      closed_ = true;
      ended = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
      if (onEnd) Post(std::exchange(onEnd, nullptr));
    }
    ++readGen_;
    ++writeGen_;
    ++userGen_;
    readTimer_.cancel();
    writeTimer_.cancel();
    userTimer_.cancel();
    userFn_ = nullptr;
    onPong = nullptr;
    FailQueued();
    if (core) core->Untrack(this);
  }

  void SetReadDeadlineNow(std::optional<rt::SteadyTime> t) override {
    const uint64_t gen = ++readGen_;
    readDeadline_ = t;
    if (!t || closed_) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(*t);
    readTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->readGen_) return;
      self->readTimedOut_ = true;
      self->KillNow();
    });
  }

  void SetTimerNow(std::optional<rt::SteadyTime> t, std::function<void()> fn) override {
    const uint64_t gen = ++userGen_;
    if (!t || closed_) {
      userTimer_.cancel();
      userFn_ = nullptr;
      return;
    }
    userFn_ = std::move(fn);
    userTimer_.expires_at(*t);
    userTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->userGen_ || self->closed_ || !self->userFn_) return;
      auto due = std::exchange(self->userFn_, nullptr);
      due();
    });
  }

  void OnEndNow(std::function<void()> fn) override {
    if (closed_) return Post(std::move(fn));
    onEnd = std::move(fn);
  }

  void StartAccept(std::shared_ptr<beast::http::request<beast::http::empty_body>> req, OnOpen onOpen) override {
    ArmWriteDeadline(handshakeTimeout);
    accepting_ = true;
    ws_.async_accept(*req, [self = this->shared_from_this(), req, onOpen = std::move(onOpen)](error_code ec) {
      self->accepting_ = false;
      ++self->writeGen_;
      self->writeTimer_.cancel();
      if (ec) {
        rt::Error err = self->WriteErrorOf(ec);
        self->KillNow();
        return onOpen(rt::Wrap("websocket: handshake", err));
      }
      if (self->closed_) return onOpen(rt::Wrap("websocket: handshake", self->BrokenError()));
      onOpen(std::make_shared<WebSocketConn>(self));
    });
  }

  void OnShutdown() override {
    goingAway = true;
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->closed_ || self->closing_) return;
      // The opening handshake's answer is still going out, and a close would be a second write
      // beside it: the connection ends without one.
      if (self->accepting_) return self->KillNow();
      // A frame still going out is let finish (the peer may already hold all of it): the
      // close follows it rather than cutting it off without one.
      if (self->writing_) {
        self->closeWhenWritten_ = true;
        return;
      }
      self->CloseGoingAway();
    });
  }

  void ForceClose() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->KillNow(); });
  }

 private:
  struct Write {
    WriteKind kind;
    std::string data;
    std::vector<WSText> texts;  // kTexts
    rt::Duration timeout;
    int closeCode;
    WebSocketConn::WriteDone done;
  };


  void ReleaseReadBuffer() {
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kReadBufferKeep) buffer_.shrink_to_fit();
  }

  rt::Error BrokenError() const { return goingAway.load() ? rt::Error(ErrServerClosed) : rt::Error(ErrWebSocketBroken); }

  rt::Error ErrorOf(error_code ec) const {
    if (goingAway.load() && ec != websocket::error::closed) return ErrServerClosed;
    return rt::Wrap(ErrWebSocketBroken.Message(), rt::New(ec.message()));
  }

  // The failure of a write-side operation (a write, the handshakes) under the write deadline.
  rt::Error WriteErrorOf(error_code ec) const {
    return writeTimedOut_ ? rt::Error(rt::ErrDeadlineExceeded) : ErrorOf(ec);
  }

  void ArmWriteDeadline(rt::Duration timeout) {
    const uint64_t gen = ++writeGen_;
    writeTimedOut_ = false;
    writeTimer_.expires_after(timeout);
    writeTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->writeGen_) return;
      self->writeTimedOut_ = true;
      self->KillNow();
    });
  }

  void StartNextWrite() {
    if (closeWhenWritten_) {
      closeWhenWritten_ = false;
      writing_ = false;
      return CloseGoingAway();
    }
    if (writes_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto w = std::make_shared<Write>(std::move(writes_.front()));
    writes_.pop_front();
    // A batch is framed first (its own pieces copied, work of this task alone): the deadline of
    // its first message starts with its bytes.
    if (w->kind != WriteKind::kTexts) ArmWriteDeadline(w->timeout);
    auto self = this->shared_from_this();
    switch (w->kind) {
      case WriteKind::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(w->data), [self, w](error_code ec, size_t) { self->AfterWrite(ec, *w); });
        return;
      case WriteKind::kTexts: {
        // All but the last are framed here and go out in front of the last, which the stream
        // frames and writes. Each message has the deadline to itself: it starts anew once the
        // one before is out.
        // w holds every piece until the write has ended.
        auto front = std::make_shared<Framed>(w->texts, w->texts.size() - 1);
        auto renew = [this, ends = front, next = size_t{0}, timeout = w->timeout](size_t written) mutable {
          bool out = false;
          while (next < ends->Ends().size() && written >= ends->Ends()[next]) {
            ++next;
            out = true;
          }
          if (out) ArmWriteDeadline(timeout);
        };
        ArmWriteDeadline(w->timeout);
        ws_.next_layer().Prepend(front->Buffers(), std::move(renew));
        ws_.text(true);
        const WSText& last = w->texts.back();
        const std::array<asio::const_buffer, 3> pieces{
            asio::buffer(last.own), last.shared ? asio::const_buffer(last.shared->data(), last.shared->size()) : asio::const_buffer(),
            asio::buffer(last.tail)};
        ws_.async_write(pieces, [self, w, front](error_code ec, size_t) {
          self->ws_.next_layer().DropFront();
          self->AfterWrite(ec, *w);
        });
        return;
      }
      case WriteKind::kPing:
        ws_.async_ping(websocket::ping_data(w->data.substr(0, 125)),
                       [self, w](error_code ec) { self->AfterWrite(ec, *w); });
        return;
      case WriteKind::kClose: {
        closing_ = true;
        FailQueued();
        websocket::close_reason cr(static_cast<websocket::close_code>(w->closeCode), w->data.substr(0, 123));
        ws_.async_close(cr, [self, w](error_code ec) {
          rt::Error err = ec ? self->WriteErrorOf(ec) : rt::Error{};
          self->writing_ = false;
          self->KillNow();
          if (w->done) w->done(err);
        });
        return;
      }
    }
  }

  void AfterWrite(error_code ec, Write& w) {
    ++writeGen_;
    writeTimer_.cancel();
    if (ec) {
      rt::Error err = WriteErrorOf(ec);
      writing_ = false;
      KillNow();
      if (w.done) w.done(err);
      return;
    }
    if (w.done) w.done({});
    StartNextWrite();
  }

  // The writes still queued fail (the connection has ended or is closing).
  void FailQueued() {
    if (writes_.empty()) return;
    auto failed = std::make_shared<std::deque<Write>>(std::move(writes_));
    writes_.clear();
    Post([failed, err = BrokenError()] {
      for (auto& w : *failed) {
        if (w.done) w.done(err);
      }
    });
  }

  void CloseGoingAway() {
    closing_ = true;
    writing_ = true;
    FailQueued();
    ArmWriteDeadline(handshakeTimeout);
    ws_.async_close(websocket::close_code::going_away, [self = this->shared_from_this()](error_code) {
      self->writing_ = false;
      self->KillNow();
    });
  }

  websocket::stream<GatherStream<Stream>> ws_;
  const asio::any_io_executor ex_;
  beast::flat_buffer buffer_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer userTimer_;
  // A timer's wait counts only when its generation is still the current one (a cancel cannot
  // stop a wait that has already completed).
  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  uint64_t userGen_ = 0;
  std::optional<rt::SteadyTime> readDeadline_;
  std::function<void()> userFn_;
  std::deque<Write> writes_;
  bool reading_ = false;
  bool accepting_ = false;  // the opening handshake is in progress
  bool writing_ = false;
  bool closing_ = false;           // a close frame is going out: nothing else is written
  bool closeWhenWritten_ = false;  // the server is stopping: close once the write in progress ends
  bool closed_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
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
  if (impl_ && !impl_->ended.load()) impl_->Dispatch([impl = impl_] { impl->KillNow(); });
}

void WebSocketConn::Read(ReadDone done) {
  impl_->Dispatch([impl = impl_, done = std::move(done)]() mutable { impl->ReadNow(std::move(done)); });
}

void WebSocketConn::WriteText(std::string data, rt::Duration timeout, WriteDone done) {
  impl_->Dispatch([impl = impl_, data = std::move(data), timeout, done = std::move(done)]() mutable {
    impl->WriteNow(Impl::WriteKind::kText, std::move(data), timeout, 0, std::move(done));
  });
}

void WebSocketConn::WriteTexts(std::vector<std::string> data, rt::Duration timeout, WriteDone done) {
  std::vector<WSText> messages;
  messages.reserve(data.size());
  for (auto& text : data) messages.push_back(WSText{.own = std::move(text)});
  WriteMessages(std::move(messages), timeout, std::move(done));
}

void WebSocketConn::WriteMessages(std::vector<WSText> messages, rt::Duration timeout, WriteDone done) {
  impl_->Dispatch([impl = impl_, messages = std::move(messages), timeout, done = std::move(done)]() mutable {
    impl->WriteMessagesNow(std::move(messages), timeout, std::move(done));
  });
}

void WebSocketConn::Ping(std::string payload, rt::Duration timeout, WriteDone done) {
  impl_->Dispatch([impl = impl_, payload = std::move(payload), timeout, done = std::move(done)]() mutable {
    impl->WriteNow(Impl::WriteKind::kPing, std::move(payload), timeout, 0, std::move(done));
  });
}

void WebSocketConn::Close(int code, std::string reason, WriteDone done) {
  impl_->Dispatch([impl = impl_, code, reason = std::move(reason), done = std::move(done)]() mutable {
    impl->WriteNow(Impl::WriteKind::kClose, std::move(reason), impl->handshakeTimeout, code, std::move(done));
  });
}

void WebSocketConn::Kill() {
  impl_->Dispatch([impl = impl_] { impl->KillNow(); });
}

void WebSocketConn::Dispatch(std::function<void()> fn) { impl_->Dispatch(std::move(fn)); }

bool WebSocketConn::OnOwnTask() const { return impl_->OnOwnTask(); }

void WebSocketConn::OnPong(std::function<void(std::string_view)> fn) {
  impl_->Dispatch([impl = impl_, fn = std::move(fn)]() mutable { impl->onPong = std::move(fn); });
}

void WebSocketConn::SetReadDeadline(std::optional<rt::SteadyTime> t) {
  impl_->Dispatch([impl = impl_, t] { impl->SetReadDeadlineNow(t); });
}

void WebSocketConn::SetTimer(std::optional<rt::SteadyTime> t, std::function<void()> fn) {
  impl_->Dispatch([impl = impl_, t, fn = std::move(fn)]() mutable { impl->SetTimerNow(t, std::move(fn)); });
}

void WebSocketConn::OnEnd(std::function<void()> fn) {
  impl_->Dispatch([impl = impl_, fn = std::move(fn)]() mutable { impl->OnEndNow(std::move(fn)); });
}

size_t WebSocketConn::ReadBufferCapacity() const { return impl_->ReadBufferCapacityNow(); }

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

namespace {

template <class Stream>
std::shared_ptr<WebSocketConn::Impl> NewImpl(Stream&& stream, const UpgradeSettings& settings) {
  auto w = std::make_shared<WsImpl<std::decay_t<Stream>>>(std::move(stream));
  w->handshakeTimeout = settings.handshakeTimeout;
  w->Setup(settings.maxMessageBytes);
  return w;
}

}  // namespace

rt::Error Upgrade(Request& req, Response& res, const UpgradeSettings& settings, OnOpen onOpen) {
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
    impl = NewImpl(std::move(*tcp), settings);
  } else if (auto* unix = std::get_if<UnixStream>(&taken)) {
    impl = NewImpl(std::move(*unix), settings);
  } else {
    return NewHTTPError(500, "websocket: connection cannot be taken over");
  }
  res.hijacked = true;
  impl->core = req.conn->core;
  impl->remote = req.remoteAddr;
  impl->core->Track(impl);
  auto beastReq = std::make_shared<beast::http::request<beast::http::empty_body>>(ToBeastRequest(req));
  impl->Dispatch([impl, beastReq, onOpen = std::move(onOpen)]() mutable {
    if (impl->core->stopping.load()) {
      impl->KillNow();
      impl->Post([onOpen = std::move(onOpen)] { onOpen(rt::Error(ErrServerClosed)); });
      return;
    }
    impl->StartAccept(std::move(beastReq), std::move(onOpen));
  });
  return {};
}

}  // namespace tw::http
