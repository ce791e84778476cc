/*
 * Parses and formats peer addresses, CIDR ranges and host:port texts. Parsing puts every address
 * into one form, with IPv4-mapped IPv6 turned into plain IPv4, so equality, IPNet::Contains and
 * ClientKey see one peer the same way however it was written. IPNet and ClientKey both build on
 * IP::Parse and then work on the network-order bytes from Bytes, whose length depends on the
 * family.
 */
#include "internal/platform/http/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tw::http {

rt::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    // "[::1]" ends at the bracket and is refused here; "[::1]:" gets past and fails at the empty
    // port below.
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return rt::Errorf("address {}: missing port in address", address);
    }
    hp.host = std::string(address.substr(1, end - 1));
    portText = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return rt::Errorf("address {}: missing port in address", address);
    // Without brackets "::1:80" could be split in more than one place, so it is refused rather
    // than guessed at.
    if (address.find(':') != colon) return rt::Errorf("address {}: too many colons in address", address);
    hp.host = std::string(address.substr(0, colon));
    portText = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // from_chars stops at the first non-digit, so the end pointer must be checked too: "80x" parses
  // as 80 but leaves the x. 65536 fits value but not the uint16_t port.
  if (portText.empty() || ec != std::errc{} || ptr != portText.data() + portText.size() || value > 65535) {
    return rt::Errorf("address {}: invalid port", address);
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4_ = true;
    std::memcpy(ip.bytes_.data(), &v4, 4);
    return ip;
  }
  if (s.find('%') != std::string::npos) return std::nullopt;  // zones are not addresses of peers
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes_.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes_.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes_.data(), ip.bytes_.data() + 12, 4);
    std::memset(ip.bytes_.data() + 4, 0, 12);
    ip.v4_ = true;
  }
  return ip;
}

std::vector<uint8_t> IP::Bytes() const {
  return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + (v4_ ? 4 : 16));
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

rt::Result<IPNet> IPNet::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return rt::Errorf("invalid CIDR address: {}", text);
  int max = ip->IsV4() ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (b.empty() || ec != std::errc{} || ptr != b.data() + b.size() || bits < 0 || bits > max) {
      return rt::Errorf("invalid CIDR address: {}", text);
    }
  }
  IPNet net;
  net.base_ = *ip;
  net.bits_ = bits;
  return net;
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.IsV4() != base_.IsV4()) return false;
  auto a = ip.Bytes();
  auto b = base_.Bytes();
  int full = bits_ / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = bits_ % 8;
  // For /32 and /128 full equals the byte count, so returning here also keeps a[full] within
  // bounds. For /10, full is 1 and rest is 2, giving the mask 0xc0 on the second byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string IPNet::String() const { return fmt::format("{}/{}", base_.String(), bits_); }

std::string ClientKey(std::string_view ipText, int v6PrefixBits) {
  auto ip = IP::Parse(ipText);
  if (!ip) return std::string(ipText);
  if (ip->IsV4() || v6PrefixBits <= 0 || v6PrefixBits >= 128) return ip->String();
  auto b = ip->Bytes();
  const int full = v6PrefixBits / 8;
  // With 60 bits, full is 7 and rest is 4: byte 7 keeps its upper half and clearing starts at byte
  // 8. With 64 bits no byte is split and clearing starts at byte 8 as well.
  if (const int rest = v6PrefixBits % 8) b[full] &= static_cast<uint8_t>(0xff << (8 - rest));
  for (size_t i = full + (v6PrefixBits % 8 ? 1 : 0); i < b.size(); ++i) b[i] = 0;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, v6PrefixBits);
}

}  // namespace tw::http
