#include "test/fakechain/fake_server.hpp"

#include <deque>

#include <fmt/format.h>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "internal/platform/threads/threads.hpp"
#include "test/support/ports.hpp"

namespace tw::fakechain {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Shared {
  std::mutex mu;
  FakeServer::HttpHandler http;
  FakeServer::WsHandler ws;
  bool silent = false;
  int refuse = 0;
  bool hangHandshakes = false;
  bool answersTogether = false;
  std::vector<std::string> received;
  std::weak_ptr<WsPeer> last;
  std::vector<std::shared_ptr<void>> hung;  // sessions left unanswered, kept open until Stop
  std::atomic<int> httpRequests{0};
  std::atomic<int> wsSessions{0};
  std::atomic<int> wsHandshakes{0};
};

class WsSession final : public WsPeer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket s, std::shared_ptr<Shared> shared) : ws_(std::move(s)), shared_(std::move(shared)) {}

  void Accept(http::request<http::string_body> req) {
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      bool silent;
      {
        std::lock_guard lock(self->shared_->mu);
        silent = self->shared_->silent;
      }
      ++self->shared_->wsSessions;
      // Frames the test sent while the handshake was still being answered go out now.
      self->open_ = true;
      if (!self->writing_) self->WriteNext();
      if (!silent) {
        self->Read();
        return;
      }
      std::lock_guard lock(self->shared_->mu);
      self->shared_->hung.push_back(self);
    });
  }

  void Send(std::string text) override {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self, t = std::move(text)]() mutable { self->Queue(Frame{false, 0, std::move(t)}); });
  }
  void CloseWith(int code, std::string reason) override {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self, code, r = std::move(reason)]() mutable { self->Queue(Frame{true, code, std::move(r)}); });
  }
  void Drop() override {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

 private:
  struct Frame {
    bool close;
    int code;
    std::string text;
    bool framed = false;  // text holds whole frames, written as they are
  };

  // Text frames as a server sends them (final, unmasked), one after the other.
  static std::string Framed(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
      out += static_cast<char>(0x81);
      const uint64_t n = t.size();
      if (n < 126) {
        out += static_cast<char>(n);
      } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
      } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
      }
      out += t;
    }
    return out;
  }

  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      FakeServer::WsHandler h;
      bool together;
      {
        std::lock_guard lock(self->shared_->mu);
        self->shared_->received.push_back(msg);
        h = self->shared_->ws;
        together = self->shared_->answersTogether;
      }
      if (h) {
        auto frames = h(*self, msg);
        if (together && frames.size() > 1) {
          self->Queue(Frame{false, 0, Framed(frames), true});
        } else {
          for (auto& f : frames) self->Queue(Frame{false, 0, std::move(f)});
        }
      }
      self->Read();
    });
  }

  void Queue(Frame f) {
    out_.push_back(std::move(f));
    if (open_ && !writing_) WriteNext();
  }

  void WriteNext() {
    if (out_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    Frame& f = out_.front();
    if (f.close) {
      closed_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(f.code), f.text), [self](beast::error_code) {
        self->writing_ = false;
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).close(ec);
      });
      return;
    }
    auto written = [self](beast::error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    };
    if (f.framed) return asio::async_write(ws_.next_layer(), asio::buffer(f.text), std::move(written));
    ws_.text(true);
    ws_.async_write(asio::buffer(f.text), std::move(written));
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buf_;
  std::deque<Frame> out_;
  bool writing_ = false;
  bool closed_ = false;
  // Set once the handshake is answered: a client may see the 101 and have the test send a frame
  // before the accept's completion has run here, and a write on a stream still in its handshake fails.
  bool open_ = false;
};

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket s, std::shared_ptr<Shared> shared) : socket_(std::move(s)), shared_(std::move(shared)) {}

  void Read() {
    req_ = {};
    auto self = shared_from_this();
    http::async_read(socket_, buf_, req_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->Handle();
    });
  }

 private:
  void Handle() {
    if (websocket::is_upgrade(req_)) {
      ++shared_->wsHandshakes;
      int refuse;
      bool hang;
      {
        std::lock_guard lock(shared_->mu);
        refuse = shared_->refuse;
        hang = shared_->hangHandshakes;
      }
      if (hang) return Reply(HttpReply{200, "", HttpReply::Action::kHang}, false);
      if (refuse) {
        Reply(HttpReply{refuse, "refused", HttpReply::Action::kReply}, false);
        return;
      }
      auto ws = std::make_shared<WsSession>(std::move(socket_), shared_);
      {
        std::lock_guard lock(shared_->mu);
        shared_->last = ws;
      }
      ws->Accept(std::move(req_));
      return;
    }
    ++shared_->httpRequests;
    FakeServer::HttpHandler h;
    {
      std::lock_guard lock(shared_->mu);
      h = shared_->http;
    }
    HttpReply reply = h ? h(req_.body()) : HttpReply{404, "no handler"};
    Reply(std::move(reply), req_.keep_alive());
  }

  void Reply(HttpReply reply, bool keepAlive) {
    if (reply.action == HttpReply::Action::kHang) {  // the socket stays open, unanswered
      std::lock_guard lock(shared_->mu);
      shared_->hung.push_back(shared_from_this());
      return;
    }
    beast::error_code ec;
    if (reply.action == HttpReply::Action::kClose) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
      return;
    }
    if (reply.action == HttpReply::Action::kHangInBody) {
      auto text = std::make_shared<std::string>(fmt::format(
          "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", reply.status, 2 * reply.body.size()));
      *text += reply.body;
      auto self = shared_from_this();
      asio::async_write(socket_, asio::buffer(*text), [self, text](beast::error_code, size_t) {
        std::lock_guard lock(self->shared_->mu);
        self->shared_->hung.push_back(self);
      });
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    res->set(http::field::content_type, "application/json");
    res->keep_alive(keepAlive);
    res->body() = std::move(reply.body);
    res->prepare_payload();
    auto self = shared_from_this();
    http::async_write(socket_, *res, [self, res, keepAlive](beast::error_code wec, size_t) {
      if (wec) return;
      if (keepAlive) {
        self->Read();
      } else {
        beast::error_code e;
        self->socket_.shutdown(tcp::socket::shutdown_both, e);
      }
    });
  }

  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

