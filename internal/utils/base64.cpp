/*
 * Converts between bytes and base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit digits, or the reverse. Both encoders share one routine and differ only in
 * padding; the decoder stops at the first bad position and returns it in the error.
 */
#include "internal/utils/base64.hpp"

#include <array>

namespace tw::utils {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::span<const uint8_t> data, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, enough with or without padding.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two digits, its low bits padded with zeros: "M" (0x4D) gives 19 and
  // 16, so "TQ==". Two bytes fill three digits: "Ma" gives "TWE=".
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

rt::Error Illegal(size_t at) { return rt::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) { return Encode(data, true); }
std::string Base64EncodeRaw(std::span<const uint8_t> data) { return Encode(data, false); }

rt::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    std::array<int, 4> d{};
    size_t pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      // The text ended inside a group. A single leftover character is reported at its own
      // position, otherwise the position is the text length: "TWE" fails at 3.
      if (i + k >= text.size()) return Illegal(i + k == text.size() && k == 1 ? i : i + k);
      char c = text[i + k];
      // Padding can stand only in the last two places; earlier, '=' falls through to Digit and is
      // refused.
      if (c == '=' && k >= 2) {
        d[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return Illegal(i + k);
      d[k] = Digit(c);
      if (d[k] < 0) return Illegal(i + k);
    }
    // Padding must end the text: "TQ==TQ==" fails at byte 4.
    if (pads > 0 && i + 4 != text.size()) return Illegal(i + 4);
    if (pads == 1 && text[i + 2] == '=') return Illegal(i + 2);
    uint32_t v = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
    out.push_back(static_cast<uint8_t>(v >> 16));
    // Two pads leave one real byte in the group, one pad leaves two.
    if (pads < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(v));
    i += 4;
  }
  return out;
}

}  // namespace tw::utils
