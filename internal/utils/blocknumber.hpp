#pragma once

// Block numbers given by operators, and the random salt of a vote commitment.

#include <string_view>

#include "internal/platform/eth/uint256.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::utils {

// "0x" followed by hexadecimal digits (either case), or decimal digits, each with an optional
// leading "+". A text that begins with "0x" but is no hexadecimal number fails with
// "invalid hexadecimal block number"; any other bad text with "invalid decimal block number";
// more digits than a 256-bit value takes (78 decimal, 64 hexadecimal; checked before any is
// read) with "block number too long"; a negative number with "block number must not be
// negative".
rt::Result<eth::BigInt> ParseBlockNumber(std::string_view text);

// A uniformly random integer in [0, 2^256) from the system's cryptographic random source;
// a failure of the source is wrapped "failed to generate random salt".
rt::Result<eth::BigInt> GenerateRandomSalt();

}  // namespace tw::utils
