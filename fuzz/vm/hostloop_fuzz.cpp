// Feeds arbitrary bytes to the host-call loop as the execution's side of the socket: every
// frame must be answered or refused with an error, never a crash or an unbounded allocation
// (run with -malloc_limit_mb).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/node/infrastructure/zelkor/hostloop.hpp"
#include "internal/platform/http/socket.hpp"

namespace {

using namespace tw;

// The execution's end of the socket, played from the fuzzer's buffer. It borrows that buffer,
// which must outlive the connection, and pos_ only moves forward.
class MemConn final : public netwrapper::Conn {
 public:
  MemConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  rt::Result<size_t> Read(const rt::Context&, std::span<char> buf) override {
    if (pos_ >= size_) return rt::Error(http::ErrEOF);
    // Reads can come up short: with 3 bytes left, a buffer of 8 gets 3, and the next read returns
    // ErrEOF. That end of stream keeps a truncated frame from waiting for more.
    size_t n = std::min(buf.size(), size_ - pos_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  // Replies are discarded but reported as written, so the loop goes on to the next frame.
  rt::Error Write(const rt::Context&, std::span<const char>) override { return {}; }
  rt::Error CloseWrite() override { return {}; }
  rt::Error Close() override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class MemListener final : public netwrapper::Listener {
 public:
  explicit MemListener(std::unique_ptr<netwrapper::Conn> c) : c_(std::move(c)) {}
  rt::Result<std::unique_ptr<netwrapper::Conn>> Accept() override {
    if (!c_) return rt::Error(http::ErrNetClosed);
    // Moving the pointer out leaves c_ null, so a second Accept returns ErrNetClosed instead of
    // another connection.
    return std::move(c_);
  }
  std::string Addr() const override { return "mem"; }
  rt::Error Close() override { return {}; }

 private:
  std::unique_ptr<netwrapper::Conn> c_;
};

class Node final : public zelkor::NodeInterface {
 public:
  rt::Result<std::vector<uint8_t>> CallEth(const rt::Context&, const eth::Address&, std::span<const uint8_t> cd) override {
    // Echoing the call data makes the reply's content and length depend on the input.
    return std::vector<uint8_t>(cd.begin(), cd.end());
  }
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address&) override { return eth::U256(7); }
  rt::Error StorageRead(const rt::Context&, zelkor::StorageType t, const eth::Address&, const eth::Hash&, uint32_t,
                        std::span<uint8_t> buf) override {
    // Storage type 1 takes the absent path with the buffer untouched; other types read as zeros,
    // filling the whole buffer.
    if (t == 1) return zelkor::ErrAbsent;
    std::memset(buf.data(), 0, buf.size());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The runner is built anew for each input, so no state in it carries over to the next.
  zelkor::Runner r;
  r.node = std::make_shared<Node>();
  r.data.Logger = logging::NewNoCtxLogger();
  r.data.FeeTracker = fees::NewTracker(fees::Fees{.Time = std::chrono::hours(1), .Storage = 0, .ChainReceipt = 100}, 1);
  r.data.NonDetResults = {{0xAA}, {}};
  r.data.Limits.MaxReadBytes = 1 << 20;  // keep the fuzzer's memory small
  MemListener l(std::make_unique<MemConn>(data, size));
  zelkor::NetConnCord cord;
  (void)zelkor::HostLoop(r, rt::Context::Background(), l, cord);
  return 0;
}