class Server final : public FakeServer {
 public:
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), group_(threads::NewGroupNamed(rt::Context::Background(), "fake-chain")) {
    port_ = acceptor_.local_endpoint().port();
    Accept();
    group_.Go([this](const rt::Context&) {
      ioc_.run();
      return rt::Error{};
    });
  }
  ~Server() override { Stop(); }

  uint16_t Port() const override { return port_; }
  void OnHttp(HttpHandler h) override {
    std::lock_guard lock(shared_->mu);
    shared_->http = std::move(h);
  }
  void OnWs(WsHandler h) override {
    std::lock_guard lock(shared_->mu);
    shared_->ws = std::move(h);
  }
  void SetWsSilent(bool silent) override {
    std::lock_guard lock(shared_->mu);
    shared_->silent = silent;
  }
  void SetWsRefuse(int status) override {
    std::lock_guard lock(shared_->mu);
    shared_->refuse = status;
  }
  void SetWsAnswersInOneWrite(bool together) override {
    std::lock_guard lock(shared_->mu);
    shared_->answersTogether = together;
  }
  void SetWsHangHandshakes(bool hang) override {
    std::lock_guard lock(shared_->mu);
    shared_->hangHandshakes = hang;
  }
  int WsHandshakes() const override { return shared_->wsHandshakes.load(); }
  std::shared_ptr<WsPeer> LastPeer() const override {
    std::lock_guard lock(shared_->mu);
    return shared_->last.lock();
  }
  int HttpRequests() const override { return shared_->httpRequests.load(); }
  int WsSessions() const override { return shared_->wsSessions.load(); }
  std::vector<std::string> WsReceived() const override {
    std::lock_guard lock(shared_->mu);
    return shared_->received;
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    work_.reset();
    ioc_.stop();
    group_.Wait();
    std::lock_guard lock(shared_->mu);
    shared_->hung.clear();
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<HttpSession>(std::move(s), shared_)->Read();
      Accept();
    });
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  threads::Group group_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<FakeServer> FakeServer::Start() { return std::make_unique<Server>(); }

bool FakeServer::Eventually(const std::function<bool()>& cond, int limitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint16_t FreePort() { return testsupport::ReservePort(); }

}  // namespace tw::fakechain
