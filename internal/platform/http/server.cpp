#include "internal/platform/http/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "internal/platform/http/server_internal.hpp"
#include "internal/platform/http/loop_internal.hpp"
#include "internal/platform/http/heap_trim.hpp"
#include "internal/platform/http/request_reader.hpp"
#include "internal/platform/http/response_head.hpp"
#include "internal/platform/http/address.hpp"
#include "internal/platform/rt/panic.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::http {

namespace bhttp = beast::http;
using error_code = boost::system::error_code;

std::string ExtractDirectIP(const Request& req) { return HostOf(req.remoteAddr); }

// ---- conversions ---------------------------------------------------------------------------

bhttp::request<bhttp::empty_body> ToBeastRequest(const Request& req) {
  bhttp::request<bhttp::empty_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(static_cast<unsigned>(req.versionMajor * 10 + req.versionMinor));
  for (const auto& [name, value] : req.headers.All()) out.insert(name, value);
  return out;
}

// ---- request handling ----------------------------------------------------------------------

namespace {

rt::Error NotFound(Request&, Response&) { return NewServerHTTPError(404); }

}  // namespace

void Server::Core::Recompose() {
  router = Router{};
  for (const auto& [key, route] : raw) {
    router.Add(key.first, key.second, Chain(Chain(route.handler, route.middleware), middleware), route.quick);
  }
}

std::shared_ptr<const Handler> Server::Core::Resolve(Request& req, bool* quick) const {
  std::shared_ptr<const Handler> handler;
  {
    std::shared_lock lock(routesMu);
    auto match = router.Find(req.method, req.path);
    req.routePath = std::string(match.routePath);
    if (match.handler) {
      handler = std::move(match.handler);
      if (quick) *quick = match.quick;
    } else if (!match.routePath.empty()) {
      std::string allow = match.allow;
      Handler answer;
      if (req.method == "OPTIONS") {
        answer = [allow](Request&, Response& r) -> rt::Error {
          r.headers.Set("Allow", allow);
          r.NoContent(204);
          return {};
        };
      } else {
        answer = [allow](Request&, Response& r) -> rt::Error {
          r.headers.Set("Allow", allow);
          return NewServerHTTPError(405);
        };
      }
      // Behind the path's own guards, as its methods are: either answer tells what the path
      // serves.
      for (const auto& [key, route] : raw) {
        if (key.second == match.routePath) answer = Chain(std::move(answer), route.middleware);
      }
      handler = std::make_shared<const Handler>(Chain(std::move(answer), middleware));
    } else {
      handler = std::make_shared<const Handler>(Chain(NotFound, middleware));
    }
  }
  req.validator = settings.validator;
  req.realIP = settings.ipExtractor ? settings.ipExtractor(req) : ExtractDirectIP(req);
  return handler;
}

Response Server::Core::Handle(Request& req) const { return Invoke(req, *Resolve(req)); }

Response Server::Core::Invoke(Request& req, const Handler& handler) const {
  Response res;
  rt::Error err;
  try {
    err = handler(req, res);
  } catch (...) {
    auto info = rt::DescribeCurrentException();
    if (settings.logger) {
      settings.logger->Error("http: panic serving request", "error", info.value, "stack", info.stack,
                             "uri", req.LoggedTarget());
    }
    err = NewHTTPError(500);
    res = Response{};
  }
  if (err && !res.committed && !res.hijacked) WriteError(req, res, err);
  return res;
}

Response Server::Handle(Request& req) const { return core_->Handle(req); }

std::shared_ptr<Reply> Defer(Request& req, Response& res) {
  if (!req.conn || res.committed || res.hijacked || res.deferred) return nullptr;
  auto reply = req.conn->Defer(res);
  res.deferred = reply;
  return reply;
}

namespace {

// Work a quick route gives to the handler pool.
class PoolWork final : public JobQueue::Job {
 public:
  PoolWork(std::function<void()> work, logging::LoggerPtr logger) : work_(std::move(work)), logger_(std::move(logger)) {}
  void Run() override {
    try {
      work_();
    } catch (...) {
      if (!logger_) return;
      auto info = rt::DescribeCurrentException();
      logger_->Error("http: panic in work handed to the handler pool", "error", info.value, "stack", info.stack);
    }
  }

 private:
  std::function<void()> work_;
  logging::LoggerPtr logger_;
};

bool PushToPool(const Server::Core& core, std::function<void()> work) {
  if (core.settings.handlerThreads == 0 || !core.tasks) return false;
  return core.tasks->TryPush(std::make_shared<PoolWork>(std::move(work), core.settings.logger));
}

}  // namespace

bool RunOnPool(Request& req, std::function<void()> work) {
  if (!req.conn || !req.conn->core) return false;
  return PushToPool(*req.conn->core, std::move(work));
}

PoolRunner HandlerPool(const Request& req) {
  if (!req.conn || !req.conn->core) return [](std::function<void()>) { return false; };
  std::weak_ptr<Server::Core> weak = req.conn->core;
  return [weak](std::function<void()> work) {
    auto core = weak.lock();
    return core && PushToPool(*core, std::move(work));
  };
}

