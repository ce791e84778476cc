#pragma once

// Network addresses: "host:port" texts, IP addresses and CIDR ranges.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::http {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port".
rt::Result<HostPort> SplitHostPort(std::string_view address);
// host, a colon and the port; a host with a colon is put in brackets first.
std::string JoinHostPort(std::string_view host, int port);

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses count as IPv4.
class IP {
 public:
  static std::optional<IP> Parse(std::string_view text);
  bool IsV4() const { return v4_; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::vector<uint8_t> Bytes() const;
  std::string String() const;
  bool operator==(const IP&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool v4_ = false;
};

// A CIDR range ("10.0.0.0/8", "fe80::/10"); a bare address is a range of one.
class IPNet {
 public:
  static rt::Result<IPNet> Parse(std::string_view text);
  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  IP base_;
  int bits_ = 0;
};

// The key under which per-client budgets count an address: an IPv4 address as it is, an IPv6
// one as its network of v6PrefixBits bits ("2001:db8:1:2::/64"), since one host is usually given
// a whole /64; a text that is no address is its own key.
inline constexpr int kDefaultClientV6PrefixBits = 64;
std::string ClientKey(std::string_view ipText, int v6PrefixBits = kDefaultClientV6PrefixBits);

}  // namespace tw::http
