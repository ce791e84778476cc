// Decodes arbitrary bytes as calldata; whatever decodes must re-encode to bytes that decode
// to the same value, and must fill the run result record without crashing. A decode bounded
// to a multiple of the input (as a run's result is) yields the same value within its bound,
// or fails; it never holds more than the bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/node/infrastructure/zelkorcalldata/deserialize.hpp"

namespace {

struct ResultRecord {
  std::vector<std::vector<tw::zelkorcalldata::Bytes>> Events;
  std::vector<tw::zelkorcalldata::Tuple2<std::array<uint8_t, 36>, tw::zelkorcalldata::Bytes>> StorageChanges;
};

}  // namespace

template <>
struct tw::zelkorcalldata::RecordFields<ResultRecord> {
  static constexpr std::string_view kName = "ResultRecord";
  static constexpr auto Get() {
    return std::tuple{Field("Events", &ResultRecord::Events, "events"),
                      Field("StorageChanges", &ResultRecord::StorageChanges, "storage_changes")};
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cd = tw::zelkorcalldata;
  const std::span<const uint8_t> in(data, size);
  auto v = cd::Decode(in);
  const uint64_t limit = 8 * static_cast<uint64_t>(size) + 256;
  auto bounded = cd::Decode(in, cd::DecodeLimits{.MaxBytes = limit});
  if (bounded) {
    if (!v || !(*bounded == *v) || cd::Footprint(*bounded) > limit) std::abort();
  } else if (!tw::rt::Is(bounded.error(), cd::ErrOverLimit)) {
    // Any failure but the bound's is the unbounded decode's own.
    if (v || bounded.error().Message() != v.error().Message()) std::abort();
  }
  if (!v) return 0;
  auto enc = cd::Encode(*v);
  if (!enc) std::abort();
  auto again = cd::Decode(*enc);
  if (!again || !(*again == *v)) std::abort();
  ResultRecord r;
  (void)cd::Deserialize(*v, &r);
  return 0;
}