void Server::Core::Track(const std::shared_ptr<Tracked>& t) {
  std::lock_guard lock(mu);
  tracked[t.get()] = t;
}

void Server::Core::Untrack(const Tracked* t) {
  std::lock_guard lock(mu);
  tracked.erase(t);
  changed.notify_all();
}

// ---- connections ---------------------------------------------------------------------------

namespace {

// How long a connection refused with an answer still reads what the client sends.
constexpr std::chrono::milliseconds kLingerTime{2'000};

// The session whose answer this task is writing (holding its answering_, and reading its next
// request within).
thread_local const void* answeringHere = nullptr;

// The server whose handler task this is.
thread_local const Server::Core* handlerTaskOf = nullptr;

template <class Stream>
class Session final : public Tracked, public JobQueue::Job, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // base: the context of the connection's socket task, which the request contexts descend from.
  Session(std::shared_ptr<Server::Core> core, Stream stream, std::string remote, rt::Context base)
      : core_(std::move(core)),
        base_(std::move(base)),
        stream_(std::move(stream)),
        strand_(stream_.get_executor()),
        remote_(std::move(remote)),
        reader_(core_->settings.maxHeaderBytes, core_->settings.maxBodyBytes) {}

  ~Session() override { core_->Untrack(this); }

  void Start(std::shared_ptr<void> slot = nullptr) {
    slot_ = std::move(slot);
    core_->Track(this->shared_from_this());
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->ReadHeader(); });
  }

  void OnShutdown() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      std::lock_guard lock(self->answering_);
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kLinger) self->Close();
    });
  }

  void ForceClose() override {
    // Seen by a handler task that answers before the strand gets to the close: what the
    // cancelled handlers answer is dropped.
    forced_.store(true);
    asio::post(strand_, [self = this->shared_from_this()] {
      std::lock_guard lock(self->answering_);
      self->Close();
    });
  }

  // Runs on the strand: hands the stream to an upgrade.
  TakenStream TakeOnStrand() {
    std::lock_guard lock(answering_);
    if (closed_ || taken_) return {};
    taken_ = true;
    return TakenStream(std::in_place_type<Stream>, std::move(stream_));
  }

 private:
  enum class Phase { kIdle, kReading, kBusy, kLinger, kDone };

  // The answer of a deferred request. The handler's task and the task that answers meet here:
  // whichever comes second writes, so that the handler's task is done with the session first.
  class DeferredReply final : public Reply {
   public:
    DeferredReply(std::shared_ptr<Session> session, Response initial, bool head, rt::CancelFunc cancel)
        : session_(std::move(session)), res_(std::move(initial)), head_(head), cancel_(std::move(cancel)) {
      res_.committed = false;
      res_.deferred = nullptr;
    }
    ~DeferredReply() override {
      // Nobody answered: the client still gets one.
      Send([](Response& res) { WriteError(Request{}, res, NewHTTPError(500)); });
    }

    void Send(std::function<void(Response&)> fill) override {
      bool write = false;
      {
        std::lock_guard lock(mu_);
        if (sent_) return;
        sent_ = true;
        try {
          fill(res_);
        } catch (...) {
          session_->ReportException("http: filling a deferred answer failed");
          res_ = Response{};
          WriteError(Request{}, res_, NewHTTPError(500));
        }
        write = handlerDone_;
      }
      if (write) Finish();
    }

    void OnSent(std::function<void(const Request&, const Response&)> hook) override {
      std::lock_guard lock(mu_);
      hooks_.push_back(std::move(hook));
    }

    void Dispatch(std::function<void()> work) override {
      if (session_->OnOwnLoop() || handlerTaskOf == session_->core_.get()) return work();
      asio::post(session_->strand_, std::move(work));
    }

    // The handler's task has let go of the session; the request is kept for the hooks (taken
    // from the session at once, before an answer written here lets the next one be read).
    void HandlerReturned(Request&& req) {
      bool write = false;
      {
        std::lock_guard lock(mu_);
        req_.emplace(std::move(req));
        handlerDone_ = true;
        write = sent_;
      }
      if (write) Finish();
    }

   private:
    void Finish() {
      if (cancel_) cancel_();
      cancel_ = nullptr;
      if (req_) {
        for (const auto& hook : hooks_) hook(*req_, res_);
      }
      hooks_.clear();
      req_.reset();
      session_->Answer(std::move(res_), head_);
    }

    std::shared_ptr<Session> session_;
    std::mutex mu_;
    std::optional<Request> req_;  // the request answered, from the handler's return until the hooks ran
    Response res_;
    bool head_;
    rt::CancelFunc cancel_;
    bool sent_ = false;
    bool handlerDone_ = false;
    std::vector<std::function<void(const Request&, const Response&)>> hooks_;
  };

  struct Control final : detail::ConnControl {
    std::weak_ptr<Session> session;
    TakenStream Take() override {
      auto s = session.lock();
      if (!s) return {};
      // A quick route's handler runs on the connection's own task: take it here.
      if (s->OnOwnLoop()) return s->TakeOnStrand();
      std::promise<TakenStream> taken;
      auto result = taken.get_future();
      asio::post(s->strand_, [s, &taken] { taken.set_value(s->TakeOnStrand()); });
      return result.get();
    }
    // Called by the handler, on the handler's task, which owns the session until Run returns.
    std::shared_ptr<Reply> Defer(const Response& res) override {
      auto s = session.lock();
      if (!s || s->deferred_) return nullptr;
      auto reply = std::make_shared<DeferredReply>(s, res, s->request_.method == "HEAD", std::move(s->cancel_));
      s->cancel_ = nullptr;
      s->deferred_ = reply;
      return reply;
    }
  };

  const ServerSettings& Settings() const { return core_->settings; }
  std::chrono::milliseconds FirstHeadTimeout() const {
    const auto& s = Settings();
    return s.firstHeadTimeout.count() > 0 ? std::min(s.readTimeout, s.firstHeadTimeout) : s.readTimeout;
  }

  void ReadHeader() {
    phase_ = Phase::kIdle;
    if (core_->stopping.load()) {
      Close();
      return;
    }
    reader_.Next();
    stream_.expires_after(first_ ? FirstHeadTimeout() : Settings().idleTimeout);
    ParseHeader();
  }

  // Parses what has come; reads more until the head is complete.
  void ParseHeader() {
    switch (reader_.Parse()) {
      case RequestReader::Step::kNeedMore:
        return ReadMore(&Session::ParseHeader);
      case RequestReader::Step::kHeader:
        return OnHeader();
      case RequestReader::Step::kDone:  // not before the head
      case RequestReader::Step::kRefused:
        return Refuse();
    }
  }

  void ParseBody() {
    switch (reader_.Parse()) {
      case RequestReader::Step::kNeedMore:
        return ReadMore(&Session::ParseBody);
      case RequestReader::Step::kDone:
        return OnBody();
      case RequestReader::Step::kHeader:  // not twice
      case RequestReader::Step::kRefused:
        return Refuse();
    }
  }

  void ReadMore(void (Session::*next)()) {
    stream_.async_read_some(reader_.Prepare(), [self = this->shared_from_this(), next](error_code ec, size_t n) {
      self->reader_.Commit(n);
      if (ec == asio::error::eof) {
        if (self->reader_.Eof() == RequestReader::Step::kDone) return self->OnBody();
        return self->Refuse();
      }
      if (ec) return self->Close();
      ((*self).*next)();
    });
  }

  void OnHeader() {
    phase_ = Phase::kReading;
    first_ = false;
    stream_.expires_after(Settings().readTimeout);
    auto& parser = reader_.Get();
    if (EqualFold(reader_.Head().Get("Expect"), "100-continue") && !parser.is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser.version);
      bhttp::async_write(stream_, *cont, [self = this->shared_from_this(), cont](error_code wec, size_t) {
        if (wec) return self->Close();
        self->ParseBody();
      });
      return;
    }
    ParseBody();
  }

  // A request that cannot be served: its answer, if it has one, then the connection closes.
  void Refuse() {
    int status = reader_.Status();
    if (status == 0) return Close();
    WriteStatus(status);
  }

  void OnBody() {
    phase_ = Phase::kBusy;
    stream_.expires_never();
    keepAlive_ = reader_.Get().keep_alive();
    if (Settings().handlerThreads == 0) {
      // Handlers that never block run here, on the connection's own task (no upgrades).
      Request req;
      reader_.TakeRequest(req);
      req.remoteAddr = remote_;
      req.ctx = base_;
      Response res = core_->Handle(req);
      Write(std::move(res), req.method == "HEAD", /*now=*/true);
      return;
    }
    // The request waits in the session itself: the queue holds the session, and one request
    // per connection is in a handler at a time (the next is read once this one is answered).
    // Every field of request_ is set anew here or by Resolve (the last request was moved out
    // or reset).
    reader_.TakeRequest(request_);
    request_.remoteAddr = remote_;
    if (!control_) {
      control_ = std::make_shared<Control>();
      control_->core = core_;
      control_->session = this->shared_from_this();
    }
    request_.conn = control_;
    if (Settings().handlerTimeout.count() > 0) {
      auto [ctx, cancel] = rt::WithTimeout(base_, Settings().handlerTimeout);
      request_.ctx = ctx;
      cancel_ = cancel;
    } else {
      request_.ctx = base_;
    }
    bool quick = false;
    handler_ = core_->Resolve(request_, &quick);
    if (quick) {
      // Here, on the socket task, which owns the session as a handler task would; but not
      // inside the answer of the request before (a pipelined one), which holds answering_.
      if (answeringHere != this && OnOwnLoop()) return Run();
      asio::post(strand_, [self = this->shared_from_this()] { self->Run(); });
      return;
    }
    if (!core_->tasks->TryPush(this->shared_from_this())) {
      ReleaseRequest();
      WriteStatus(503);
    }
  }

  // Runs on a handler task. From OnBody's push until the next read is started, the session
  // belongs to this task: the strand runs nothing of it then but the calls that come from
  // other tasks (shutdown, forced close, take-over), and those wait for answering_.
  //
  // The answer is written from here rather than from the strand: handing it back would wake a
  // socket task for every request, which costs more than the handler. What the socket does not
  // take at once, and the next request, complete on the strand as usual.
  void Run() override {
    Response res = core_->Invoke(request_, *handler_);
    handler_ = nullptr;
    bool head = request_.method == "HEAD";
    if (auto reply = std::move(deferred_)) {
      deferred_ = nullptr;
      // The reply keeps the request until its answer is out, for the hooks that report on it;
      // the request's context was handed to the reply with its cancel.
      if (res.deferred == reply && !res.hijacked) {
        res = Response{};
        reply->HandlerReturned(std::move(request_));
        return;
      }
      // Deferred, and then answered as usual after all: the answer goes out now.
      reply->Send([&res](Response& r) { r = std::move(res); });
      reply->HandlerReturned(std::move(request_));
      return;
    }
    ReleaseRequest();
    Answer(std::move(res), head);
  }

  // Writes a handler's answer from the task that has it (a handler task, or whichever gave a
  // deferred answer).
  void Answer(Response res, bool head) {
    std::lock_guard lock(answering_);
    if (forced_.load()) return Close();
    struct Mark {
      const void* before = answeringHere;
      explicit Mark(const void* session) { answeringHere = session; }
      ~Mark() { answeringHere = before; }
    } mark(this);
    try {
      Write(std::move(res), head, /*now=*/true);
    } catch (...) {
      // An answer Beast cannot hold (a header value of 64 KiB or more): this connection ends.
      ReportException("http: writing an answer failed");
      Close();
    }
  }

  void ReportException(std::string_view what) {
    if (!Settings().logger) return;
    auto info = rt::DescribeCurrentException();
    Settings().logger->Error(what, "error", info.value, "remote", remote_);
  }

  // Ends the request's context and lets go of its body and connection handle.
  void ReleaseRequest() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
    request_ = Request{};
  }

  // A fixed answer to a request that could not be read or queued; the connection then closes,
  // after reading what the client still sends for a moment, so that the answer is not lost to
  // a reset.
  void WriteStatus(int code) {
    Response res;
    Request req;
    WriteError(req, res, NewHTTPError(code));
    if (code == 413) {
      std::shared_lock lock(core_->routesMu);
      if (core_->bodyTooLarge) {
        res = Response{};
        core_->bodyTooLarge(res);
        res.status = 413;
      }
    }
    keepAlive_ = false;
    linger_ = true;
    Write(std::move(res), false);
  }

  // now: send what the socket takes at once from this task (a handler's answer); otherwise
  // (refusals) the write is asynchronous.
  void Write(Response res, bool head, bool now = false) {
    if (taken_ || res.hijacked) {
      phase_ = Phase::kDone;
      return;
    }
    if (closed_) return;
    phase_ = Phase::kBusy;
    keepAlive_ = keepAlive_ && !res.close && !core_->stopping.load();
    if (head) {
      // A HEAD answer: the headers of the body it would have had, and no body.
      auto out = std::make_shared<bhttp::response<bhttp::empty_body>>();
      Fill(*out, res);
      out->content_length(res.body.size());
      Send(out, now);
      return;
    }
    if (now) {
      if (auto text = ResponseHead(res, keepAlive_)) return SendText(std::move(*text), std::move(res.body));
    }
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    Fill(*out, res);
    out->body() = std::move(res.body);
    out->prepare_payload();
    Send(out, now);
  }

  // A head written by ResponseHead and its body: as much as the socket takes at once from this
  // task, the rest asynchronously.
  void SendText(std::string headText, std::string body) {
    struct Out {
      std::string head;
      std::string body;
    };
    auto out = std::make_shared<Out>(Out{std::move(headText), std::move(body)});
    std::array<asio::const_buffer, 2> left{asio::buffer(out->head), asio::buffer(out->body)};
    for (;;) {
      std::array<iovec, 2> iov{};
      size_t count = 0;
      for (const auto& b : left) {
        if (b.size() > 0) iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      if (count == 0) return OnWrite({});
      error_code ec;
      const size_t sent = SendSome(iov.data(), count, ec);
      if (ec == asio::error::would_block) break;
      if (ec) return OnWrite(ec);
      const size_t fromHead = std::min(sent, left[0].size());
      left[0] += fromHead;
      left[1] += sent - fromHead;
    }
    stream_.expires_after(Settings().writeTimeout);
    asio::async_write(stream_, left, [self = this->shared_from_this(), out](error_code ec, size_t) { self->OnWrite(ec); });
  }

  // One non-blocking send of the buffers: the bytes the socket took, or ec (would_block when it
  // takes none now).
  size_t SendSome(iovec* iov, size_t count, error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
    return 0;
  }

  template <class Body>
  static void Fill(bhttp::response<Body>& out, const Response& res) {
    out.result(static_cast<unsigned>(res.status));
    out.version(11);
    for (const auto& [name, value] : res.headers.All()) out.insert(name, value);
  }

  template <class Message>
  void Send(const std::shared_ptr<Message>& out, bool now) {
    out->keep_alive(keepAlive_);
    if (now) {
      // As much as the socket takes without waiting; the rest goes out asynchronously.
      using Serializer = bhttp::serializer<false, typename Message::body_type, typename Message::fields_type>;
      auto sr = std::make_shared<Serializer>(*out);
      error_code ec;
      if (SendNow(*sr, ec)) return OnWrite(ec);
      stream_.expires_after(Settings().writeTimeout);
      bhttp::async_write(stream_, *sr, [self = this->shared_from_this(), out, sr](error_code wec, size_t) { self->OnWrite(wec); });
      return;
    }
    stream_.expires_after(Settings().writeTimeout);
    bhttp::async_write(stream_, *out, [self = this->shared_from_this(), out](error_code ec, size_t) { self->OnWrite(ec); });
  }

  // Writes the serialized message with non-blocking sends until it is all out (true), the
  // socket would block (false) or a send fails (true, ec set).
  template <class Serializer>
  bool SendNow(Serializer& sr, error_code& ec) {
    while (!sr.is_done()) {
      size_t offered = 0;
      size_t sent = 0;
      error_code sendErr;
      sr.next(ec, [&](error_code&, const auto& buffers) {
        std::array<iovec, 16> iov{};
        size_t count = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          if (count == iov.size()) break;
          iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
          offered += b.size();
        }
        sent = SendSome(iov.data(), count, sendErr);
      });
      if (ec) return true;
      if (offered == 0) return false;  // nothing to send yet: leave it to the asynchronous write
      if (sendErr == asio::error::would_block) return false;
      if (sendErr) {
        ec = sendErr;
        return true;
      }
      sr.consume(sent);
      if (sent < offered) return false;
    }
    return true;
  }

  void OnWrite(error_code ec) {
    if (!ec && linger_) return Linger();
    if (ec || !keepAlive_) return Close();
    if (!reader_.Buffered() && OnOwnLoop()) {
      // The client has only just been sent its answer: a read now would come back empty (Asio
      // tries a read before it waits for one). The loop's other ready work goes first.
      phase_ = Phase::kIdle;
      asio::post(strand_, [self = this->shared_from_this()] {
        if (!self->closed_ && !self->taken_) self->ReadHeader();
      });
      return;
    }
    ReadHeader();
  }

  // Runs on the connection's own loop (not on a handler task).
  bool OnOwnLoop() const {
    auto* loop = strand_.template target<asio::io_context::executor_type>();
    return loop && loop->running_in_this_thread();
  }

  // The answer is out: stop sending, let go of what the refused request held, and read and
  // drop what still comes until the client closes or a short while has passed.
  void Linger() {
    phase_ = Phase::kLinger;
    reader_.Release();
    error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    stream_.expires_after(std::min<std::chrono::milliseconds>(Settings().readTimeout, kLingerTime));
    Drain();
  }

  void Drain() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
    stream_.async_read_some(asio::buffer(*drain_), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    phase_ = Phase::kDone;
    if (closed_ || taken_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    stream_.close();
  }

  std::shared_ptr<void> slot_;  // the connection's place under its listener's caps
  HeapTrimHold hold_;  // counted among the open connections, first in and last out
  std::shared_ptr<Server::Core> core_;
  const rt::Context base_;
  Stream stream_;
  const asio::any_io_executor strand_;  // the connection's strand; stays when the stream is taken
  std::string remote_;
  RequestReader reader_;
  std::unique_ptr<std::array<char, 4096>> drain_;  // where a lingering close drops what comes
  bool linger_ = false;
  Phase phase_ = Phase::kIdle;
  bool first_ = true;
  bool keepAlive_ = true;
  bool closed_ = false;
  bool taken_ = false;
  // The request in a handler task (pool mode), its time-out's cancel and the handle that lets
  // the handler take the connection over.
  Request request_;
  std::shared_ptr<const Handler> handler_;  // request_'s, resolved on the socket task
  rt::CancelFunc cancel_;
  std::shared_ptr<Control> control_;
  // Held by the handler task while it answers and starts the next read, and by the calls from
  // other tasks that run on the strand meanwhile.
  std::mutex answering_;
  std::atomic<bool> forced_{false};  // ForceClose was called
  std::shared_ptr<DeferredReply> deferred_;  // the request in a handler deferred its answer
};

