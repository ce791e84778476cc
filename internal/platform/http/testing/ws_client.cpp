/*
 * Wraps Beast's synchronous WebSocket stream for tests, over TCP or a Unix socket. Dial connects,
 * performs the handshake and installs a callback for control frames; the other calls each run one
 * blocking operation on the stream. The callback runs inside a read, so the pong and ping records
 * move on only while some task is in Read. They are guarded by a mutex and an atomic, so another
 * task can look at them meanwhile.
 */
#include "internal/platform/http/testing/ws_client.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/platform/http/address.hpp"

namespace tw::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WSClient::Impl {
  asio::io_context ioc;
  // One of the two, by the address dialled.
  std::optional<websocket::stream<asio::ip::tcp::socket>> tcp;
  std::optional<websocket::stream<asio::local::stream_protocol::socket>> local;
  // Calls fn with the stream that is set, so each operation is written once for both socket types.
  // fn must return the same type for both, and one of the streams must have been emplaced before.
  template <class Fn>
  auto With(Fn fn) {
    return tcp ? fn(*tcp) : fn(*local);
  }
  mutable std::mutex mu;
  std::string lastPong;
  std::atomic<int> pings{0};
};

WSClient::WSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSClient::~WSClient() = default;

rt::Result<std::unique_ptr<WSClient>> WSClient::Dial(std::string_view address, std::string_view path,
                                                     std::string_view origin) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  std::string host(address);
  // A Unix path cannot serve as a Host header, so the handshake names localhost instead.
  if (address.starts_with('/')) {
    impl->local.emplace(impl->ioc);
    beast::get_lowest_layer(*impl->local).connect(asio::local::stream_protocol::endpoint(std::string(address)), ec);
    host = "localhost";
  } else {
    auto hp = SplitHostPort(address);
    if (!hp) return hp.error();
    // Takes a literal IP address only; no name is looked up, so "localhost:80" fails here.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->host, ec), hp->port);
    if (ec) return rt::New(ec.message());
    impl->tcp.emplace(impl->ioc);
    beast::get_lowest_layer(*impl->tcp).connect(ep, ec);
  }
  if (ec) return rt::New("connect: " + ec.message());
  std::string org(origin);
  // The callback keeps this bare pointer. It stays valid because moving the unique_ptr into the
  // client leaves the Impl where it is, and the stream that holds the callback is part of that
  // Impl.
  Impl* raw = impl.get();
  return impl->With([&](auto& ws) -> rt::Result<std::unique_ptr<WSClient>> {
    // Has to be set before the handshake, which is when the decorator adds the Origin to the
    // request.
    ws.set_option(websocket::stream_base::decorator([org](websocket::request_type& req) {
      if (!org.empty()) req.set(beast::http::field::origin, org);
    }));
    websocket::response_type res;
    ws.handshake(res, host, std::string(path), ec);
    // res holds the server's answer even when it refused the upgrade, and so supplies the status.
    // If the connection failed before an answer came, the number is only the default of an empty
    // response.
    if (ec) return rt::Errorf("handshake: status {}: {}", res.result_int(), ec.message());
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) ++raw->pings;
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(raw->mu);
      raw->lastPong = std::string(payload);
    });
    return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
  });
}

rt::Error WSClient::WriteText(std::string_view text) {
  boost::system::error_code ec;
  impl_->With([&](auto& ws) {
    ws.text(true);
    ws.write(asio::buffer(text.data(), text.size()), ec);
  });
  if (ec) return rt::New("write: " + ec.message());
  return {};
}

rt::Result<std::string> WSClient::Read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  // The close code is read along with the message but has a meaning only when ec is closed, the
  // one case that uses it below.
  int closeCode = impl_->With([&](auto& ws) {
    ws.read(buf, ec);
    return static_cast<int>(ws.reason().code);
  });
  if (ec == websocket::error::closed) return rt::Errorf("close {}", closeCode);
  if (ec) return rt::New("read: " + ec.message());
  return beast::buffers_to_string(buf.data());
}

// Returns once the ping is written. The pong is seen only by a later or concurrent Read; the
// payload may hold at most 125 bytes, the limit for control frames.
rt::Error WSClient::Ping(std::string_view payload) {
  boost::system::error_code ec;
  impl_->With([&](auto& ws) { ws.ping(websocket::ping_data(payload.data(), payload.size()), ec); });
  if (ec) return rt::New("ping: " + ec.message());
  return {};
}

std::string WSClient::LastPong() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastPong;
}

int WSClient::PingsReceived() const { return impl_->pings.load(); }

// Sends the close frame and waits for the peer's answer, so it blocks while the peer stays silent.
rt::Error WSClient::Close(int code) {
  boost::system::error_code ec;
  impl_->With([&](auto& ws) { ws.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec); });
  if (ec) return rt::New("close: " + ec.message());
  return {};
}

}  // namespace tw::http::testing
