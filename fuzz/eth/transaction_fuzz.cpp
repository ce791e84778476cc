// Raw transaction decoder on arbitrary bytes: never crashes; an accepted transaction encodes
// back to the same bytes, and sender recovery on it returns a value or an error.

#include <cstdint>
#include <cstdlib>

#include "internal/platform/eth/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::eth;
  auto tx = DecodeTransaction(std::span<const uint8_t>(data, size));
  if (!tx) return 0;
  Bytes back = EncodeTransaction(*tx);
  if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  (void)TransactionSender(*tx, tx->chainId == 0 ? U256(1) : tx->chainId);
  return 0;
}