template <class Protocol>
std::string RemoteText(const typename Protocol::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port()) : fmt::format("{}:{}", addr.to_string(), ep.port());
  } else {
    std::string path = ep.path();
    return path.empty() ? "@" : path;
  }
}

// A listener's open connections, in all and per client key; a Slot holds one place.
class ConnCaps : public std::enable_shared_from_this<ConnCaps> {
 public:
  ConnCaps(int maxTotal, int maxPerClient) : maxTotal_(maxTotal), maxPerClient_(maxPerClient) {}
  bool Capped() const { return maxTotal_ > 0 || maxPerClient_ > 0; }
  // None when the connection is over a cap; an uncapped peer's counts in all only.
  std::shared_ptr<void> Take(std::string key, bool uncapped) {
    std::lock_guard lock(mu_);
    if (maxTotal_ > 0 && total_ >= maxTotal_) return nullptr;
    if (uncapped) {
      ++total_;
      auto self = shared_from_this();
      return std::shared_ptr<void>(self.get(), [self](void*) { self->Give({}, false); });
    }
    int& n = perClient_[key];
    if (maxPerClient_ > 0 && n >= maxPerClient_) {
      if (n == 0) perClient_.erase(key);
      return nullptr;
    }
    ++n;
    ++total_;
    auto self = shared_from_this();
    return std::shared_ptr<void>(self.get(), [self, key = std::move(key)](void*) { self->Give(key, true); });
  }

