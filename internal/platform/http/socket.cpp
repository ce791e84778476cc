/*
 * Turns listen, dial and adopt requests into stream connections over TCP or Unix sockets, built on
 * non-blocking descriptors so that a stalled call can be interrupted. Listen and Dial resolve the
 * address text first, then wrap the resulting descriptor in an object that owns it until
 * destruction. Reads, writes and accepts try the system call first and sleep in WaitFd only when
 * the kernel would block, then try again. An atomic closed flag and an eventfd in each connection
 * or listener let one task's Close end another task's wait.
 */
#include "internal/platform/http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/http/address.hpp"

namespace tw::http {
namespace {

// System error texts in the lower case of the rest of the node's errors.
std::string Errno(int e) {
  // Copied at once because strerror may reuse its buffer; then only an ASCII capital at the front
  // changes, so "Connection refused" becomes "connection refused".
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A socket address of either family, with its length.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  sockaddr* Ptr() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Formats by the family stored in the address itself; a family other than the three handled here
// gives an empty string.
std::string SockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    auto ip = IP::Parse(buf);
    std::string host = ip ? ip->String() : std::string(buf);
    return JoinHostPort(host, ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    // A leading zero byte means the socket has no filesystem path, as with the unconnected-by-name
    // client end of a Unix connection, so a placeholder is returned.
    return a->sun_path[0] ? std::string(a->sun_path) : "@";
  }
  return {};
}

// Produces one address ready for bind (passive) or connect. The network name picks the family:
// tcp4 and tcp6 force one, while plain tcp leaves the choice to the resolver.
rt::Result<SockAddr> Resolve(std::string_view network, std::string_view address, bool passive) {
  SockAddr out;
  if (network == "unix") {
    sockaddr_un un{};
    // Equality is rejected too, because the terminating zero needs a byte: with a 108-byte
    // sun_path the longest accepted path has 107 characters.
    if (address.size() >= sizeof un.sun_path) return rt::New("socket path too long");
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    std::memcpy(&out.storage, &un, sizeof un);
    // The length covers the family field, the path and its zero. For "/run/a.sock" with a two-byte
    // family field that is 2 + 11 + 1 = 14.
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    return out;
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return rt::New("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string host = hp->host;
  if (host.empty() && passive && network != "tcp4") {
    hints.ai_family = AF_INET6;  // every interface, both families
  }
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->port);
  // A null host makes the resolver return the wildcard address when passive and loopback
  // otherwise.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return rt::New(gai_strerror(rc));
  // Only the first result is used; the bytes are copied out before the list is freed.
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// Waits until fd is ready for the events, ctx ends or wake fires.
rt::Error WaitFd(const rt::Context& ctx, int fd, short events, int wake) {
  // poll can only watch descriptors, so the end of the context is turned into one: the callback
  // writes to this eventfd and makes it readable.
  int ctxWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ctxWake < 0) return rt::New("eventfd: " + Errno(errno));
  auto reg = ctx.OnDone([ctxWake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(ctxWake, &one, sizeof one);
  });
  pollfd fds[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {ctxWake, POLLIN, 0}};
  rt::Error err;
  for (;;) {
    int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      err = rt::New("poll: " + Errno(errno));
      break;
    }
    // When several are ready at once, closing wins over the context, and the context over the
    // socket.
    if (fds[1].revents) {
      err = ErrNetClosed;
      break;
    }
    if (fds[2].revents) {
      err = ctx.Err();
      break;
    }
    // Any event counts, including errors and hang-ups that were not asked for; the caller learns
    // the real outcome by repeating its system call.
    if (fds[0].revents) break;
  }
  // The registration goes before the descriptor, otherwise a later callback could write to a
  // number already reused elsewhere.
  reg.Reset();
  ::close(ctxWake);
  return err;
}

// Owns fd_ and wake_. Nothing ever reads wake_, so once Close has written to it, it stays readable
// and ends present and future waits alike.
class FdConn final : public Conn {
 public:
  FdConn(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdConn() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  // Returns as soon as some bytes arrive, which may be fewer than buf holds. An orderly end from
  // the peer becomes ErrEOF, a local Close becomes ErrNetClosed.
  rt::Result<size_t> Read(const rt::Context& ctx, std::span<char> buf) override {
    for (;;) {
      if (closed_) return ErrNetClosed;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (closed_) return ErrNetClosed;  // closed by another task meanwhile
      if (n == 0) return ErrEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::New("read: " + Errno(errno));
      TW_RETURN_IF_ERROR(WaitFd(ctx, fd_, POLLIN, wake_));
    }
  }

  // Succeeds only once all of data is handed to the kernel. If an error comes midway, an earlier
  // part may already be sent, and the count is not reported.
  rt::Error Write(const rt::Context& ctx, std::span<const char> data) override {
    while (!data.empty()) {
      if (closed_) return ErrNetClosed;
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
      // would by default kill the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        // Drops what the kernel took: if 6 of 10 bytes were accepted, the next round sends the
        // remaining 4.
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (closed_) return ErrNetClosed;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return rt::New("write: " + Errno(errno));
      TW_RETURN_IF_ERROR(WaitFd(ctx, fd_, POLLOUT, wake_));
    }
    return {};
  }

  // Ends only the sending half: the peer sees end of stream after the data already sent, while
  // Read here goes on working.
  rt::Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return rt::New("shutdown: " + Errno(errno));
    return {};
  }

