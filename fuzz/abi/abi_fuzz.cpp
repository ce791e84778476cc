// Feeds arbitrary bytes to the ABI decoder as call outputs, log data and topics, and revert
// data. The first byte picks the type list. A decode must fail cleanly or give a value that
// re-encodes and decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/platform/eth/abi/abi.hpp"

namespace {

using namespace tw::eth;

// The three functions, the event and the error here are looked up by name in the entry point or
// handed over with the whole ABI, so a renamed entry must be renamed there too. Between them the
// type lists cover static and dynamic types, tuples inside tuples, fixed arrays and arrays of
// arrays.
constexpr std::string_view kAbi = R"([
 {"type":"function","name":"record","stateMutability":"view","inputs":[],"outputs":[{"name":"","type":"tuple","components":[
   {"name":"currentTimestamp","type":"uint256"},{"name":"sender","type":"address"},{"name":"randomSeed","type":"bytes32"},
   {"name":"result","type":"uint8"},{"name":"txCalldata","type":"bytes"},
   {"name":"messages","type":"tuple[]","components":[{"name":"messageType","type":"uint8"},{"name":"recipient","type":"address"},
     {"name":"value","type":"uint256"},{"name":"data","type":"bytes"},{"name":"onAcceptance","type":"bool"},{"name":"saltNonce","type":"uint256"}]},
   {"name":"range","type":"tuple","components":[{"name":"a","type":"uint256"},{"name":"b","type":"uint256"},{"name":"c","type":"uint256"}]},
   {"name":"lastRound","type":"tuple","components":[{"name":"round","type":"uint256"},{"name":"result","type":"uint8"},
     {"name":"roundValidators","type":"address[]"},{"name":"validatorVotes","type":"uint8[]"},{"name":"hashes","type":"bytes32[]"}]},
   {"name":"consumed","type":"address[]"}]}]},
 {"type":"function","name":"lists","stateMutability":"view","inputs":[],"outputs":[
   {"name":"","type":"string[]"},{"name":"","type":"bytes[2]"},{"name":"","type":"uint64[3]"},{"name":"","type":"int256"},
   {"name":"","type":"bool"},{"name":"","type":"bytes4"},{"name":"","type":"int8"}]},
 {"type":"function","name":"nested","stateMutability":"view","inputs":[],"outputs":[{"name":"","type":"tuple[][]","components":[
   {"name":"x","type":"string"},{"name":"y","type":"uint16[]"}]}]},
 {"type":"event","name":"Moved","anonymous":false,"inputs":[{"name":"id","type":"bytes32","indexed":true},
   {"name":"who","type":"address","indexed":true},{"name":"ids","type":"bytes32[]","indexed":false},{"name":"n","type":"uint8","indexed":false}]},
 {"type":"error","name":"Failed","inputs":[{"name":"who","type":"address"},{"name":"why","type":"string"}]}
])";

const abi::Abi& Parsed() {
  // Parsed on the first call and kept for later inputs. The result is dereferenced unchecked, so
  // kAbi must stay text that ParseJson accepts.
  static const abi::Abi a = *abi::ParseJson(kAbi);
  return a;
}

// Compares values, not bytes: the re-encoding is never held against the fuzzer's input, only
// against what it decodes to. A value that came out of Decode must therefore encode, decode again
// and compare equal, or the abort reports it.
void CheckRoundTrip(std::span<const abi::Type> types, const abi::List& values) {
  auto enc = abi::Encode(types, values);
  if (!enc) std::abort();
  auto again = abi::Decode(types, *enc);
  if (!again || *again != values) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const abi::Abi& a = Parsed();
  std::span<const uint8_t> body(data + 1, size - 1);
  // The remainder maps every first byte to a case: 7 gives 2 and decodes as "nested", 8 gives 3
  // and goes to the event.
  switch (data[0] % 5) {
    case 0:
    case 1:
    case 2: {
      const char* names[] = {"record", "lists", "nested"};
      const auto& types = a.FindMethod(names[data[0] % 5])->outputTypes;
      auto v = abi::Decode(types, body);
      if (v) CheckRoundTrip(types, *v);
      break;
    }
    case 3: {
      // Up to three topics from the front, the rest is data.
      const abi::Event& e = *a.FindEvent("Moved");
      std::vector<Hash> topics;
      // The count byte gives 0 to 3 topics, 3 being the full set for Moved: its id and two indexed
      // inputs. With a count byte of 6 the loop wants two topics, but if only 40 bytes follow it
      // takes one and leaves 8 as data.
      size_t n = body.empty() ? 0 : body[0] % 4;
      body = body.subspan(body.empty() ? 0 : 1);
      for (size_t i = 0; i < n && body.size() >= 32; ++i) {
        topics.push_back(Hash::FromBytes(body.subspan(0, 32)));
        body = body.subspan(32);
      }
      // Arbitrary bytes would practically never equal the event's id, so it is written in to let
      // the input get past that match. An empty topic list is left empty.
      if (!topics.empty()) topics[0] = e.id;
      (void)abi::UnpackLog(e, topics, body);
      break;
    }
    default:
      (void)abi::DecodeRevert(&a, body);
      break;
  }
  return 0;
}
