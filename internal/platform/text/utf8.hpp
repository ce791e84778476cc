#pragma once

// UTF-8 helpers shared by the writers of escaped text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::text {

// Length of the valid UTF-8 sequence of two to four bytes at s[i], or 0 when the bytes there
// are not one (ASCII bytes included). The code point is stored in *codePoint when given.
inline size_t Utf8Length(std::string_view s, size_t i, uint32_t* codePoint = nullptr) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  if (codePoint != nullptr) *codePoint = cp;
  return n;
}

}  // namespace tw::text