 private:
  void Give(const std::string& key, bool counted) {
    std::lock_guard lock(mu_);
    --total_;
    if (!counted) return;
    auto it = perClient_.find(key);
    if (it != perClient_.end() && --it->second <= 0) perClient_.erase(it);
  }
  const int maxTotal_;
  const int maxPerClient_;
  std::mutex mu_;
  int total_ = 0;
  std::map<std::string, int> perClient_;
};

template <class Protocol>
class Acceptor : public std::enable_shared_from_this<Acceptor<Protocol>> {
 public:
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor>;

  Acceptor(std::shared_ptr<Server::Core> core, asio::basic_socket_acceptor<Protocol> acceptor)
      : core_(std::move(core)),
        acceptor_(std::move(acceptor)),
        retry_(*core_->ioc),
        caps_(std::make_shared<ConnCaps>(core_->settings.maxConns, core_->settings.maxConnsPerClient)) {}

  void Accept() {
    // A loop has one task, so its executor serves as each connection's strand.
    const size_t at = next_++ % core_->loops.size();
    acceptor_.async_accept(core_->loops[at]->get_executor(),
                           [self = this->shared_from_this(), at](error_code ec, typename Protocol::socket socket) {
                             self->OnAccept(ec, std::move(socket), at);
                           });
  }

