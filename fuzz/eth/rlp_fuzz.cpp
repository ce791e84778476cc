// RLP decoder on arbitrary bytes: never crashes, and whatever it accepts re-encodes to the
// same bytes (the decoder accepts only canonical encodings).

#include <cstdint>
#include <cstdlib>

#include "internal/platform/eth/rlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw::eth;
  std::span<const uint8_t> in(data, size);
  auto v = rlp::DecodeValue(in);
  if (v) {
    Bytes back = rlp::EncodeValue(*v);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  // The streaming reader over the same bytes.
  std::span<const uint8_t> rest = in;
  while (!rest.empty()) {
    auto item = rlp::Split(rest, &rest);
    if (!item) break;
    (void)rlp::ToUint64(*item);
    (void)rlp::ToUint256(*item);
    if (auto list = rlp::ListReader::Open(*item)) {
      while (!list->Done() && list->Next()) {
      }
    }
  }
  return 0;
}
