#include "internal/platform/http/poster.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/platform/http/address.hpp"
#include "internal/platform/http/http.hpp"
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

class PosterImpl final : public Poster {
 public:
  using Clock = std::chrono::steady_clock;

  PosterImpl(PosterSettings settings, Target target)
      : settings_(std::move(settings)), target_(std::move(target)), work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_), due_(ioc_), group_(threads::NewGroupNamed(rt::Context::Background(), "http-poster")) {
    if (settings_.maxConnections < 1) settings_.maxConnections = 1;
    group_.Go([this](const rt::Context&) -> rt::Error {
      ioc_.run();
      return {};
    });
  }

  ~PosterImpl() override { Close(); }

  void Post(const rt::Context& ctx, std::string body, Done done) override {
    auto op = std::make_shared<Op>();
    op->ctx = ctx;
    Enqueue(op, std::move(body), std::move(done), /*watchCtx=*/true);
  }

  void PostBy(Clock::time_point deadline, std::string body, Done done) override {
    auto op = std::make_shared<Op>();
    op->deadline = deadline;
    Enqueue(op, std::move(body), std::move(done), /*watchCtx=*/false);
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(ioc_, [this] {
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
      for (auto& c : busy_) {
        if (auto op = std::move(c->op)) Finish(op, rt::Error(ErrPosterClosed));
        Shut(*c);
      }
      // Every post has its answer now; what the shut connections still have queued (aborted
      // completions, a connect timer) is dropped with the context rather than waited for.
      work_.reset();
      ioc_.stop();
    });
    (void)group_.Wait();
  }

 private:
  struct Conn;
  struct Op {
    rt::Context ctx;
    Clock::time_point deadline = Clock::time_point::max();  // PostBy's
    std::string body;
    Done done;
    rt::Registration reg;
    bool finished = false;
    int retries = 0;
    std::shared_ptr<Conn> conn;  // while on a connection
  };
  struct Conn {
    explicit Conn(asio::io_context& ioc) : stream(ioc) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    std::shared_ptr<Op> op;
    bool reused = false;
    bool closed = false;
    std::chrono::steady_clock::time_point idleSince{};
  };

  // On the caller's task: hands op to the poster's, or fails it when the poster is closed.
  void Enqueue(const std::shared_ptr<Op>& op, std::string body, Done done, bool watchCtx) {
    op->body = std::move(body);
    op->done = std::move(done);
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        if (watchCtx) {
          // The registration is made on the caller's task; a context that has ended already
          // calls back at once and the post fails as soon as the task sees it.
          std::weak_ptr<Op> weak = op;
          op->reg = op->ctx.OnDone([this, weak] {
            asio::post(ioc_, [this, weak] {
              if (auto o = weak.lock()) Abort(o, o->ctx.Err());
            });
          });
        }
        asio::post(ioc_, [this, op] { Start(op); });
        return;
      }
    }
    op->done(rt::Error(ErrPosterClosed));
  }

  // ---- on the poster's task ----

  void Start(const std::shared_ptr<Op>& op) {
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

  void Connect(const std::shared_ptr<Op>& op) {
    auto c = std::make_shared<Conn>(ioc_);
    busy_.push_back(c);
    c->op = op;
    op->conn = c;
    // A connection shut meanwhile (its post aborted, or the poster closing) opens no socket.
    auto connect = [this, c](const tcp::resolver::results_type& results) {
      if (c->closed) return Failed(c, asio::error::operation_aborted, "dial");
      c->stream.expires_after(settings_.connectTimeout);
      c->stream.async_connect(results, [this, c](error_code ec, const tcp::endpoint&) {
        if (!ec && c->closed) ec = asio::error::operation_aborted;
        if (ec) return Failed(c, ec, "dial");
        error_code ignored;
        c->stream.socket().set_option(tcp::no_delay(true), ignored);
        if (!c->op) return Drop(c);
        Write(c);
      });
    };
    if (resolved_) return connect(*resolved_);
    resolver_.async_resolve(target_.name, target_.port, [this, c, connect](error_code ec, tcp::resolver::results_type results) {
      if (ec) return Failed(c, ec, "dial");
      if (IsIP(target_.name)) resolved_ = results;
      connect(results);
    });
  }

  static bool IsIP(const std::string& name) {
    error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
  }

  void Send(const std::shared_ptr<Conn>& c, const std::shared_ptr<Op>& op) {
    c->reused = true;
    c->op = op;
    op->conn = c;
    busy_.push_back(c);
    Write(c);
  }

  void Write(const std::shared_ptr<Conn>& c) {
    c->req = {};
    c->req.method(bhttp::verb::post);
    c->req.target(target_.path);
    c->req.version(11);
    c->req.set(bhttp::field::host, target_.host);
    for (const auto& [name, value] : settings_.headers) c->req.set(name, value);
    c->req.body() = c->op->body;
    c->req.keep_alive(true);
    c->req.prepare_payload();
    c->stream.expires_never();
    bhttp::async_write(c->stream, c->req, [this, c](error_code ec, size_t) {
      if (ec) return Failed(c, ec, "write");
      c->parser.emplace();
      c->parser->body_limit(settings_.maxResponseBytes);
      c->parser->header_limit(64 << 10);
      bhttp::async_read(c->stream, c->buffer, *c->parser, [this, c](error_code rec, size_t) {
        if (rec) return Failed(c, rec, "read");
        OnAnswer(c);
      });
    });
  }

  void OnAnswer(const std::shared_ptr<Conn>& c) {
    auto op = std::move(c->op);
    const bool keep = c->parser->keep_alive();
    PostAnswer answer{static_cast<int>(c->parser->get().result_int()), std::move(c->parser->get().body())};
    c->parser.reset();
    if (op) {
      op->conn = nullptr;
      Finish(op, std::move(answer));
    }
    if (!keep || stopped_) return Drop(c);
    Unbusy(c);
    c->idleSince = std::chrono::steady_clock::now();
    if (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      return Send(c, next);
    }
    idle_.push_back(c);
  }

  void Failed(const std::shared_ptr<Conn>& c, error_code ec, std::string_view what) {
    auto op = std::move(c->op);
    const bool staleReuse = c->reused && c->buffer.size() == 0 && (!c->parser || !c->parser->got_some()) &&
                            (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                             ec == bhttp::error::end_of_stream);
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

  // The context ended (or the poster closes): the post fails, and its connection, which is in
  // the middle of an exchange, goes.
  void Abort(const std::shared_ptr<Op>& op, rt::Error err) {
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

  // One timer for every PostBy deadline, set for the earliest known one: posts that all get the
  // same time-out move it only when it fires, not once per post.
  void WatchDeadline(Clock::time_point at) {
    if (at == Clock::time_point::max() || at >= dueAt_) return;
    dueAt_ = at;
    due_.expires_at(at);
    due_.async_wait([this](error_code ec) {
      if (ec || stopped_) return;
      dueAt_ = Clock::time_point::max();
      FailOverdue();
    });
  }

  void FailOverdue() {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Op>> overdue;
    auto next = Clock::time_point::max();
    auto look = [&](const std::shared_ptr<Op>& op) {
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

  static void Finish(const std::shared_ptr<Op>& op, rt::Result<PostAnswer> result) {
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

  PosterSettings settings_;
  Target target_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  std::optional<tcp::resolver::results_type> resolved_;
  asio::steady_timer due_;  // fails PostBy's overdue posts
  Clock::time_point dueAt_ = Clock::time_point::max();  // when due_ fires; max: not set  // kept for an address; a name is looked up each time
  std::deque<std::shared_ptr<Conn>> idle_;
  std::vector<std::shared_ptr<Conn>> busy_;
  std::deque<std::shared_ptr<Op>> waiting_;
  bool stopped_ = false;
  std::mutex mu_;
  bool closed_ = false;
  threads::Group group_;
};

}  // namespace

rt::Result<std::shared_ptr<Poster>> NewPoster(PosterSettings settings) {
  auto target = ParseTarget(settings.url);
  if (!target) return target.error();
  return std::shared_ptr<Poster>(std::make_shared<PosterImpl>(std::move(settings), std::move(*target)));
}

}  // namespace tw::http