  void Close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void OnAccept(error_code ec, typename Protocol::socket socket, size_t loop) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = this->shared_from_this()](error_code wec) {
        if (!wec) self->Accept();
      });
      return;
    }
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    std::shared_ptr<void> slot;
    if (caps_->Capped()) {
      auto [key, uncapped] = ClientKeyOf(socket);
      slot = caps_->Take(std::move(key), uncapped);
      if (!slot) {
        // Over a cap: closed at once, before a byte is read.
        error_code ignored;
        socket.close(ignored);
        Accept();
        return;
      }
    }
    std::string remote = RemoteText<Protocol>(socket);
    std::make_shared<Session<Stream>>(core_, Stream(std::move(socket)), std::move(remote), core_->loopCtx[loop])
        ->Start(std::move(slot));
    Accept();
  }

  // The peer's key under the per-client cap, and whether that cap passes it by.
  std::pair<std::string, bool> ClientKeyOf(const typename Protocol::socket& socket) const {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      error_code ec;
      auto ep = socket.remote_endpoint(ec);
      if (ec) return {};
      const std::string text = ep.address().to_string();
      bool uncapped = false;
      if (!core_->settings.uncappedPeers.empty()) {
        if (auto ip = IP::Parse(text)) {
          uncapped = std::ranges::any_of(core_->settings.uncappedPeers, [&](const IPNet& n) { return n.Contains(*ip); });
        }
      }
      return {ClientKey(text, core_->settings.clientV6PrefixBits), uncapped};
    } else {
      return {};  // one local client
    }
  }

  std::shared_ptr<Server::Core> core_;
  asio::basic_socket_acceptor<Protocol> acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<ConnCaps> caps_;
  size_t next_ = 0;  // the loop of the next connection
};

