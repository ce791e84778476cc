#include "internal/platform/http/poster.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/platform/http/address.hpp"
#include "internal/platform/http/body_growth.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/loop_internal.hpp"
#include "internal/platform/threads/threads.hpp"

namespace tw::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

struct Target {
  std::string host;  // as the Host header shows it
  std::string name;  // what is resolved
  std::string port;
  std::string path;
};

rt::Result<Target> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return rt::New("poster: only http:// endpoints");
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return rt::New("poster: user information in the endpoint");
  Target t;
  t.host = std::string(authority);
  if (end == std::string_view::npos || rest[end] != '/') {
    t.path = "/";
    if (end != std::string_view::npos && rest[end] == '?') t.path += std::string(rest.substr(end));
  } else {
    t.path = std::string(rest.substr(end, rest.find('#', end) - end));
  }
  bool hasPort = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos &&
                 (authority.front() != '[' || authority.find("]:") != std::string_view::npos);
  if (hasPort) {
    auto hp = SplitHostPort(authority);
    if (!hp) return rt::Wrap("poster", hp.error());
    t.name = hp->host;
    t.port = std::to_string(hp->port);
  } else {
    t.name = std::string(authority);
    if (t.name.size() > 1 && t.name.front() == '[') t.name = t.name.substr(1, t.name.size() - 2);
    t.port = "80";
  }
  if (t.name.empty()) return rt::New("poster: no host in the endpoint");
  return t;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferBytes = 64 << 10;

// What every shard of a poster reads; shared, as a shard may outlive its poster by the aborted
// completions still queued on its loop.
struct Config {
  PosterSettings settings;
  Target target;
  // The request line and fields of every post up to its Content-Length, as Beast would write
  // them: a post's head is this, its length and the blank line (see RequestHead).
  std::string headStart;
};

// The head of a post of bodyBytes, written into out (a connection's, so that its room is
// reused). Written as text rather than through Beast's serializer, whose buffer sequences cost
// more per post than the rest of the relay's sending.
void RequestHead(const Config& config, size_t bodyBytes, std::string& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bodyBytes);
  out.assign(config.headStart);
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
}

// Reads an answer's status and body. Its fields are not kept: the parser reads the framing
// ones (length, chunking, keep-alive) itself, and Beast's field store would cost a few
// allocations an answer that nothing reads.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  std::string body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  // The body grows as its bytes come (within the body limit, which the parser checked against
  // the declared length).
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    declared_ = length ? *length : 0;
    ReserveFirstBody(body, declared_);
  }
  size_t on_body_impl(beast::string_view data, error_code&) override {
    AppendBody(body, std::string_view(data.data(), data.size()), declared_);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    AppendBody(body, std::string_view(data.data(), data.size()), 0);
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  uint64_t declared_ = 0;  // the Content-Length, 0 when none
};

struct Conn;
struct PostOp {
  rt::Context ctx;
  Clock::time_point deadline = Clock::time_point::max();  // PostBy's
  std::string body;
  Poster::Done done;
  rt::Registration reg;
  bool finished = false;
  int retries = 0;
  std::shared_ptr<Conn> conn;  // while on a connection
};
struct Conn {
  explicit Conn(asio::io_context& ioc) : stream(ioc) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string head;  // the post's head while it is written
  std::string body;  // the post's body while it is written
  std::optional<AnswerParser> parser;
  std::shared_ptr<PostOp> op;
  bool reused = false;
  bool closed = false;
  std::chrono::steady_clock::time_point idleSince{};
};

// The connections, waiting posts and deadline timer on one event loop: the poster's own task's,
// or a server socket task's (for posts made there, whose answers then come there). Everything
// but the constructor runs on that loop.
class Shard final : public detail::LoopUser, public std::enable_shared_from_this<Shard> {
 public:
  // loop: the socket loop this shard is on; none for the poster's own.
  Shard(std::shared_ptr<const Config> config, asio::io_context& ioc, std::shared_ptr<detail::SocketLoop> loop)
      : config_(std::move(config)), ioc_(ioc), loop_(std::move(loop)), resolver_(ioc_), due_(ioc_) {}