  // Ends the connection and wakes a blocked Read or Write; the descriptor itself is closed
  // by the destructor, so a task still inside a call never touches a reused number.
  rt::Error Close() override {
    // The flag must be set before the wake-up and the shutdown. A reader whose recv returns 0
    // because of this shutdown then finds it set and reports a closed connection, not an end of
    // stream. The exchange makes repeated calls, including the destructor's, harmless.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return SockAddrText(ss);
  }

  std::string RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return SockAddrText(ss);
  }

  // Asks the kernel for the credentials it recorded when the connection was set up, so the answer
  // does not depend on anything the peer sends.
  rt::Result<uint32_t> PeerUID() const override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return rt::New("peer credentials: " + Errno(errno));
    return static_cast<uint32_t>(cred.uid);
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

class FdListener final : public Listener {
 public:
  FdListener(int fd, std::string network, std::string addr)
      : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), network_(std::move(network)), addr_(std::move(addr)) {}
  ~FdListener() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  // Hands out connections that own their descriptors. An interrupted call, or a client that gave
  // up before being accepted, leads to another try instead of an error.
  rt::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_) return rt::Wrapf(ErrNetClosed, "accept {} {}", network_, addr_);
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (network_ != "unix") {
          // Disables Nagle's algorithm so small writes are not held back waiting for
          // acknowledgements; it is a TCP option, hence the exclusion of Unix sockets.
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return std::unique_ptr<Conn>(std::make_unique<FdConn>(fd));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) return rt::Wrapf(ErrNetClosed, "accept {} {}", network_, addr_);  // closed meanwhile
      if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::Errorf("accept {} {}: {}", network_, addr_, Errno(errno));
      // The background context leaves Close as the way to interrupt this wait.
      if (auto err = WaitFd(rt::Context::Background(), fd_, POLLIN, wake_)) {
        return rt::Wrapf(err, "accept {} {}", network_, addr_);
      }
    }
  }

  std::string Addr() const override { return addr_; }

  // Stops listening (new connections are refused) and wakes a blocked Accept; the descriptor
  // is closed by the destructor, as for connections.
  rt::Error Close() override {
    // As in the connection, the flag precedes the wake-up so that Accept sees it when it resumes.
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
  int wake_;
  std::string network_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Resolves, binds and starts listening; until the listener object takes over the descriptor, each
// failure path must close it by hand.
rt::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  auto fail = [&](std::string_view op, const std::string& cause) {
    return rt::Errorf("listen {} {}: {}: {}", network, address, op, cause);
  };
  auto sa = Resolve(network, address, true);
  if (!sa) return fail("lookup", sa.error().Message());
  int family = sa->storage.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", Errno(errno));
  int one = 1;
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
  if (family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int zero = 0;
    // Set explicitly, since the system default can vary. With "tcp" and an empty host the IPv6
    // wildcard socket then takes IPv4 clients too, while "tcp6" refuses them.
    int v6only = network == "tcp6" ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only ? &one : &zero, sizeof(int));
  }
  if (::bind(fd, sa->Ptr(), sa->len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail("bind", Errno(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", Errno(e));
  }
  // Reports the address actually bound: asking for port 0 makes the kernel choose one, and the
  // listener's Addr then shows that port. Unix sockets keep the path as given.
  std::string bound(address);
  if (family != AF_UNIX) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) bound = SockAddrText(ss);
  }
  return std::unique_ptr<Listener>(std::make_unique<FdListener>(fd, std::string(network), bound));
}

rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, std::string_view network, std::string_view address) {
  auto sa = Resolve(network, address, false);
  if (!sa) return rt::Wrapf(sa.error(), "dial {} {}", network, address);
  int fd = ::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return rt::Errorf("dial {} {}: socket: {}", network, address, Errno(errno));
  // Takes ownership before connecting, so every later error return closes the descriptor through
  // the destructor.
  auto conn = std::make_unique<FdConn>(fd);
  if (::connect(fd, sa->Ptr(), sa->len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background.
    if (errno != EINPROGRESS) return rt::Errorf("dial {} {}: connect: {}", network, address, Errno(errno));
    // WaitFd needs a wake descriptor, but no other task can reach this connection yet, so one that
    // is never written fills the place.
    int never = eventfd(0, EFD_CLOEXEC);
    rt::Error err = WaitFd(ctx, fd, POLLOUT, never);
    ::close(never);
    if (err) return rt::Wrapf(err, "dial {} {}", network, address);
    // The socket becomes writable on failure as well as on success; SO_ERROR tells which, with 0
    // meaning connected.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return rt::Errorf("dial {} {}: connect: {}", network, address, Errno(soErr));
  }
  if (sa->storage.ss_family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

// Takes ownership of an already open socket and gives it the same flags as those made here.
// O_NONBLOCK belongs to the open file description, so duplicates of fd are affected too.
std::unique_ptr<Conn> AdoptConn(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<FdConn>(fd);
}

// End of stream is the normal finish and yields what was gathered, possibly an empty string;
// another error discards the partial data.
rt::Result<std::string> ReadAll(const rt::Context& ctx, Conn& conn, size_t max) {
  std::string out;
  char buf[16 << 10];
  while (out.size() < max) {
    auto n = conn.Read(ctx, std::span<char>(buf, sizeof buf));
    if (!n) {
      if (rt::Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace tw::http
