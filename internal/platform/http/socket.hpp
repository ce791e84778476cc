#pragma once

// Blocking stream sockets over TCP and Unix-domain sockets, for protocols of our own that
// are not HTTP (and for tests that speak raw bytes). Every wait honours a context; Close
// from another task wakes a blocked Accept, Read or Write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/rt/context.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::http {

inline const rt::Sentinel ErrNetClosed{"use of closed network connection"};
inline const rt::Sentinel ErrEOF{"EOF"};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what is there (at least one byte); ErrEOF when the peer has closed.
  virtual rt::Result<size_t> Read(const rt::Context& ctx, std::span<char> buf) = 0;
  // Writes everything.
  virtual rt::Error Write(const rt::Context& ctx, std::span<const char> data) = 0;
  // Shuts down the sending side (the peer reads EOF).
  virtual rt::Error CloseWrite() = 0;
  virtual rt::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The user id of the process at the other end of a Unix-domain connection (SO_PEERCRED).
  virtual rt::Result<uint32_t> PeerUID() const { return rt::New("peer credentials: not a Unix-domain connection"); }
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual rt::Result<std::unique_ptr<Conn>> Accept() = 0;
  // "127.0.0.1:40123", "[::1]:40123", or the socket path.
  virtual std::string Addr() const = 0;
  virtual rt::Error Close() = 0;
};

// network "tcp", "tcp4", "tcp6" (address "host:port"; an empty host: every interface) or
// "unix" (address: the socket path). Errors read "listen <network> <address>: <op>: <cause>".
rt::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);
rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, std::string_view network, std::string_view address);

// Takes over a connected stream socket (for example one end of a socketpair).
std::unique_ptr<Conn> AdoptConn(int fd);

// Reads until the peer closes or max bytes arrived.
rt::Result<std::string> ReadAll(const rt::Context& ctx, Conn& conn, size_t max = 64 << 20);

}  // namespace tw::http