// System error texts in the lower case of the rest of the node's errors.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

rt::Error ListenError(std::string_view network, std::string_view address, std::string_view op, const error_code& ec) {
  return rt::Errorf("listen {} {}: {}: {}", network, address, op, LowerFirst(ec.message()));
}

template <class Protocol>
rt::Error OpenAcceptor(asio::basic_socket_acceptor<Protocol>& acceptor, const typename Protocol::endpoint& ep,
                       std::string_view network, std::string_view address) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return ListenError(network, address, "socket", ec);
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(ep, ec);
  if (ec) return ListenError(network, address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(network, address, "listen", ec);
  return {};
}

}  // namespace

// ---- server --------------------------------------------------------------------------------

Server::Server(ServerSettings settings) : core_(std::make_shared<Core>()) {
  core_->settings = std::move(settings);
  if (core_->settings.ioThreads < 1) core_->settings.ioThreads = 1;
  if (core_->settings.handlerThreads < 0) core_->settings.handlerThreads = 0;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  core_->baseCtx = ctx;
  core_->cancelBase = cancel;
}

Server::~Server() {
  // Whatever is still open closes now.
  auto [done, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  Shutdown(done);
  core_->cancelBase();
}

void Server::Use(Middleware m) {
  std::unique_lock lock(core_->routesMu);
  core_->middleware.push_back(std::move(m));
  core_->Recompose();
}

void Server::Add(std::string method, std::string path, Handler handler, std::vector<Middleware> middleware) {
  std::unique_lock lock(core_->routesMu);
  core_->router.Add(method, path, Chain(Chain(handler, middleware), core_->middleware));
  core_->raw[{std::move(method), std::move(path)}] = Core::RawRoute{std::move(handler), std::move(middleware)};
}

void Server::AnswerBodyTooLarge(std::function<void(Response&)> answer) {
  std::unique_lock lock(core_->routesMu);
  core_->bodyTooLarge = std::move(answer);
}

void Server::AddQuick(std::string method, std::string path, Handler handler, std::vector<Middleware> middleware) {
  std::unique_lock lock(core_->routesMu);
  core_->router.Add(method, path, Chain(Chain(handler, middleware), core_->middleware), /*quick=*/true);
  core_->raw[{std::move(method), std::move(path)}] = Core::RawRoute{std::move(handler), std::move(middleware), true};
}

std::vector<Route> Server::Routes() const {
  std::shared_lock lock(core_->routesMu);
  return core_->router.Routes();
}

rt::Error Server::Start(std::string_view address) { return ListenAndServe("tcp", address); }

rt::Error Server::ListenAndServe(std::string_view network, std::string_view address) {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->state == Core::State::kClosed) return ErrServerClosed;
    if (core->state != Core::State::kNew) return rt::New("http: server already started");
  }
  std::vector<std::shared_ptr<asio::io_context>> loops;
  for (int i = 0; i < core->settings.ioThreads; ++i) loops.push_back(std::make_shared<asio::io_context>(1));
  // A context per socket task, under the base one: the requests' contexts, which register with
  // it, then meet only the other requests of their own task there.
  std::vector<rt::Context> loopCtx;
  for (size_t i = 0; i < loops.size(); ++i) loopCtx.push_back(rt::WithCancel(core->baseCtx).first);
  auto ioc = loops.front();
  std::function<void()> start;
  std::function<void()> close;
  std::string bound;
  rt::Error err;

  if (network == "unix") {
    using P = asio::local::stream_protocol;
    asio::basic_socket_acceptor<P> acceptor(*ioc);
    err = OpenAcceptor(acceptor, P::endpoint(std::string(address)), network, address);
    if (!err) {
      bound = std::string(address);
      core->loops = loops;
      core->loopCtx = loopCtx;
      core->ioc = ioc;
      auto a = std::make_shared<Acceptor<P>>(core, std::move(acceptor));
      start = [a] { a->Accept(); };
      close = [a] { a->Close(); };
    }
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    auto hp = SplitHostPort(address);
    if (!hp) {
      err = rt::Wrapf(hp.error(), "listen {} {}", network, address);
    } else {
      error_code ec;
      asio::ip::address ip;
      if (hp->host.empty()) {
        ip = network == "tcp4" ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any());
      } else {
        ip = asio::ip::make_address(hp->host, ec);
        if (ec) {
          asio::ip::tcp::resolver resolver(*ioc);
          auto results = resolver.resolve(hp->host, "", ec);
          if (!ec && !results.empty()) ip = results.begin()->endpoint().address();
          if (!ec && results.empty()) ec = asio::error::host_not_found;
        }
      }
      if (ec) {
        err = ListenError(network, address, "lookup", ec);
      } else {
        using P = asio::ip::tcp;
        asio::basic_socket_acceptor<P> acceptor(*ioc);
        err = OpenAcceptor(acceptor, P::endpoint(ip, hp->port), network, address);
        if (err && hp->host.empty() && network == "tcp") {
          // No IPv6 on this host: every IPv4 interface instead.
          asio::basic_socket_acceptor<P> v4(*ioc);
          err = OpenAcceptor(v4, P::endpoint(asio::ip::address_v4::any(), hp->port), network, address);
          if (!err) acceptor = std::move(v4);
        }
        if (!err) {
          auto ep = acceptor.local_endpoint();
          bound = JoinHostPort(ep.address().to_string(), ep.port());
          core->loops = loops;
          core->loopCtx = loopCtx;
          core->ioc = ioc;
          auto a = std::make_shared<Acceptor<P>>(core, std::move(acceptor));
          start = [a] { a->Accept(); };
          close = [a] { a->Close(); };
        }
      }
    }
  } else {
    err = rt::Errorf("listen {} {}: unknown network", network, address);
  }

  {
    std::lock_guard lock(core->mu);
    if (err) {
      if (core->state == Core::State::kNew) core->state = Core::State::kClosed;
      core->listenErr = err;
      core->changed.notify_all();
      return err;
    }
    if (core->state != Core::State::kNew) {
      // Shutdown came first.
      asio::post(*ioc, close);
      ioc->run();
      return ErrServerClosed;
    }
    core->state = Core::State::kRunning;
    core->ran = true;
    core->boundAddr = bound;
    core->closeListener = close;
    core->tasks = std::make_shared<JobQueue>(core->settings.maxQueuedRequests);
    core->changed.notify_all();
  }

  std::vector<std::shared_ptr<detail::SocketLoop>> socketLoops;
  for (auto& loop : loops) socketLoops.push_back(std::make_shared<detail::SocketLoop>(loop));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) work.push_back(asio::make_work_guard(*loop));
  threads::Group ioGroup = threads::NewGroupNamed(rt::Context::Background(), "http-io");
  threads::Group handlerGroup = threads::NewGroupNamed(rt::Context::Background(), "http-handlers");
  auto tasks = core->tasks;
  for (int i = 0; i < core->settings.handlerThreads; ++i) {
    handlerGroup.Go([tasks, of = core.get()](const rt::Context&) -> rt::Error {
      handlerTaskOf = of;
      while (auto job = tasks->Pop()) job->Run();
      return {};
    });
  }
  for (auto& loop : socketLoops) {
    ioGroup.Go([loop, logger = core->settings.logger](const rt::Context&) -> rt::Error {
      detail::SocketLoop::Here here(loop.get());
      // An exception out of a completion ends only the connection it belonged to (its
      // session goes with the operation that threw); the loop runs on.
      auto untilDone = [&logger](auto&& step) {
        for (;;) {
          try {
            step();
            return;
          } catch (...) {
            if (logger) {
              auto info = rt::DescribeCurrentException();
              logger->Error("http: exception on an I/O task", "error", info.value, "stack", info.stack);
            }
          }
        }
      };
      untilDone([&] { loop->Context().run(); });
      // What was posted to the loop while it ran out of work still runs.
      loop->MarkEnded();
      loop->Context().restart();
      untilDone([&] { loop->Context().poll(); });
      return {};
    });
  }
  asio::post(*ioc, start);

  // Handlers end once Shutdown has closed the queue; the sockets' tasks run until then so
  // that upgraded connections keep working while their handlers do. With no handler tasks the
  // wait is for the close itself: a loop without connections yet would otherwise run out of
  // work and end, and the connections handed to it later would never be served.
  {
    std::unique_lock lock(core->mu);
    core->changed.wait(lock, [&] { return core->queueClosed; });
  }
  rt::Error handlersErr = handlerGroup.Wait();
  // What others keep on the loops (a poster's connections) ends first, or the loops would not.
  for (auto& loop : socketLoops) asio::post(loop->Context(), [loop] { loop->EndUsers(); });
  work.clear();
  rt::Error ioErr = ioGroup.Wait();
  {
    std::lock_guard lock(core->mu);
    core->state = Core::State::kClosed;
    // The close action holds the acceptor, which holds the core: let go of it, or neither is
    // ever freed.
    core->closeListener = nullptr;
    core->changed.notify_all();
  }
  if (handlersErr || ioErr) return rt::Join(handlersErr, ioErr);
  return ErrServerClosed;
}