  bool OnItsLoop() const { return loop_ && loop_->RunningHere(); }

  // Runs fn on the shard's loop, later; false when that loop has ended.
  bool Later(std::function<void()> fn) {
    if (!loop_) {
      asio::post(ioc_, std::move(fn));
      return true;
    }
    return loop_->Post(std::move(fn));
  }

  // Fails what is in flight or waiting with ErrPosterClosed and shuts the connections; later
  // posts fail at once.
  void CloseNow() {
    if (stopped_) return;
    stopped_ = true;
    resolver_.cancel();
    due_.cancel();
    while (!waiting_.empty()) {
      auto op = std::move(waiting_.front());
      waiting_.pop_front();
      Finish(op, rt::Error(ErrPosterClosed));
    }
    for (auto& c : idle_) Shut(*c);
    idle_.clear();
    auto busy = std::move(busy_);
    busy_.clear();
    for (auto& c : busy) {
      if (auto op = std::move(c->op)) Finish(op, rt::Error(ErrPosterClosed));
      Shut(*c);
    }
  }

  void OnLoopEnd() override { CloseNow(); }

  void Start(const std::shared_ptr<PostOp>& op) {
    if (op->finished) return;
    if (stopped_) return Finish(op, rt::Error(ErrPosterClosed));
    if (op->ctx.Done()) return Finish(op, op->ctx.Err());
    const auto now = Clock::now();
    if (op->deadline <= now) return Finish(op, rt::Error(rt::ErrDeadlineExceeded));
    WatchDeadline(op->deadline);
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c->idleSince > settings_.idleTimeout) {
        Shut(*c);
        continue;
      }
      return Send(c, op);
    }
    if (static_cast<int>(busy_.size()) < settings_.maxConnections) return Connect(op);
    waiting_.push_back(op);
  }

  // The context ended (or the poster closes): the post fails, and its connection, which is in
  // the middle of an exchange, goes.
  void Abort(const std::shared_ptr<PostOp>& op, rt::Error err) {
    if (op->finished) return;
    if (auto c = std::move(op->conn)) {
      c->op = nullptr;
      Shut(*c);
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it == op) {
        waiting_.erase(it);
        break;
      }
    }
    Finish(op, std::move(err));
  }

  static void Finish(const std::shared_ptr<PostOp>& op, rt::Result<PostAnswer> result) {
    if (op->finished) return;
    op->finished = true;
    op->reg.Reset();
    op->conn = nullptr;
    auto done = std::move(op->done);
    op->body.clear();
    try {
      done(std::move(result));
    } catch (...) {
      // A callback's failure is its own; the poster runs on.
    }
  }

 private:
  void Connect(const std::shared_ptr<PostOp>& op) {
    auto c = std::make_shared<Conn>(ioc_);
    // Room for a whole answer of the usual size: the buffer's first reads would otherwise be of
    // 512 bytes each, a system call for every 512 bytes of a batch's answer.
    c->buffer.reserve(kReadBufferBytes);
    busy_.push_back(c);
    c->op = op;
    op->conn = c;
    // A connection shut meanwhile (its post aborted, or the poster closing) opens no socket.
    auto connect = [self = shared_from_this(), c](const tcp::resolver::results_type& results) {
      if (c->closed) return self->Failed(c, asio::error::operation_aborted, "dial");
      c->stream.expires_after(self->settings_.connectTimeout);
      c->stream.async_connect(results, [self, c](error_code ec, const tcp::endpoint&) {
        if (!ec && c->closed) ec = asio::error::operation_aborted;
        if (ec) return self->Failed(c, ec, "dial");
        error_code ignored;
        c->stream.socket().set_option(tcp::no_delay(true), ignored);
        if (!c->op) return self->Drop(c);
        self->Write(c);
      });
    };
    if (resolved_) return connect(*resolved_);
    resolver_.async_resolve(target_.name, target_.port,
                            [self = shared_from_this(), c, connect](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->Failed(c, ec, "dial");
                              if (IsIP(self->target_.name)) self->resolved_ = results;
                              connect(results);
                            });
  }

  static bool IsIP(const std::string& name) {
    error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
  }

  void Send(const std::shared_ptr<Conn>& c, const std::shared_ptr<PostOp>& op) {
    c->reused = true;
    c->op = op;
    op->conn = c;
    busy_.push_back(c);
    Write(c);
  }

  void Write(const std::shared_ptr<Conn>& c) {
    c->body = std::move(c->op->body);
    RequestHead(*config_, c->body.size(), c->head);
    c->stream.expires_never();
    // Straight on the socket: the stream's time-outs are not used past the connect.
    std::array<asio::const_buffer, 2> out{asio::buffer(c->head), asio::buffer(c->body)};
    asio::async_write(c->stream.socket(), out, [self = shared_from_this(), c](error_code ec, size_t) {
      if (ec) return self->Failed(c, ec, "write");
      // Kept for a retry on a fresh connection, which needs the body again.
      if (c->op) c->op->body = std::move(c->body);
      c->parser.emplace();
      c->parser->body_limit(self->settings_.maxResponseBytes);
      c->parser->header_limit(64 << 10);
      c->parser->eager(true);
      self->ReadAnswer(c);
    });
  }

  // Parses what has come of the answer and reads on until it is whole: Beast's reading loop,
  // without its composed operations' layers per read.
  void ReadAnswer(const std::shared_ptr<Conn>& c) {
    auto& parser = *c->parser;
    while (c->buffer.size() > 0) {
      error_code ec;
      const size_t used = parser.put(c->buffer.data(), ec);
      c->buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return Failed(c, ec, "read");
      if (parser.is_done()) return OnAnswer(c);
      if (used == 0) break;
    }
    const size_t room = std::min<size_t>(kReadBufferBytes, std::max<size_t>(512, c->buffer.capacity() - c->buffer.size()));
    c->stream.socket().async_read_some(c->buffer.prepare(room), [self = shared_from_this(), c](error_code ec, size_t n) {
      c->buffer.commit(n);
      if (ec == asio::error::eof) {
        // The end of the stream ends an answer without a length; before any answer it is
        // the peer's close.
        if (!c->parser->got_some()) return self->Failed(c, bhttp::error::end_of_stream, "read");
        error_code eofErr;
        c->parser->put_eof(eofErr);
        if (eofErr) return self->Failed(c, eofErr, "read");
        return self->OnAnswer(c);
      }
      if (ec) return self->Failed(c, ec, "read");
      self->ReadAnswer(c);
    });
  }

  void OnAnswer(const std::shared_ptr<Conn>& c) {
    auto op = std::move(c->op);
    const bool keep = c->parser->keep_alive();
    PostAnswer answer{c->parser->status, std::move(c->parser->body)};
    c->parser.reset();
    if (!keep || stopped_) {
      Drop(c);
    } else {
      Unbusy(c);
      c->idleSince = std::chrono::steady_clock::now();
      idle_.push_back(c);
    }
    if (op) {
      op->conn = nullptr;
      // May post again from the callback, and find the connection idle.
      Finish(op, std::move(answer));
    }
    if (!waiting_.empty() && !stopped_ && !idle_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      Start(next);
    }
  }

  void Failed(const std::shared_ptr<Conn>& c, error_code ec, std::string_view what) {
    auto op = std::move(c->op);
    const bool staleReuse = c->reused && c->buffer.size() == 0 && (!c->parser || !c->parser->got_some()) &&
                            (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                             ec == bhttp::error::end_of_stream);
    if (op && op->body.empty()) op->body = std::move(c->body);
    Drop(c);
    if (!op || op->finished) return;
    op->conn = nullptr;
    if (staleReuse && op->retries == 0) {
      ++op->retries;
      return Start(op);
    }
    if (op->ctx.Done()) return Finish(op, op->ctx.Err());
    if (op->deadline <= Clock::now()) return Finish(op, rt::Error(rt::ErrDeadlineExceeded));
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    Finish(op, rt::Errorf("Post \"http://{}\": {}: {}", target_.host, what, text));
  }

  // One timer for every PostBy deadline, set for the earliest known one: posts that all get the
  // same time-out move it only when it fires, not once per post.
  void WatchDeadline(Clock::time_point at) {
    if (at == Clock::time_point::max() || at >= dueAt_) return;
    dueAt_ = at;
    due_.expires_at(at);
    due_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped_) return;
      self->dueAt_ = Clock::time_point::max();
      self->FailOverdue();
    });
  }

  void FailOverdue() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<PostOp>> overdue;
    auto next = Clock::time_point::max();
    auto look = [&](const std::shared_ptr<PostOp>& op) {
      if (!op || op->finished) return;
      if (op->deadline <= now) {
        overdue.push_back(op);
      } else {
        next = std::min(next, op->deadline);
      }
    };
    for (const auto& c : busy_) look(c->op);
    for (const auto& op : waiting_) look(op);
    for (const auto& op : overdue) Abort(op, rt::Error(rt::ErrDeadlineExceeded));
    WatchDeadline(next);
  }

  void Unbusy(const std::shared_ptr<Conn>& c) {
    for (auto it = busy_.begin(); it != busy_.end(); ++it) {
      if (*it == c) {
        busy_.erase(it);
        return;
      }
    }
  }

  // A connection that is done with: a waiting post may open another.
  void Drop(const std::shared_ptr<Conn>& c) {
    Shut(*c);
    Unbusy(c);
    if (!waiting_.empty() && !stopped_ && static_cast<int>(busy_.size()) < settings_.maxConnections) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      Start(next);
    }
  }

  static void Shut(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c.stream.close();
  }

  std::shared_ptr<const Config> config_;
  const PosterSettings& settings_ = config_->settings;
  const Target& target_ = config_->target;
  asio::io_context& ioc_;
  std::shared_ptr<detail::SocketLoop> loop_;  // keeps ioc_ while the shard lives
  tcp::resolver resolver_;
  std::optional<tcp::resolver::results_type> resolved_;  // kept for an address; a name is looked up each time
  asio::steady_timer due_;  // fails PostBy's overdue posts
  Clock::time_point dueAt_ = Clock::time_point::max();  // when due_ fires; max: not set
  std::deque<std::shared_ptr<Conn>> idle_;
  std::vector<std::shared_ptr<Conn>> busy_;
  std::deque<std::shared_ptr<PostOp>> waiting_;
  bool stopped_ = false;
};

