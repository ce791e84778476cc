/*
 * Converts a 256-bit number between four 64-bit words, quoted hexadecimal JSON text and 32
 * big-endian bytes. The words run from least to most significant, so each conversion has to turn
 * the order round. The parser takes only the form the writer gives, except that the X and the
 * digits may also be upper case.
 */
#include "internal/node/infrastructure/zelkor/u256hex.hpp"

#include <fmt/format.h>

namespace tw::zelkor {

std::string U256Hex::MarshalJSON() const {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "\"0x");
  bool started = false;
  for (int i = 3; i >= 0; --i) {
    uint64_t w = words[static_cast<size_t>(i)];
    if (started) {
      // Below the first printed word the zeros count: words {5, 1, 0, 0} give 0x1 followed by
      // 0000000000000005.
      fmt::format_to(std::back_inserter(out), "{:016x}", w);
    } else if (w != 0) {
      fmt::format_to(std::back_inserter(out), "{:x}", w);
      started = true;
    }
  }
  if (!started) out.push_back('0');
  out.push_back('"');
  return fmt::to_string(out);
}

rt::Error U256Hex::UnmarshalJSON(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return ErrInval;
  std::string_view text = json.substr(1, json.size() - 2);
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return rt::New("hex string without 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return rt::New("hex string \"0x\"");
  if (digits.size() > 1 && digits[0] == '0') return rt::New("hex number with leading zero digits");
  if (digits.size() > 64) return rt::New("hex number > 256 bits");
  std::array<uint64_t, 4> out{};
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[digits.size() - 1 - i];
    uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
    else return rt::New("invalid hex string");
    // The 17th digit from the right (i = 16) lands in the lowest four bits of out[1]; the cap of
    // 64 digits keeps i / 16 within 3.
    out[i / 16] |= d << (4 * (i % 16));
  }
  words = out;
  return {};
}

std::array<uint8_t, 32> U256Hex::Bytes() const {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) b[31 - i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return b;
}

}  // namespace tw::zelkor
