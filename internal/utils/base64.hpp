#pragma once

// Standard base64 (RFC 4648, section 4): with padding, without it, and the strict decoder
// of the padded form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::utils {

std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64EncodeRaw(std::span<const uint8_t> data);  // no padding
// Padded standard base64 only; fails with "illegal base64 data at input byte N".
rt::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace tw::utils