class PosterImpl final : public Poster {
 public:
  PosterImpl(PosterSettings settings, Target target)
      : config_(MakeConfig(std::move(settings), std::move(target))), work_(asio::make_work_guard(ioc_)),
        own_(std::make_shared<Shard>(config_, ioc_, nullptr)),
        group_(threads::NewGroupNamed(rt::Context::Background(), "http-poster")) {
    group_.Go([this](const rt::Context&) -> rt::Error {
      ioc_.run();
      return {};
    });
  }

  ~PosterImpl() override { Close(); }

  void Post(const rt::Context& ctx, std::string body, Done done) override {
    auto op = std::make_shared<PostOp>();
    op->ctx = ctx;
    Enqueue(op, std::move(body), std::move(done), /*watchCtx=*/true);
  }

  void PostBy(Clock::time_point deadline, std::string body, Done done) override {
    auto op = std::make_shared<PostOp>();
    op->deadline = deadline;
    Enqueue(op, std::move(body), std::move(done), /*watchCtx=*/false);
  }

  void Close() override {
    std::vector<std::shared_ptr<Shard>> shards;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [loop, shard] : shards_) shards.push_back(shard);
    }
    // Each socket loop's shard closes on its loop; one whose loop has ended was closed by it.
    for (auto& shard : shards) {
      if (shard->OnItsLoop()) {
        shard->CloseNow();
        continue;
      }
      auto closed = std::make_shared<std::promise<void>>();
      auto wait = closed->get_future();
      if (shard->Later([shard, closed] {
            shard->CloseNow();
            closed->set_value();
          })) {
        wait.wait();
      }
    }
    asio::post(ioc_, [this] {
      own_->CloseNow();
      // Every post has its answer now; what the shut connections still have queued (aborted
      // completions, a connect timer) is dropped with the context rather than waited for.
      work_.reset();
      ioc_.stop();
    });
    (void)group_.Wait();
  }

 private:
  // The shard of the socket loop this task runs, made on first use; none when this is no
  // socket task, the poster is closed or the loop is ending.
  std::shared_ptr<Shard> ShardHere() {
    detail::SocketLoop* loop = detail::SocketLoop::Current();
    if (!loop) return nullptr;
    // A socket task posts through one poster, mostly: the last one's shard is kept at hand.
    struct Cached {
      uint64_t poster = 0;
      std::weak_ptr<Shard> shard;
    };
    thread_local Cached cached;
    if (cached.poster == id_) {
      if (auto s = cached.shard.lock()) return s;
    }
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto it = shards_.find(loop);
    if (it == shards_.end()) {
      auto keep = std::static_pointer_cast<detail::SocketLoop>(loop->shared_from_this());
      auto shard = std::make_shared<Shard>(config_, keep->Context(), keep);
      if (!keep->AddUser(shard)) return nullptr;
      it = shards_.emplace(loop, std::move(shard)).first;
    }
    cached = Cached{id_, it->second};
    return it->second;
  }

  // On the caller's task: starts op here when this is a socket task, else hands it to the
  // poster's own task, or fails it when the poster is closed.
  void Enqueue(const std::shared_ptr<PostOp>& op, std::string body, Done done, bool watchCtx) {
    op->body = std::move(body);
    op->done = std::move(done);
    if (auto shard = ShardHere()) {
      if (watchCtx) Watch(shard, op);
      return shard->Start(op);
    }
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        if (watchCtx) Watch(own_, op);
        asio::post(ioc_, [shard = own_, op] { shard->Start(op); });
        return;
      }
    }
    op->done(rt::Error(ErrPosterClosed));
  }

  // The registration is made on the caller's task; a context that has ended already calls back
  // at once and the post fails as soon as the shard's task sees it.
  static void Watch(const std::shared_ptr<Shard>& shard, const std::shared_ptr<PostOp>& op) {
    std::weak_ptr<PostOp> weakOp = op;
    std::weak_ptr<Shard> weakShard = shard;
    op->reg = op->ctx.OnDone([weakShard, weakOp] {
      auto s = weakShard.lock();
      if (!s) return;
      (void)s->Later([weakShard, weakOp] {
        auto s2 = weakShard.lock();
        auto o = weakOp.lock();
        if (s2 && o) s2->Abort(o, o->ctx.Err());
      });
    });
  }

  static std::shared_ptr<const Config> MakeConfig(PosterSettings settings, Target target) {
    if (settings.maxConnections < 1) settings.maxConnections = 1;
    // The fields as Beast sets them for a post (a settings header replaces the poster's field
    // of that name), with Content-Length last, where prepare_payload puts it.
    bhttp::request<bhttp::string_body> req;
    req.method(bhttp::verb::post);
    req.target(target.path);
    req.version(11);
    req.set(bhttp::field::host, target.host);
    for (const auto& [name, value] : settings.headers) req.set(name, value);
    req.keep_alive(true);
    req.prepare_payload();
    std::string head = fmt::format("POST {} HTTP/1.1\r\n", target.path);
    for (const auto& f : req) {
      if (f.name() == bhttp::field::content_length) continue;
      head.append(f.name_string().data(), f.name_string().size());
      head += ": ";
      head.append(f.value().data(), f.value().size());
      head += "\r\n";
    }
    return std::make_shared<const Config>(Config{std::move(settings), std::move(target), std::move(head)});
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
  }

  std::shared_ptr<const Config> config_;
  const uint64_t id_ = NextId();  // tells this poster from one made later at the same address
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Shard> own_;  // on ioc_, for posts from tasks that are no socket task
  std::mutex mu_;
  bool closed_ = false;
  std::map<detail::SocketLoop*, std::shared_ptr<Shard>> shards_;
  threads::Group group_;
};

}  // namespace

rt::Result<std::shared_ptr<Poster>> NewPoster(PosterSettings settings) {
  auto target = ParseTarget(settings.url);
  if (!target) return target.error();
  return std::shared_ptr<Poster>(std::make_shared<PosterImpl>(std::move(settings), std::move(*target)));
}

}  // namespace tw::http