rt::Error Server::Shutdown(const rt::Context& ctx) {
  auto core = core_;
  std::vector<std::shared_ptr<Tracked>> conns;
  {
    std::lock_guard lock(core->mu);
    if (core->state == Core::State::kNew) {
      core->state = Core::State::kClosed;
      core->changed.notify_all();
      return {};
    }
    if (core->state == Core::State::kClosed) return {};
    if (core->state == Core::State::kRunning) {
      core->state = Core::State::kStopping;
      core->stopping = true;
      asio::post(*core->ioc, core->closeListener);
      for (auto& [ptr, weak] : core->tracked) {
        if (auto t = weak.lock()) conns.push_back(std::move(t));
      }
    }
  }
  for (auto& t : conns) t->OnShutdown();
  conns.clear();

  rt::Error err;
  {
    auto reg = ctx.OnDone([core] {
      std::lock_guard lock(core->mu);
      core->changed.notify_all();
    });
    std::unique_lock lock(core->mu);
    core->changed.wait(lock, [&] { return core->tracked.empty() || ctx.Done(); });
    if (!core->tracked.empty()) {
      err = ctx.Err();
      for (auto& [ptr, weak] : core->tracked) {
        if (auto t = weak.lock()) conns.push_back(std::move(t));
      }
    }
  }
  if (err) {
    // Close first, so that what the cancelled handlers write next is dropped.
    for (auto& t : conns) t->ForceClose();
    core->cancelBase();
  }
  if (core->tasks) core->tasks->Close();
  {
    std::lock_guard lock(core->mu);
    core->queueClosed = true;
    core->changed.notify_all();
  }
  return err;
}

rt::Result<std::string> Server::WaitAddr(const rt::Context& ctx) const {
  auto core = core_;
  auto reg = ctx.OnDone([core] {
    std::lock_guard lock(core->mu);
    core->changed.notify_all();
  });
  std::unique_lock lock(core->mu);
  core->changed.wait(lock, [&] {
    return core->boundAddr || core->listenErr || core->state == Core::State::kClosed || ctx.Done();
  });
  if (core->boundAddr) return *core->boundAddr;
  if (core->listenErr) return core->listenErr;
  if (core->state == Core::State::kClosed) return ErrServerClosed;
  return ctx.Err();
}

}  // namespace tw::http
