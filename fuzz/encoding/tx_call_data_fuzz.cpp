// Feeds arbitrary call data to the transaction call data decoder: the first byte picks the type
// (0 to 3) and whether reads are allowed. A failure is one of the package's two errors; a
// success never returns more bytes than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/node/infrastructure/encoding/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  if (size < 1) return 0;
  const auto type = static_cast<entities::TransactionType>(data[0] & 3);
  const bool allowRead = (data[0] & 4) != 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto dec = encoding::DecodeTxCallData(type, in, allowRead);
  if (!dec) {
    if (!rt::Is(dec.error(), encoding::ErrTxCallDataDecode) && !rt::Is(dec.error(), encoding::ErrInvalidTransactionType)) {
      std::abort();
    }
    return 0;
  }
  if (dec->code.size() + dec->calldata.size() + dec->extra.size() > in.size()) std::abort();
  if (type != entities::TransactionType::kDeploy && !dec->code.empty()) std::abort();
  return 0;
}
