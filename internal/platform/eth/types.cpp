/*
 * Converts between text, bytes and integers for addresses, hashes and quantities. Two kinds of hex
 * are kept apart: byte strings, where each byte has two digits and the 0x is optional on input,
 * and quantities, which require 0x on input and are written without leading zeros. Integers and
 * bytes convert in big-endian order. The functions hold no state, and the parsers report bad text
 * as an error result.
 */
#include "internal/platform/eth/types.hpp"

#include <algorithm>
#include <cctype>

#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::eth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view StripPrefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}

template <size_t N>
rt::Result<std::array<uint8_t, N>> ParseFixed(std::string_view text, std::string_view what) {
  std::string_view digits = StripPrefix(text);
  if (digits.size() != 2 * N) {
    return rt::Errorf("invalid {}: want {} hex digits, got {}", what, 2 * N, digits.size());
  }
  auto bytes = HexDecode(digits);
  if (!bytes) return rt::Wrap(fmt::format("invalid {}", what), bytes.error());
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xf];
  }
  return out;
}

std::string HexEncode0x(std::span<const uint8_t> data) { return "0x" + HexEncode(data); }

rt::Result<Bytes> HexDecode(std::string_view text) {
  std::string_view digits = StripPrefix(text);
  // Two digits make one byte, so an odd count is refused rather than padded. Empty text and a bare
  // "0x" both give zero bytes.
  if (digits.size() % 2) return rt::Wrap("odd length", ErrInvalidHex);
  Bytes out(digits.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(digits[2 * i]), lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return rt::Wrap("invalid character", ErrInvalidHex);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Address::Hex() const {
  std::string lower = HexEncode(bytes);
  // EIP-55 checksum: the hash is taken over the 40 lower-case digits as text, without 0x. Hashing
  // the 20 raw bytes would give different capitals.
  Hash32 h = Keccak256(lower);
  std::string out = "0x";
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // Digit i is paired with hex digit i of the hash: digit 4 uses the high half of h[2], digit 5
    // the low half. A letter turns upper case when its partner is 8 or more.
    uint8_t nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0xf);
    out += (std::isalpha(static_cast<unsigned char>(c)) && nibble >= 8) ? static_cast<char>(std::toupper(c)) : c;
  }
  return out;
}

rt::Result<Address> Address::Parse(std::string_view text) {
  auto b = ParseFixed<20>(text, "address");
  if (!b) return b.error();
  Address a;
  a.bytes = *b;
  return a;
}

Address Address::FromBytes(std::span<const uint8_t> b) {
  Address a;
  // Aligns to the right: of a 32-byte word the last 20 bytes are kept and the first 12 dropped,
  // while shorter input fills just the tail.
  size_t n = std::min<size_t>(b.size(), 20);
  std::copy(b.end() - static_cast<std::ptrdiff_t>(n), b.end(), a.bytes.end() - static_cast<std::ptrdiff_t>(n));
  return a;
}

std::string Hash::Hex() const { return HexEncode0x(bytes); }

rt::Result<Hash> Hash::Parse(std::string_view text) {
  auto b = ParseFixed<32>(text, "hash");
  if (!b) return b.error();
  Hash h;
  h.bytes = *b;
  return h;
}

Hash Hash::FromBytes(std::span<const uint8_t> b) {
  Hash h;
  // The same right alignment as in Address::FromBytes, with 32 bytes.
  size_t n = std::min<size_t>(b.size(), 32);
  std::copy(b.end() - static_cast<std::ptrdiff_t>(n), b.end(), h.bytes.end() - static_cast<std::ptrdiff_t>(n));
  return h;
}

std::array<uint8_t, 32> U256ToBytes(const U256& v) {
  std::array<uint8_t, 32> out{};
  U256 x = v;
  // Fills from the end and stops once nothing is left, so 0x1234 sets byte 30 to 0x12 and byte 31
  // to 0x34 and the rest stay 0.
  for (int i = 31; i >= 0 && x != 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return out;
}

U256 U256FromBytes(std::span<const uint8_t> b) {
  U256 v = 0;
  // Of input longer than 32 bytes only the last 32 count; empty input gives 0.
  size_t start = b.size() > 32 ? b.size() - 32 : 0;
  for (size_t i = start; i < b.size(); ++i) v = (v << 8) | b[i];
  return v;
}

namespace {
template <class Int>
std::string ToHexQuantity(const Int& v) {
  // The loop below would write no digit for zero. It peels off the lowest digit first, 26 giving
  // "a" then "1", hence the reversal. v must not be negative.
  if (v == 0) return "0x0";
  std::string digits;
  Int x = v;
  while (x != 0) {
    digits += kHexDigits[static_cast<unsigned>(x & 0xf)];
    x >>= 4;
  }
  std::reverse(digits.begin(), digits.end());
  return "0x" + digits;
}

template <class Int>
rt::Result<Int> FromHexQuantity(std::string_view text, size_t maxDigits) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return rt::Wrap("quantity must start with 0x", ErrInvalidHex);
  }
  std::string_view digits = text.substr(2);
  // Leading zeros do not count towards the limit, so a padded quantity still passes; for all
  // zeros, lead becomes the full length. A maxDigits of 0 means no limit.
  if (maxDigits && digits.size() > maxDigits) {
    size_t lead = digits.find_first_not_of('0');
    if (lead == std::string_view::npos) lead = digits.size();
    if (digits.size() - lead > maxDigits) return rt::Wrap("quantity too large", ErrInvalidHex);
  }
  Int v = 0;
  for (char c : digits) {
    int d = HexValue(c);
    if (d < 0) return rt::Wrap("invalid character", ErrInvalidHex);
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}
}  // namespace

std::string U256ToHex(const U256& v) { return ToHexQuantity(v); }
std::string BigIntToHex(const BigInt& v) {
  // The sign goes before the prefix: -255 becomes "-0xff". ParseBigIntHex does not read this form
  // back, as it wants 0x first.
  if (v < 0) return "-" + ToHexQuantity(BigInt(-v));
  return ToHexQuantity(v);
}
// 64 digits of 4 bits are exactly 256 bits, so the shifts in the parser cannot push a set bit out.
rt::Result<U256> ParseU256Hex(std::string_view text) { return FromHexQuantity<U256>(text, 64); }
rt::Result<BigInt> ParseBigIntHex(std::string_view text) { return FromHexQuantity<BigInt>(text, 0); }

}  // namespace tw::eth
