#include "internal/platform/http/testing/ws_client.hpp"

#include <atomic>
#include <mutex>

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
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  mutable std::mutex mu;
  std::string lastPong;
  std::atomic<int> pings{0};
};

WSClient::WSClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSClient::~WSClient() = default;

rt::Result<std::unique_ptr<WSClient>> WSClient::Dial(std::string_view address, std::string_view path,
                                                     std::string_view origin) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->host, ec), hp->port);
  if (ec) return rt::New(ec.message());
  beast::get_lowest_layer(impl->ws).connect(ep, ec);
  if (ec) return rt::New("connect: " + ec.message());
  std::string org(origin);
  impl->ws.set_option(websocket::stream_base::decorator([org](websocket::request_type& req) {
    if (!org.empty()) req.set(beast::http::field::origin, org);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, std::string(address), std::string(path), ec);
  if (ec) return rt::Errorf("handshake: status {}: {}", res.result_int(), ec.message());
  Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) ++raw->pings;
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(raw->mu);
    raw->lastPong = std::string(payload);
  });
  return std::unique_ptr<WSClient>(new WSClient(std::move(impl)));
}

rt::Error WSClient::WriteText(std::string_view text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  if (ec) return rt::New("write: " + ec.message());
  return {};
}

rt::Result<std::string> WSClient::Read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec == websocket::error::closed) return rt::Errorf("close {}", static_cast<int>(impl_->ws.reason().code));
  if (ec) return rt::New("read: " + ec.message());
  return beast::buffers_to_string(buf.data());
}

rt::Error WSClient::Ping(std::string_view payload) {
  boost::system::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
  if (ec) return rt::New("ping: " + ec.message());
  return {};
}

std::string WSClient::LastPong() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastPong;
}

int WSClient::PingsReceived() const { return impl_->pings.load(); }

rt::Error WSClient::Close(int code) {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
  if (ec) return rt::New("close: " + ec.message());
  return {};
}

}  // namespace tw::http::testing
