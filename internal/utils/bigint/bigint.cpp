/*
 * Masks the magnitude to 256 bits before narrowing, then lets unsigned wraparound turn it into the
 * negative form.
 */
#include "internal/utils/bigint/bigint.hpp"

namespace tw::bigint {

eth::U256 ToUint256(const std::optional<eth::BigInt>& value) {
  if (!value) return 0;
  const eth::BigInt mask = (eth::BigInt(1) << 256) - 1;
  eth::U256 low = static_cast<eth::U256>(eth::BigInt(eth::Abs(*value)) & mask);
  return *value < 0 ? eth::U256(0) - low : low;
}

}  // namespace tw::bigint
