// Feeds arbitrary error replies to the contract client's revert decoder: the first 8 bytes are
// the code, the next byte picks the shape (data as text, as raw hex bytes, as other JSON, or
// absent), then a message and the data split at the byte after the shape. Decoding never fails;
// its text must be produced without a crash and the decoded fields must agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/node/infrastructure/consensus/contracts/errors.hpp"
#include "internal/platform/eth/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tw;
  if (size < 10) return 0;
  int64_t code = 0;
  std::memcpy(&code, data, 8);
  const uint8_t shape = data[8] % 4;
  const size_t split = data[9];
  std::string_view rest(reinterpret_cast<const char*>(data + 10), size - 10);
  const std::string_view message = rest.substr(0, std::min(split, rest.size()));
  std::string payload(rest.substr(std::min(split, rest.size())));

  contracts::RPCError e;
  switch (shape) {
    case 0:
      e = contracts::DecodeRPCError(code, message, payload, "");
      break;
    case 1: {
      const std::string hex = "0x" + eth::HexEncode(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      e = contracts::DecodeRPCError(code, message, hex, "");
      break;
    }
    case 2:
      e = contracts::DecodeRPCError(code, message, std::nullopt, payload);
      break;
    default:
      e = contracts::DecodeRPCError(code, message, std::nullopt, "<nil>");
  }
  const std::string text = e.Message();
  if (text.empty()) std::abort();
  if (e.IsPanic != e.PanicCode.has_value()) std::abort();
  if (e.IsConsensus != !e.ErrorName.empty()) std::abort();
  if (e.ErrorArgs && !e.IsConsensus) std::abort();
  return 0;
}
