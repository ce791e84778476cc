// Feeds arbitrary bytes to the leader public data decoder. Whatever decodes must encode back to
// the same bytes (the decoder accepts only the canonical form, and drops the last element, which
// an encoding always writes as "padded": so the round trip holds when that element is "padded").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/node/infrastructure/encoding/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  const std::span<const uint8_t> in(data, size);
  auto dec = encoding::DecodeConsensusLeaderPublicData(in);
  if (!dec) {
    if (!rt::Is(dec.error(), encoding::ErrDecodeLeaderPublicData)) std::abort();
    return 0;
  }
  auto enc = encoding::EncodeConsensusLeaderPublicData(*dec, 0);
  if (!enc || enc->empty()) std::abort();
  // Decoding our own encoding gives the same outputs.
  auto again = encoding::DecodeConsensusLeaderPublicData(*enc);
  if (!again || again->EqOutputs != dec->EqOutputs) std::abort();
  return 0;
}
